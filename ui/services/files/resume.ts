// Resume: a receive cut after some of its chunks asks, when a channel to its
// peer opens again, for the chunks it still lacks; the sender checks that
// the file is the one offered and goes on from there (moving its running
// loop when one runs).

import { log } from "../../base/log";
import type { PeerSender } from "../network/areas";
import { CHUNK_SIZE } from "./limits";
import { fileFingerprint } from "./localFiles";
import { closeSave, dropReceive, runEnd, touchSave } from "./saving";
import { startSending } from "./sending";
import { resetStallTimer } from "./receiving";
import type { FileState } from "./state";
import type { FileTransfer, ResumeRejectReason } from "./types";

export function getResumableTransfers(s: FileState, peerId: string): FileTransfer[] {
  const out: FileTransfer[] = [];
  for (const t of s.transfers.values()) {
    if (
      t.peerId === peerId &&
      t.direction === "receive" &&
      t.status === "interrupted" &&
      t.receivedChunks !== undefined &&
      t.totalChunks !== undefined &&
      s.chunkBuffers.has(t.fileId)
    )
      out.push({ ...t });
  }
  return out;
}

/** The first chunk a receive still lacks, past those handed to its save (its length when it lacks none). */
export function firstMissingChunk(s: FileState, fileId: string): number {
  return s.chunkBuffers.get(fileId)?.filled ?? 0;
}

/**
 * Asks the sender for the rest of an interrupted receive. Its open save
 * is touched first: a save left idle past the back end's limit is gone,
 * and with it the chunks written, so the receive then starts over from
 * chunk 0 with a new save (the chunks still held stay).
 */
export async function requestResume(s: FileState, fileId: string, send: PeerSender): Promise<void> {
  const t = s.transfers.get(fileId);
  if (!t || t.status !== "interrupted") {
    log.file.warn(`cannot resume transfer ${fileId} — not interrupted`);
    return;
  }
  if (t.receivedChunks === undefined || t.totalChunks === undefined) {
    log.file.warn(`cannot resume transfer ${fileId} — missing chunk info`);
    return;
  }
  const buffer = s.chunkBuffers.get(fileId);
  if (buffer?.save) {
    const kept = await touchSave(s, fileId, buffer);
    if (s.chunkBuffers.get(fileId) !== buffer || t.status !== "interrupted") return;
    if (!kept) {
      log.file.warn(`the save of ${fileId} was dropped by the back end — the transfer starts over`);
      closeSave(s, buffer.save);
      buffer.save = null;
      buffer.handed = 0;
      buffer.handedBytes = 0;
      // The held chunks keep the old piece's buffer; the file's first piece gets a new one.
      buffer.piece = null;
      buffer.filled = runEnd(buffer.slots, 0);
      t.receivedChunks = buffer.held;
      t.progress = buffer.held / t.totalChunks;
      s.changed();
    }
  }
  // The sender goes on from here: chunks held past a gap come again.
  const from = firstMissingChunk(s, fileId);
  send(
    JSON.stringify({
      type: "resume-transfer",
      fileId,
      fileName: t.fileName,
      fileSize: t.fileSize,
      fileHash: t.fileHash ?? "",
      receivedChunks: from,
      totalChunks: t.totalChunks,
    }),
  );
  log.file.info(`requesting resume for ${t.fileName} from chunk ${from}/${t.totalChunks}`);
}

export async function handleResumeRequest(
  s: FileState,
  peerId: string,
  fileId: string,
  fileName: string,
  fileSize: number,
  received: number,
  total: number,
  send: PeerSender,
): Promise<void> {
  const reject = (reason: ResumeRejectReason) => send(JSON.stringify({ type: "resume-reject", fileId, reason }));
  const t = s.transfers.get(fileId);
  const pending = s.pendingPaths.get(fileId);
  if (!t || !pending || t.peerId !== peerId || pending.peerId !== peerId || t.direction !== "send") {
    reject("no-state");
    log.file.info(`rejected resume for ${fileId} — no local state`);
    return;
  }
  // A loop on its way read the file as offered; a resume only moves it.
  if (!s.sendLoops.has(fileId)) {
    const now = await fileFingerprint(s, pending.path, fileSize);
    if (now !== s.fileHashes.get(fileId)) {
      reject("file-modified");
      log.file.info(`rejected resume for ${fileId} — file modified since last transfer`);
      return;
    }
  } else if (`${fileSize}:` !== s.fileHashes.get(fileId)?.slice(0, `${fileSize}:`.length)) {
    reject("file-modified");
    log.file.info(`rejected resume for ${fileId} — file modified since last transfer`);
    return;
  }
  if (total !== Math.ceil(fileSize / CHUNK_SIZE) || received > total || received < 0) {
    reject("unknown");
    log.file.warn(`rejected resume for ${fileId} — chunk count mismatch`);
    return;
  }
  send(JSON.stringify({ type: "resume-accept", fileId, startChunk: received }));
  s.clearTimer(s.offerTimers, fileId);
  if (t.status !== "transferring") s.updateTransfer(fileId, { status: "transferring", note: undefined });
  log.file.info(`accepted resume for ${fileName}, sending from chunk ${received}/${total}`);
  void startSending(s, fileId, pending.path, peerId, send, received);
}

export function handleResumeAccept(s: FileState, peerId: string, fileId: string, start: number): void {
  const t = s.transfers.get(fileId);
  if (!t || t.status !== "interrupted" || t.peerId !== peerId) {
    log.file.warn(`resume-accept for non-interrupted transfer ${fileId}`);
    return;
  }
  if (start < 0) {
    log.file.warn(`invalid startChunk in resume-accept: ${start}`);
    return;
  }
  s.clearTimer(s.keepTimers, fileId);
  s.updateTransfer(fileId, { status: "transferring", note: undefined });
  resetStallTimer(s, fileId);
  log.file.info(`resume accepted for ${t.fileName}, expecting chunks from ${start}`);
}

export function handleResumeReject(s: FileState, peerId: string, fileId: string, reason: ResumeRejectReason): void {
  const t = s.transfers.get(fileId);
  if (!t || t.peerId !== peerId || t.direction !== "receive") return;
  log.file.info(`resume rejected for ${t.fileName}: ${reason}`);
  dropReceive(s, fileId);
  s.clearTimer(s.keepTimers, fileId);
  s.clearTimer(s.stallTimers, fileId);
  s.updateTransfer(fileId, { status: "error", receivedChunks: undefined, totalChunks: undefined, note: `the sender could not go on (${reason})` });
}
