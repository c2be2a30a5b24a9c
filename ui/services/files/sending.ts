// Sending: the user's offers (checked first, with the reason told when one
// cannot go), the accept that starts a file's one send loop, and the loop
// itself, paced on what the channel still holds. A resume moves the loop's
// position; it never starts another loop beside it.

import { log } from "../../base/log";
import type { IdentityInfo } from "../../base/records";
import type { PeerSender } from "../network/areas";
import {
  BUFFER_HIGH_WATER,
  BUFFER_LOW_WATER,
  CHUNK_SIZE,
  CHUNKS_PER_READ,
  MAX_CHUNKS,
  MAX_FILE_SIZE,
  OFFER_KEEP_MS,
  READ_AHEAD,
} from "./limits";
import { drain, fileFingerprint, holdsListedSize, lookup, readBlock } from "./localFiles";
import { encodeBase64, lastComponent } from "./names";
import type { FileState, SendLoop } from "./state";
import type { OfferOutcome } from "./types";

const ULID = /^[0-9A-HJKMNP-TV-Z]{26}$/;

/** Progress shown in whole percents: a change view need not redraw for is not announced. */
export function percentOf(done: number, total: number): number {
  return total <= 0 ? 0 : Math.floor((done / total) * 100);
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}

/** A file of this device as it may be offered, or why it may not. */
export async function checkOffer(
  s: FileState,
  path: string,
  forPeer: string,
  words: { tooLarge: string; tooMany: string },
): Promise<{ entry: { name: string; size: number } } | { refusal: string }> {
  const entry = await lookup(s, path);
  const name = entry?.name ?? lastComponent(path);
  if (!entry) return { refusal: `${name} was not found (hidden files and folders are not sent)` };
  if (entry.size === 0) {
    log.file.warn(`refusing to send an empty file (${entry.name})`);
    return { refusal: `${name} is empty` };
  }
  if (entry.size > MAX_FILE_SIZE) {
    log.file.warn(`${words.tooLarge} (${entry.size} bytes)`);
    return { refusal: `${name} is too large to send (${sizeText(entry.size)}); the limit is ${sizeText(MAX_FILE_SIZE)}` };
  }
  if (!s.withinInflightLimits(entry.size, forPeer)) {
    log.file.warn(words.tooMany);
    return { refusal: `too many transfers are on their way; ${name} can be sent when one has ended` };
  }
  if (!(await holdsListedSize(s, path, entry.size))) {
    log.file.warn(`refusing to send ${entry.name}: its bytes do not match its listed size (${entry.size})`);
    return { refusal: `${name} cannot be sent: it is a link or it is changing; send the file itself` };
  }
  return { entry };
}

/** Records a send of `path` under `fileId` (its fingerprint for resumes) and offers it to the peer. */
export async function offerAs(
  s: FileState,
  fileId: string,
  peerId: string,
  path: string,
  entry: { name: string; size: number },
  send: PeerSender,
  dirKey?: string,
): Promise<void> {
  s.pendingPaths.set(fileId, { path, peerId, dirKey });
  const hash = await fileFingerprint(s, path, entry.size);
  s.fileHashes.set(fileId, hash);
  s.transfers.set(fileId, {
    fileId,
    fileName: entry.name,
    fileSize: entry.size,
    peerId,
    direction: "send",
    progress: 0,
    status: "pending",
    savedPath: path,
    fileHash: hash,
  });
  armOfferKeep(s, fileId);
  s.changed();
  sendOfferText(s, fileId, send);
}

export function sendOfferText(s: FileState, fileId: string, send: PeerSender): boolean {
  const t = s.transfers.get(fileId);
  if (!t) return false;
  return send(JSON.stringify({ type: "file-offer", fileId, fileName: t.fileName, fileSize: t.fileSize }));
}

/** An offer not accepted (or a cut send not taken up again) within its keep time ends. */
export function armOfferKeep(s: FileState, fileId: string): void {
  s.setTimer(s.offerTimers, fileId, OFFER_KEEP_MS, () => {
    const t = s.transfers.get(fileId);
    if (!t || t.direction !== "send" || (t.status !== "pending" && t.status !== "interrupted")) return;
    log.file.info(`offer ${fileId} expired — not accepted within ${OFFER_KEEP_MS / 60_000} minutes`);
    s.pendingPaths.delete(fileId);
    s.fileHashes.delete(fileId);
    s.updateTransfer(fileId, { status: "error", note: "offer expired" });
  });
}

export async function sendOffer(s: FileState, peerId: string, path: string, send: PeerSender, identity: IdentityInfo | null): Promise<OfferOutcome> {
  try {
    const checked = await checkOffer(s, path, peerId, { tooLarge: "file too large to send", tooMany: "too many in-flight transfers — rejecting new send" });
    if ("refusal" in checked) return checked.refusal;
    const { entry } = checked;
    const fileId = s.deps.newFileId();
    await offerAs(s, fileId, peerId, path, entry, send);
    if (identity) addOfferEntry(s, fileId, identity.public_key, identity.display_name, peerId, entry.name, entry.size);
    return null;
  } catch (err) {
    log.file.error("sendFileOffer failed:", err);
    return `${lastComponent(path)} could not be offered: ${err instanceof Error ? err.message : String(err)}`;
  }
}

/**
 * The conversation entry of an offer. Both sides file it under the file's
 * id when that is a ULID (as the sender makes them), so that the two
 * entries of one offer are one message when conversations sync.
 */
export function addOfferEntry(s: FileState, fileId: string, from: string, fromName: string, to: string, name: string, size: number): void {
  const entries = s.deps.entries;
  if (!entries) return;
  const entry = entries.createFileOfferEntry(from, fromName, to, fileId, name, size) as { id?: string };
  if (ULID.test(fileId)) entry.id = fileId;
  entries.addMessage(entry as never);
}

/**
 * The peer accepted: the send starts, whatever became of the channel the
 * offer went out on, as long as the offer stands. An accept for a send
 * already on its way changes nothing.
 */
export function handleAccept(s: FileState, peerId: string, fileId: string, send: PeerSender): void {
  const pending = s.pendingPaths.get(fileId);
  const transfer = s.transfers.get(fileId);
  if (!pending || pending.peerId !== peerId || !transfer || transfer.direction !== "send") return;
  if (transfer.status === "complete" || (transfer.status === "transferring" && s.sendLoops.has(fileId))) return;
  s.clearTimer(s.offerTimers, fileId);
  s.updateTransfer(fileId, { status: "transferring", note: undefined });
  void startSending(s, fileId, pending.path, peerId, send, 0);
}

/** Sends the file from chunk `start`: the running loop goes on from there, or a loop starts. */
export function startSending(s: FileState, fileId: string, path: string, peerId: string, send: PeerSender, start: number): Promise<void> {
  const running = s.sendLoops.get(fileId);
  if (running && !running.stopped) {
    running.next = start;
    running.send = send;
    return Promise.resolve();
  }
  const loop: SendLoop = { next: start, stopped: false, send, reads: new Map() };
  s.sendLoops.set(fileId, loop);
  return sendChunks(s, fileId, path, peerId, loop);
}

export function stopSending(s: FileState, fileId: string): void {
  const loop = s.sendLoops.get(fileId);
  if (!loop) return;
  loop.stopped = true;
  loop.reads.clear();
  s.sendLoops.delete(fileId);
}

/** The JSON text of one chunk, built around the base64 (which needs no escaping) instead of serialising it again. */
export function chunkText(fileId: string, index: number, total: number, data: string): string {
  return `{"type":"file-chunk","fileId":${JSON.stringify(fileId)},"chunkIndex":${index},"totalChunks":${total},"data":"${data}"}`;
}

async function sendChunks(s: FileState, fileId: string, path: string, peerId: string, loop: SendLoop): Promise<void> {
  const current = () => s.sendLoops.get(fileId) === loop && !loop.stopped;
  const fail = (text: string, err?: unknown) => {
    if (!current()) return;
    if (err === undefined) log.file.warn(text);
    else log.file.warn(text, err);
    stopSending(s, fileId);
    s.updateTransfer(fileId, { status: "error" });
  };
  try {
    const entry = await lookup(s, path);
    if (!current()) return;
    if (!entry) return fail(`file to send is gone (${path})`);
    const size = entry.size;
    if (size > MAX_FILE_SIZE) return fail(`file too large to send (${size} bytes)`);
    const offered = s.transfers.get(fileId)?.fileSize;
    if (offered !== undefined && offered !== size) return fail(`file changed since it was offered (${size} bytes, offered ${offered})`);
    const total = Math.ceil(size / CHUNK_SIZE);
    if (total > MAX_CHUNKS) return fail(`too many chunks (${total})`);
    if (loop.next >= total || loop.next < 0) return fail(`startChunk ${loop.next} >= totalChunks ${total}`);

    // A few reads stay on their way while chunks go out, each of a block of chunks.
    const { reads } = loop;
    const blocks = Math.ceil(total / CHUNKS_PER_READ);
    const readAhead = (from: number) => {
      const first = Math.floor(from / CHUNKS_PER_READ);
      const end = Math.min(blocks, Math.floor((from + READ_AHEAD - 1) / CHUNKS_PER_READ) + 1);
      for (const b of reads.keys()) if (b < first || b >= end) reads.delete(b);
      for (let b = first; b < end; b++) {
        if (!reads.has(b)) {
          const read = readBlock(s, path, b, size);
          read.catch(() => {});
          reads.set(b, read);
        }
      }
    };
    let shown = percentOf(loop.next, total);
    for (;;) {
      while (loop.next < total) {
        const index = loop.next;
        loop.next = index + 1;
        readAhead(index);
        const block = await reads.get(Math.floor(index / CHUNKS_PER_READ))!;
        const at = (index % CHUNKS_PER_READ) * CHUNK_SIZE;
        const bytes = block.subarray(at, at + CHUNK_SIZE);
        if (!current()) return;
        if (!(await drain(s, peerId, BUFFER_HIGH_WATER, current))) return fail("data channel closed during transfer");
        if (!current()) return;
        if (!loop.send(chunkText(fileId, index, total, encodeBase64(bytes)))) return fail("data channel closed during transfer");
        const percent = percentOf(index + 1, total);
        if (percent !== shown) {
          shown = percent;
          s.updateProgress(fileId, (index + 1) / total);
        }
        // Above the low mark the loop rests until the channel has sent its share.
        const amount = s.deps.channels.bufferedAmount(peerId);
        if (amount !== null && amount > BUFFER_HIGH_WATER) await drain(s, peerId, BUFFER_LOW_WATER, current);
      }
      // Complete only once the data has left this side.
      if (!(await drain(s, peerId, 0, current))) return fail("data channel closed before the file had left");
      if (!current()) return;
      // A resume that came meanwhile moved the loop back.
      if (loop.next >= total) break;
    }
    stopSending(s, fileId);
    s.pendingPaths.delete(fileId);
    s.clearTimer(s.offerTimers, fileId);
    s.updateTransfer(fileId, { status: "complete", progress: 1 });
  } catch (err) {
    fail("send error:", err);
  }
}
