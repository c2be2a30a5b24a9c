// Saving a receive as its chunks come: once the run of chunks from the start
// of the file fills a piece, the piece goes to the back end's open save in
// the Desktop folder and leaves memory, so the disk works while the channel
// does and the page never holds the whole file. The save's steps run one
// at a time in the order asked; a failed step closes the save and the
// abort is the next thing the back end hears.

import { log } from "../../base/log";
import { errorText } from "../../base/shell";
import { CHUNK_SIZE, SAVE_PIECE_BYTES } from "./limits";
import { safeReceivedName } from "./names";
import type { FileState, OpenSave, ReceiveBuffer } from "./state";
import type { FileTransfer } from "./types";

export const CHUNKS_PER_PIECE = Math.max(1, Math.floor(SAVE_PIECE_BYTES / CHUNK_SIZE));

/** What a step of a save gives when the save was given up before the step's turn. */
export const CLOSED = Symbol("closed");

/** Where the run of held chunks from `from` ends. */
export function runEnd(slots: (Uint8Array | undefined)[], from: number): number {
  let at = from;
  while (at < slots.length && slots[at] !== undefined) at++;
  return at;
}

/**
 * Hands every whole piece of the run from the start to the save, and at
 * the file's end the rest and the commit. The chunks handed leave memory.
 */
export function handOnPieces(s: FileState, fileId: string, transfer: FileTransfer, buffer: ReceiveBuffer): void {
  const total = buffer.slots.length;
  const atEnd = () => buffer.filled === total && buffer.handed < total;
  while (buffer.filled - buffer.handed >= CHUNKS_PER_PIECE || atEnd()) {
    const from = buffer.handed;
    const to = Math.min(from + CHUNKS_PER_PIECE, buffer.filled);
    const piece = buffer.slots.slice(from, to) as Uint8Array[];
    buffer.slots.fill(undefined, from, to);
    buffer.held -= to - from;
    buffer.handed = to;
    // The piece's buffer goes with its chunks; the next piece gets its own.
    buffer.piece = null;
    buffer.handedBytes += piece.reduce((n, chunk) => n + chunk.byteLength, 0);
    const save = (buffer.save ??= beginSave(s, fileId, buffer));
    queueStep(s, save, (token) => s.deps.commands.saveAppend(token, piece)).catch((err) =>
      receiveFailed(s, fileId, buffer, `save error: ${errorText(err)}`),
    );
  }
  if (buffer.handed < total || s.saving.has(fileId)) return;
  // Every chunk is checked on arrival; the whole is checked all the same before it is kept.
  if (buffer.handedBytes !== transfer.fileSize) {
    receiveFailed(s, fileId, buffer, `save error: received ${buffer.handedBytes} bytes, offered ${transfer.fileSize}`);
    return;
  }
  s.saving.add(fileId);
  const save = buffer.save!;
  queueStep(s, save, (token) => s.deps.commands.saveCommit(token)).then(
    (savedPath) => {
      if (savedPath === CLOSED || s.chunkBuffers.get(fileId) !== buffer) return;
      // Committed: the token is spent and nothing is left to abort.
      save.closed = true;
      save.token = null;
      s.chunkBuffers.delete(fileId);
      s.saving.delete(fileId);
      log.file.info(`saved to ${savedPath}`);
      s.updateTransfer(fileId, { status: "complete", progress: 1, savedPath, note: undefined });
    },
    (err) => receiveFailed(s, fileId, buffer, `save error: ${errorText(err)}`),
  );
}

/** A save of the receive's file under its safe name in the Desktop folder; the begin is its first step. */
function beginSave(s: FileState, fileId: string, buffer: ReceiveBuffer): OpenSave {
  const { commands } = s.deps;
  const save: OpenSave = { token: null, tail: Promise.resolve(), closed: false, touched: Date.now() };
  save.tail = (async () => {
    try {
      const name = safeReceivedName(s.fileNames.get(fileId) ?? fileId);
      const dir = await commands.getDownloadsDir();
      save.token = await commands.saveBegin(`${dir}/${name}`);
    } catch (err) {
      receiveFailed(s, fileId, buffer, `save error: ${errorText(err)}`);
    }
  })();
  return save;
}

/**
 * Runs `step` once every step before it has ended; CLOSED when the save
 * was given up by then. A step that fails closes the save at once, so no
 * later step runs, and the abort is the next thing the back end hears.
 */
function queueStep<T>(s: FileState, save: OpenSave, step: (token: string) => Promise<T>): Promise<T | typeof CLOSED> {
  const result = save.tail.then<T | typeof CLOSED>(() => {
    if (save.closed || save.token === null) return CLOSED;
    save.touched = Date.now();
    return step(save.token);
  });
  save.tail = result.then(
    () => {},
    () => abortSave(s, save),
  );
  return result;
}

/** Gives the save up: the steps still queued do nothing, then the back end drops it. */
export function closeSave(s: FileState, save: OpenSave): void {
  if (save.closed) return;
  save.tail = save.tail.then(() => abortSave(s, save));
  save.closed = true;
}

async function abortSave(s: FileState, save: OpenSave): Promise<void> {
  save.closed = true;
  const token = save.token;
  save.token = null;
  if (token !== null) await s.deps.commands.saveAbort(token).catch(() => {});
}

/** An empty append: the back end keeps a save only while something reaches it. False when it had dropped the save. */
export async function touchSave(s: FileState, fileId: string, buffer: ReceiveBuffer): Promise<boolean> {
  const save = buffer.save;
  if (!save) return false;
  save.touched = Date.now();
  try {
    return (await queueStep(s, save, (token) => s.deps.commands.saveAppend(token, []))) !== CLOSED;
  } catch (err) {
    if (s.transfers.get(fileId)?.status !== "interrupted") receiveFailed(s, fileId, buffer, `save error: ${errorText(err)}`);
    return false;
  }
}

/** The receive's chunks and its open save go; what was written is gone with them. */
export function dropReceive(s: FileState, fileId: string): void {
  const buffer = s.chunkBuffers.get(fileId);
  if (buffer?.save) closeSave(s, buffer.save);
  s.chunkBuffers.delete(fileId);
  s.saving.delete(fileId);
}

/** A step of the receive's save failed: the save is aborted and the transfer ends in error. */
export function receiveFailed(s: FileState, fileId: string, buffer: ReceiveBuffer, text: string): void {
  if (s.chunkBuffers.get(fileId) !== buffer) return;
  log.file.warn(text);
  dropReceive(s, fileId);
  s.clearTimer(s.stallTimers, fileId);
  s.clearTimer(s.keepTimers, fileId);
  s.updateTransfer(fileId, { status: "error" });
}
