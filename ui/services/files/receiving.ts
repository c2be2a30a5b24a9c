// Receiving: offers that arrive, the user's accept (which waits for the
// channel when the peer is away, as queued messages do), the chunks, and
// what a cut channel or a peer gone from the map does to what was on its
// way. A receive to which no chunk comes within a minute of its accept goes
// back to being an offer.

import { log } from "../../base/log";
import type { IdentityInfo } from "../../base/records";
import type { PeerSender } from "../network/areas";
import { peer8 } from "../protocol/limits";
import {
  CHUNK_SIZE,
  INTERRUPTED_KEEP_MS,
  MAX_CHUNK_DATA,
  MAX_CHUNKS,
  MAX_FILE_SIZE,
  MAX_INFLIGHT_TRANSFERS,
  MAX_PENDING_OFFERS_PER_PEER,
  SAVE_TOUCH_MS,
  START_TIMEOUT_MS,
  STALL_TIMEOUT_MS,
} from "./limits";
import { base64ByteLength, base64Length, decodeBase64, decodeBase64Into } from "./names";
import { CHUNKS_PER_PIECE, dropReceive, handOnPieces, runEnd, touchSave } from "./saving";
import { addOfferEntry, armOfferKeep, percentOf, stopSending } from "./sending";
import { newReceiveBuffer, type FileState, type ReceiveBuffer } from "./state";
import { answerDirRequest } from "./dirOffers";

export function expectedChunkBytes(index: number, total: number, size: number): number {
  return index < total - 1 ? CHUNK_SIZE : size - (total - 1) * CHUNK_SIZE;
}

export const WAITING_FOR_PEER = "waiting for the peer to come online";

export function handleIncomingOffer(
  s: FileState,
  peerId: string,
  fileId: string,
  fileName: string,
  fileSize: number,
  identity: IdentityInfo | null,
  displayName: string,
): void {
  if (s.offers.some((o) => o.fileId === fileId) || s.transfers.has(fileId)) return;
  if (fileSize > MAX_FILE_SIZE) {
    log.file.warn(`rejected incoming file offer (${fileSize} bytes)`);
    return;
  }
  if (!s.withinInflightLimits(fileSize)) {
    log.file.warn("too many in-flight transfers — rejecting offer");
    return;
  }
  if (s.offers.filter((o) => o.fromPeerId === peerId).length >= MAX_PENDING_OFFERS_PER_PEER) {
    log.file.warn(`too many pending offers from ${peer8(peerId)}... — rejecting offer`);
    return;
  }
  s.offers.push({ fileId, fileName, fileSize, fromPeerId: peerId });
  // A file asked for from a folder offer comes as a plain offer; its folder card learns which.
  answerDirRequest(s, peerId, fileName, fileId);
  if (identity) addOfferEntry(s, fileId, peerId, displayName, identity.public_key, fileName, fileSize);
  s.changed();
}

export function acceptOffer(s: FileState, peerId: string, fileId: string, send: PeerSender): void {
  const offer = s.offers.find((o) => o.fileId === fileId && o.fromPeerId === peerId);
  if (!offer) return;
  const drop = () => {
    s.offers = s.offers.filter((o) => !(o.fileId === fileId && o.fromPeerId === peerId));
  };
  if (offer.fileSize > MAX_FILE_SIZE) {
    log.file.warn(`rejected file offer (${offer.fileSize} bytes)`);
    drop();
    s.changed();
    return;
  }
  if (!s.withinInflightLimits(offer.fileSize)) {
    log.file.warn("too many in-flight transfers — rejecting accept");
    return;
  }
  s.fileNames.set(fileId, offer.fileName);
  s.transfers.set(fileId, {
    fileId,
    fileName: offer.fileName,
    fileSize: offer.fileSize,
    peerId,
    direction: "receive",
    progress: 0,
    status: "pending",
    totalChunks: Math.ceil(offer.fileSize / CHUNK_SIZE),
    note: WAITING_FOR_PEER,
  });
  drop();
  if (!sendAccept(s, fileId, send)) log.file.info(`accept of ${fileId} waits for ${peer8(peerId)}... to come online`);
  s.changed();
}

/** The accept goes out; false (and the receive stays "pending") when the channel is down. */
function sendAccept(s: FileState, fileId: string, send: PeerSender): boolean {
  const t = s.transfers.get(fileId);
  if (!t || t.direction !== "receive") return false;
  if (!send(JSON.stringify({ type: "file-accept", fileId }))) return false;
  t.status = "transferring";
  t.note = undefined;
  if (!s.chunkBuffers.has(fileId)) s.chunkBuffers.set(fileId, newReceiveBuffer(t.totalChunks ?? Math.ceil(t.fileSize / CHUNK_SIZE)));
  s.setTimer(s.startTimers, fileId, START_TIMEOUT_MS, () => notStarted(s, fileId));
  return true;
}

/** The channel to the peer opened: the accepts that waited for it go out. */
export function sendWaitingAccepts(s: FileState, peerId: string, send: PeerSender): void {
  let changed = false;
  for (const t of s.transfers.values()) {
    if (t.peerId !== peerId || t.direction !== "receive" || t.status !== "pending") continue;
    if (!s.withinInflightLimits(t.fileSize)) {
      log.file.warn("too many in-flight transfers — the accept keeps waiting");
      continue;
    }
    changed = sendAccept(s, t.fileId, send) || changed;
  }
  if (changed) s.changed();
}

/** Nothing came for an accept: the receive is given up and the offer is there to accept again. */
function notStarted(s: FileState, fileId: string): void {
  const t = s.transfers.get(fileId);
  const buffer = s.chunkBuffers.get(fileId);
  if (!t || t.status !== "transferring" || (buffer && buffer.handed + buffer.held > 0)) return;
  log.file.warn(`no chunk of ${fileId} came within ${START_TIMEOUT_MS / 1000} s of the accept — offered again`);
  backToOffer(s, fileId);
}

/** A receive that never started becomes the offer it came from. */
export function backToOffer(s: FileState, fileId: string): void {
  const t = s.transfers.get(fileId);
  if (!t || t.direction !== "receive") return;
  dropReceive(s, fileId);
  for (const timers of [s.stallTimers, s.startTimers, s.keepTimers]) s.clearTimer(timers, fileId);
  s.transfers.delete(fileId);
  if (!s.offers.some((o) => o.fileId === fileId)) s.offers.push({ fileId, fileName: t.fileName, fileSize: t.fileSize, fromPeerId: t.peerId });
  s.changed();
}

/**
 * The receive is stalled once STALL_TIMEOUT_MS pass without a chunk. A
 * chunk only notes its time: one timer per receive looks at that when it
 * fires and waits out the rest, as setting a timer anew for each of a
 * file's thousands of chunks costs the page more than the chunk's checks.
 */
export function resetStallTimer(s: FileState, fileId: string): void {
  s.lastChunkAt.set(fileId, Date.now());
  if (!s.stallTimers.has(fileId)) armStallTimer(s, fileId, STALL_TIMEOUT_MS);
}

function armStallTimer(s: FileState, fileId: string, ms: number): void {
  s.setTimer(s.stallTimers, fileId, ms, () => {
    const quiet = Date.now() - (s.lastChunkAt.get(fileId) ?? 0);
    if (quiet < STALL_TIMEOUT_MS) return armStallTimer(s, fileId, STALL_TIMEOUT_MS - quiet);
    s.lastChunkAt.delete(fileId);
    log.file.warn(`transfer ${fileId} stalled — marking as error`);
    dropReceive(s, fileId);
    s.updateTransfer(fileId, { status: "error", note: "stalled" });
  });
}

/**
 * Where a chunk of the piece being filled (the one that begins at the
 * chunks handed) goes in that piece's buffer, made at its first chunk;
 * null for a chunk of another piece, or one already held, which gets
 * bytes of its own.
 */
function pieceSlot(buffer: ReceiveBuffer, index: number, size: number, fileSize: number): Uint8Array | null {
  if (index < buffer.handed || index >= buffer.handed + CHUNKS_PER_PIECE || buffer.slots[index] !== undefined) return null;
  buffer.piece ??= new Uint8Array(Math.min(CHUNKS_PER_PIECE * CHUNK_SIZE, fileSize - buffer.handed * CHUNK_SIZE));
  const at = (index - buffer.handed) * CHUNK_SIZE;
  return buffer.piece.subarray(at, at + size);
}

export function handleChunk(s: FileState, peerId: string, fileId: string, index: number, total: number, data: string): void {
  const transfer = s.transfers.get(fileId);
  // An errored receive may still fill again: a stall drops the chunks, and
  // the transfer completes if every chunk comes once more. One marked cut
  // (its peer left the map) or waiting goes on when its peer's chunks come.
  const status = transfer?.status;
  const open = status === "transferring" || status === "error" || status === "interrupted" || status === "pending";
  if (!transfer || transfer.direction !== "receive" || transfer.peerId !== peerId || !open || s.saving.has(fileId)) {
    log.file.warn(`rejected chunk for unknown transfer ${fileId}`);
    return;
  }
  if (data.length > MAX_CHUNK_DATA) {
    log.file.warn(`rejected oversized chunk data (${data.length} chars)`);
    return;
  }
  if (total > MAX_CHUNKS) {
    log.file.warn(`rejected invalid totalChunks (${total})`);
    return;
  }
  if (!Number.isInteger(index) || !Number.isInteger(total) || total <= 0 || index < 0 || index >= total) {
    log.file.warn(`rejected invalid chunk: index=${index} total=${total}`);
    return;
  }
  let buffer = s.chunkBuffers.get(fileId);
  if ((buffer && buffer.slots.length !== total) || total !== Math.ceil(transfer.fileSize / CHUNK_SIZE)) {
    log.file.warn(`rejected chunk with mismatched totalChunks (${total})`);
    return;
  }
  const expected = expectedChunkBytes(index, total, transfer.fileSize);
  // The data is the base64 of the chunk exactly: nothing around it, nothing left out.
  if (data.length !== base64Length(expected)) {
    const size = base64ByteLength(data);
    log.file.warn(`rejected chunk ${index} of ${fileId}: ${size === 0 && data.length > 0 ? "not base64" : `${size} bytes, expected ${expected}`}`);
    return;
  }
  const into = buffer ? pieceSlot(buffer, index, expected, transfer.fileSize) : null;
  const bytes = into ? (decodeBase64Into(data, into) ? into : null) : decodeBase64(data);
  if (bytes === null || bytes.length !== expected) {
    log.file.warn(`rejected chunk ${index} of ${fileId}: ${bytes === null ? "not base64" : `${bytes.length} bytes, expected ${expected}`}`);
    return;
  }
  if (!buffer) {
    if (s.inflightTotals().count >= MAX_INFLIGHT_TRANSFERS) {
      log.file.warn("too many in-flight transfers — rejecting chunk");
      return;
    }
    buffer = newReceiveBuffer(total);
    s.chunkBuffers.set(fileId, buffer);
  }
  if (status === "interrupted" || status === "pending") {
    s.clearTimer(s.keepTimers, fileId);
    transfer.status = "transferring";
    transfer.note = undefined;
  }
  s.clearTimer(s.startTimers, fileId);
  // A chunk held or handed already came again (a resume from a gap): the first copy stands.
  if (index >= buffer.handed && buffer.slots[index] === undefined) {
    buffer.slots[index] = bytes;
    buffer.held++;
    if (index === buffer.filled) buffer.filled = runEnd(buffer.slots, index);
  }
  resetStallTimer(s, fileId);
  const before = percentOf(transfer.receivedChunks ?? 0, total);
  const received = buffer.handed + buffer.held;
  transfer.receivedChunks = received;
  transfer.totalChunks = total;
  transfer.progress = received / total;
  handOnPieces(s, fileId, transfer, buffer);
  if (buffer.save && !buffer.save.closed && Date.now() - buffer.save.touched >= SAVE_TOUCH_MS) void touchSave(s, fileId, buffer);
  if (received === total) {
    s.clearTimer(s.stallTimers, fileId);
    s.changed();
    return;
  }
  if (status !== "transferring") s.changed();
  else if (percentOf(received, total) !== before) s.progressed();
}

/**
 * What was on its way with the peer stops at once. `channel`: its data
 * channel closed, so sends stop too; otherwise it only left the map, and a
 * send goes on for as long as its channel carries it.
 *
 * A receive holding chunks waits for a resume; one without any waits for
 * the channel to send its accept again. A send cut on its way waits for an
 * accept or a resume while its offer stands; an offer not yet accepted
 * stays as it is.
 */
export function markForPeer(s: FileState, peerId: string, channel: boolean): void {
  let changed = false;
  for (const t of s.transfers.values()) {
    if (t.peerId !== peerId || t.status !== "transferring") continue;
    if (s.saving.has(t.fileId)) continue;
    if (t.direction === "send") {
      if (!channel) continue;
      stopSending(s, t.fileId);
      t.status = "interrupted";
      log.file.info(`send ${t.fileId} interrupted — waiting for the peer`);
      armOfferKeep(s, t.fileId);
      changed = true;
      continue;
    }
    s.clearTimer(s.stallTimers, t.fileId);
    s.clearTimer(s.startTimers, t.fileId);
    const buffer = s.chunkBuffers.get(t.fileId);
    const received = buffer ? buffer.handed + buffer.held : 0;
    if (received > 0 && (t.totalChunks ?? 0) > 0) {
      // The open save stays open too: a resume appends to it.
      t.status = "interrupted";
      t.receivedChunks = received;
      log.file.info(`transfer ${t.fileId} interrupted at ${received}/${t.totalChunks} chunks — resumable`);
      keepForResume(s, t.fileId);
    } else {
      dropReceive(s, t.fileId);
      t.status = "pending";
      t.note = WAITING_FOR_PEER;
    }
    changed = true;
  }
  if (changed) s.changed();
}

/** An interrupted receive (its chunks and its open save) is held for a while, not for the rest of the run. */
export function keepForResume(s: FileState, fileId: string): void {
  s.setTimer(s.keepTimers, fileId, INTERRUPTED_KEEP_MS, () => {
    const t = s.transfers.get(fileId);
    if (!t || t.status !== "interrupted") return;
    log.file.warn(`interrupted transfer ${fileId} dropped — no resume within ${INTERRUPTED_KEEP_MS / 60_000} minutes`);
    dropReceive(s, fileId);
    s.updateTransfer(fileId, { status: "error", receivedChunks: undefined, totalChunks: undefined, note: "no resume came" });
  });
}
