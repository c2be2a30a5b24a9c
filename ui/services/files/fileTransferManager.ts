// Moving files between two peers over their data channel. The sender offers
// a file, the receiver's user accepts, the sender reads it in 64 KiB chunks
// through the back end and sends each as base64 text, paced on what the
// channel still holds. The receiver saves as the chunks come: once the run
// of chunks from the start of the file fills a piece, the piece goes to the
// back end's open save in the Desktop folder and leaves memory, so the disk
// works while the channel does and the page never holds the whole file. A
// cut channel leaves a receive "interrupted" with its save and its chunks,
// and the next channel asks the sender for the rest. A peer may also offer
// the plain files of a folder, from which the other side requests files one
// by one.
//
// Send loops are started, never awaited, by the handlers: the per-peer
// dispatcher handles one message at a time, and a file's worth of chunks
// would hold back everything else that peer sends.

import { log } from "../../base/log";
import type { DirEntry, IdentityInfo } from "../../base/records";
import { errorText } from "../../base/shell";
import { peer8 } from "../protocol/limits";
import type { PeerSender } from "../network/areas";
import {
  BUFFER_HIGH_WATER,
  BUFFER_LOW_WATER,
  CHUNK_SIZE,
  DRAIN_EVENT_FALLBACK_MS,
  DRAIN_POLL_MS,
  INTERRUPTED_KEEP_MS,
  MAX_CHUNK_DATA,
  MAX_CHUNKS,
  MAX_DIR_FILES,
  MAX_DIR_OFFERS_PER_PEER,
  MAX_FILE_SIZE,
  MAX_INFLIGHT_BYTES,
  MAX_INFLIGHT_TRANSFERS,
  MAX_PENDING_OFFERS_PER_PEER,
  READ_AHEAD,
  SAVE_PIECE_BYTES,
  SAVE_TOUCH_MS,
  STALL_TIMEOUT_MS,
} from "./limits";
import { base64ByteLength, decodeBase64, djb2Hex, encodeBase64, lastComponent, parentPath, safeReceivedName } from "./names";

export type TransferStatus = "pending" | "transferring" | "complete" | "error" | "interrupted";

export interface FileTransfer {
  fileId: string;
  fileName: string;
  fileSize: number;
  peerId: string;
  direction: "send" | "receive";
  progress: number;
  status: TransferStatus;
  savedPath?: string;
  fileHash?: string;
  receivedChunks?: number;
  totalChunks?: number;
}

export interface FileOffer {
  fileId: string;
  fileName: string;
  fileSize: number;
  fromPeerId: string;
}

export interface DirOffer {
  dirId: string;
  dirName: string;
  files: { name: string; size: number }[];
  fromPeerId: string;
}

export interface SharedFile {
  name: string;
  path: string;
  size: number;
}

export type ResumeRejectReason = "no-state" | "file-modified" | "unknown";

/** The back end as file transfer uses it. */
export interface FileCommands {
  listDirectory(path: string): Promise<DirEntry[]>;
  readFileChunk(path: string, offset: number, length: number): Promise<string>;
  getDownloadsDir(): Promise<string>;
  /** A save in pieces: a token, pieces in order, then the path written (never over an existing file). */
  saveBegin(path: string): Promise<string>;
  saveAppend(token: string, piece: Blob): Promise<void>;
  saveCommit(token: string): Promise<string>;
  saveAbort(token: string): Promise<void>;
}

/** What the sender may know of a peer's channel; null when there is none. */
export interface ChannelProbe {
  bufferedAmount(peerId: string): number | null;
  maxMessageSize(peerId: string): number | null;
  /** Resolves once the peer's queue is at most `limit` bytes (true) or its channel is gone (false). */
  whenBufferedAtMost?(peerId: string, limit: number): Promise<boolean>;
}

export interface ConversationEntries {
  createFileOfferEntry(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    fileId: string,
    fileName: string,
    fileSize: number,
  ): unknown;
  addMessage(message: never): unknown;
}

export interface FileManagerDeps {
  commands: FileCommands;
  channels: ChannelProbe;
  entries?: ConversationEntries;
  newFileId: () => string;
  newUuid: () => string;
  onChanged: () => void;
  /** A pause of the send loop; the default is a timer. */
  sleep?: (ms: number) => Promise<void>;
}

interface PendingPath {
  path: string;
  peerId: string;
}

/**
 * A receive on its way. Chunks come in any order; `filled` is where the run
 * of chunks from the start ends, and every whole piece of that run is handed
 * to the save (its chunks then leave `slots`).
 *
 *   0 .. handed      handed to the save, in order; gone from memory
 *   handed .. filled held, contiguous, less than a piece (or not yet handed)
 *   filled ..        a gap at `filled`, then whatever came early
 */
interface ReceiveBuffer {
  slots: (Uint8Array | undefined)[];
  /** Chunks in `slots`. */
  held: number;
  handed: number;
  /** The bytes of the chunks handed, to check the whole against the offer. */
  handedBytes: number;
  filled: number;
  /** Begun with the first piece; null while nothing is handed. */
  save: OpenSave | null;
}

/**
 * The back end's save of one receive. Its steps (begin, appends, a touch,
 * the commit or the abort) run one at a time, in the order asked: each
 * waits for `tail`, the step before.
 */
interface OpenSave {
  /** Set once begin answered. */
  token: string | null;
  tail: Promise<void>;
  /** Failed or given up: later steps do nothing, and the abort is queued. */
  closed: boolean;
  /** When the last step went to the back end, which drops a save left idle. */
  touched: number;
}

function newReceiveBuffer(total: number): ReceiveBuffer {
  return { slots: new Array(total).fill(undefined), held: 0, handed: 0, handedBytes: 0, filled: 0, save: null };
}

/** Where the run of held chunks from `from` ends. */
function runEnd(slots: (Uint8Array | undefined)[], from: number): number {
  let at = from;
  while (at < slots.length && slots[at] !== undefined) at++;
  return at;
}

const CHUNKS_PER_PIECE = Math.max(1, Math.floor(SAVE_PIECE_BYTES / CHUNK_SIZE));

function isSharedFileList(value: unknown): value is SharedFile[] {
  return (
    Array.isArray(value) &&
    value.every(
      (f) => typeof f === "object" && f !== null && typeof f.name === "string" && typeof f.path === "string" && typeof f.size === "number",
    )
  );
}

const ULID = /^[0-9A-HJKMNP-TV-Z]{26}$/;

/** What a step of a save gives when the save was given up before the step's turn. */
const CLOSED = Symbol("closed");

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Progress shown in whole percents: a change view need not redraw for is not announced. */
function percentOf(done: number, total: number): number {
  return total <= 0 ? 0 : Math.floor((done / total) * 100);
}

export function expectedChunkBytes(index: number, total: number, size: number): number {
  return index < total - 1 ? CHUNK_SIZE : size - (total - 1) * CHUNK_SIZE;
}

export class FileTransferManager {
  private readonly transfers = new Map<string, FileTransfer>();
  private offers: FileOffer[] = [];
  private dirOffersList: DirOffer[] = [];
  private readonly chunkBuffers = new Map<string, ReceiveBuffer>();
  private readonly pendingPaths = new Map<string, PendingPath>();
  private readonly dirPaths = new Map<string, { peerId: string; files: Map<string, string> }>();
  private readonly fileNames = new Map<string, string>();
  private readonly stallTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly keepTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly fileHashes = new Map<string, string>();
  /** The run of each file's send loop that may go on; an older run stops at its next step. */
  private readonly sendRuns = new Map<string, number>();
  private readonly saving = new Set<string>();
  private readonly deps: FileManagerDeps;
  private readonly sleep: (ms: number) => Promise<void>;

  constructor(deps: FileManagerDeps) {
    this.deps = deps;
    this.sleep = deps.sleep ?? defaultSleep;
  }

  // ---- views ---------------------------------------------------------------

  getTransfers(): FileTransfer[] {
    return [...this.transfers.values()].map((t) => ({ ...t }));
  }

  getOffers(): FileOffer[] {
    return this.offers.map((o) => ({ ...o }));
  }

  getDirOffers(): DirOffer[] {
    return this.dirOffersList.map((o) => ({ ...o, files: o.files.map((f) => ({ ...f })) }));
  }

  getTransfer(fileId: string): FileTransfer | undefined {
    const t = this.transfers.get(fileId);
    return t ? { ...t } : undefined;
  }

  /** Transfers on their way, and every receive still holding chunks (an interrupted one, or one filling again). */
  getInflightTotals(): { count: number; bytes: number } {
    let count = 0;
    let bytes = 0;
    for (const t of this.transfers.values()) {
      if (t.status === "pending" || t.status === "transferring" || this.chunkBuffers.has(t.fileId)) {
        count++;
        bytes += t.fileSize;
      }
    }
    return { count, bytes };
  }

  /** Bytes of received chunks this page holds: those no receive has handed to its save yet. */
  getHeldBytes(): number {
    let bytes = 0;
    for (const buffer of this.chunkBuffers.values()) for (const slot of buffer.slots) bytes += slot?.length ?? 0;
    return bytes;
  }

  withinInflightLimits(size: number): boolean {
    const { count, bytes } = this.getInflightTotals();
    return count + 1 <= MAX_INFLIGHT_TRANSFERS && bytes + size <= MAX_INFLIGHT_BYTES;
  }

  updateTransfer(fileId: string, fields: Partial<FileTransfer>): void {
    const t = this.transfers.get(fileId);
    if (!t) return;
    Object.assign(t, fields);
    this.deps.onChanged();
  }

  // ---- files of this device ------------------------------------------------

  private async lookup(path: string): Promise<DirEntry | undefined> {
    const entries = await this.deps.commands.listDirectory(parentPath(path));
    return entries.find((e) => e.path === path && !e.is_dir);
  }

  /** "<size>:<djb2 of the base64 of the first 64 KiB>"; "<size>:0" when the read fails. */
  async fileFingerprint(path: string, size: number): Promise<string> {
    try {
      const text = await this.deps.commands.readFileChunk(path, 0, Math.min(CHUNK_SIZE, size));
      return `${size}:${djb2Hex(text)}`;
    } catch {
      return `${size}:0`;
    }
  }

  /**
   * The base64 of chunk `index` of a file of `size` bytes, read whole: a
   * read may deliver less than asked, and an early end is an error (a short
   * chunk would shift every later byte).
   */
  async readChunk(path: string, index: number, size: number): Promise<string> {
    const offset = index * CHUNK_SIZE;
    const want = Math.min(CHUNK_SIZE, size - offset);
    const first = await this.deps.commands.readFileChunk(path, offset, want);
    let got = base64ByteLength(first);
    if (got === want) return first;
    const parts: Uint8Array[] = [];
    const head = decodeBase64(first);
    if (head === null) throw new Error("unreadable chunk from the back end");
    parts.push(head);
    got = head.length;
    while (got < want) {
      const more = decodeBase64(await this.deps.commands.readFileChunk(path, offset + got, want - got));
      if (more === null) throw new Error("unreadable chunk from the back end");
      if (more.length === 0) throw new Error(`file ended early: ${offset + got} of ${size} bytes`);
      parts.push(more);
      got += more.length;
    }
    const joined = new Uint8Array(want);
    let at = 0;
    for (const part of parts) {
      joined.set(part.subarray(0, want - at), at);
      at += Math.min(part.length, want - at);
    }
    return encodeBase64(joined);
  }

  /** Waits until the peer's channel holds at most `limit` bytes; false when the channel is gone. */
  private async drain(peerId: string, limit: number, current: () => boolean): Promise<boolean> {
    for (;;) {
      const amount = this.deps.channels.bufferedAmount(peerId);
      if (amount === null) return false;
      if (amount <= limit || !current()) return true;
      const wait = this.deps.channels.whenBufferedAtMost;
      if (wait) await Promise.race([wait(peerId, limit), this.sleep(DRAIN_EVENT_FALLBACK_MS)]);
      else await this.sleep(DRAIN_POLL_MS);
    }
  }

  // ---- sending -------------------------------------------------------------

  /** Records a send of `path` under `fileId` (its fingerprint for resumes) and offers it to the peer. */
  private async offerAs(
    fileId: string,
    peerId: string,
    path: string,
    entry: { name: string; size: number },
    send: PeerSender,
  ): Promise<void> {
    this.pendingPaths.set(fileId, { path, peerId });
    const hash = await this.fileFingerprint(path, entry.size);
    this.fileHashes.set(fileId, hash);
    this.transfers.set(fileId, {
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
    this.deps.onChanged();
    send(JSON.stringify({ type: "file-offer", fileId, fileName: entry.name, fileSize: entry.size }));
  }

  async sendOffer(peerId: string, path: string, send: PeerSender, identity: IdentityInfo | null): Promise<void> {
    try {
      const entry = await this.lookup(path);
      if (!entry) return;
      if (entry.size === 0) {
        log.file.warn(`refusing to send an empty file (${entry.name})`);
        return;
      }
      if (entry.size > MAX_FILE_SIZE) {
        log.file.warn(`file too large to send (${entry.size} bytes)`);
        return;
      }
      if (!this.withinInflightLimits(entry.size)) {
        log.file.warn("too many in-flight transfers — rejecting new send");
        return;
      }
      const fileId = this.deps.newFileId();
      await this.offerAs(fileId, peerId, path, entry, send);
      if (identity) this.addOfferEntry(fileId, identity.public_key, identity.display_name, peerId, entry.name, entry.size);
    } catch (err) {
      log.file.error("sendFileOffer failed:", err);
    }
  }

  /**
   * The conversation entry of an offer. Both sides file it under the file's
   * id when that is a ULID (as the sender makes them), so that the two
   * entries of one offer are one message when conversations sync.
   */
  private addOfferEntry(fileId: string, from: string, fromName: string, to: string, name: string, size: number): void {
    const entries = this.deps.entries;
    if (!entries) return;
    const entry = entries.createFileOfferEntry(from, fromName, to, fileId, name, size) as { id?: string };
    if (ULID.test(fileId)) entry.id = fileId;
    entries.addMessage(entry as never);
  }

  handleAccept(peerId: string, fileId: string, send: PeerSender): void {
    const pending = this.pendingPaths.get(fileId);
    const transfer = this.transfers.get(fileId);
    if (!pending || pending.peerId !== peerId || !transfer || transfer.direction !== "send") return;
    if (transfer.status !== "pending") return;
    this.updateTransfer(fileId, { status: "transferring" });
    this.startSending(fileId, pending.path, peerId, send, 0);
  }

  /** Starts a send loop for the file from `start`; a loop already running for it stops. */
  startSending(fileId: string, path: string, peerId: string, send: PeerSender, start: number): Promise<void> {
    const run = (this.sendRuns.get(fileId) ?? 0) + 1;
    this.sendRuns.set(fileId, run);
    return this.sendChunks(fileId, path, peerId, send, start, run);
  }

  private stopSending(fileId: string): void {
    if (this.sendRuns.has(fileId)) this.sendRuns.set(fileId, (this.sendRuns.get(fileId) ?? 0) + 1);
  }

  private async sendChunks(fileId: string, path: string, peerId: string, send: PeerSender, start: number, run: number): Promise<void> {
    const current = () => this.sendRuns.get(fileId) === run;
    const fail = (text: string, err?: unknown) => {
      if (!current()) return;
      if (err === undefined) log.file.warn(text);
      else log.file.warn(text, err);
      this.sendRuns.delete(fileId);
      this.updateTransfer(fileId, { status: "error" });
    };
    try {
      const entry = await this.lookup(path);
      if (!current()) return;
      if (!entry) return;
      const size = entry.size;
      if (size > MAX_FILE_SIZE) return fail(`file too large to send (${size} bytes)`);
      const total = Math.ceil(size / CHUNK_SIZE);
      if (total > MAX_CHUNKS) return fail(`too many chunks (${total})`);
      if (start >= total || start < 0) return fail(`startChunk ${start} >= totalChunks ${total}`);

      // A few reads stay on their way while chunks go out.
      const reads = new Map<number, Promise<string>>();
      const readAhead = (from: number) => {
        for (let i = from; i < Math.min(total, from + READ_AHEAD); i++) {
          if (!reads.has(i)) {
            const read = this.readChunk(path, i, size);
            read.catch(() => {});
            reads.set(i, read);
          }
        }
      };
      let shown = percentOf(start, total);
      for (let index = start; index < total; index++) {
        readAhead(index);
        const data = await reads.get(index)!;
        reads.delete(index);
        if (!current()) return;
        if (!(await this.drain(peerId, BUFFER_HIGH_WATER, current))) return fail("data channel closed during transfer");
        if (!current()) return;
        const text = JSON.stringify({ type: "file-chunk", fileId, chunkIndex: index, totalChunks: total, data });
        if (!send(text)) return fail("data channel closed during transfer");
        const percent = percentOf(index + 1, total);
        if (percent !== shown) {
          shown = percent;
          this.updateTransfer(fileId, { progress: (index + 1) / total });
        }
        // Above the low mark the loop rests until the channel has sent its share.
        const amount = this.deps.channels.bufferedAmount(peerId);
        if (amount !== null && amount > BUFFER_HIGH_WATER) await this.drain(peerId, BUFFER_LOW_WATER, current);
      }
      // Complete only once the data has left this side.
      if (!(await this.drain(peerId, 0, current))) return fail("data channel closed before the file had left");
      if (!current()) return;
      this.sendRuns.delete(fileId);
      this.pendingPaths.delete(fileId);
      this.updateTransfer(fileId, { status: "complete", progress: 1 });
    } catch (err) {
      fail("send error:", err);
    }
  }

  // ---- receiving -----------------------------------------------------------

  handleIncomingOffer(
    peerId: string,
    fileId: string,
    fileName: string,
    fileSize: number,
    identity: IdentityInfo | null,
    displayName: string,
  ): void {
    if (this.offers.some((o) => o.fileId === fileId) || this.transfers.has(fileId)) return;
    if (fileSize > MAX_FILE_SIZE) {
      log.file.warn(`rejected incoming file offer (${fileSize} bytes)`);
      return;
    }
    if (!this.withinInflightLimits(fileSize)) {
      log.file.warn("too many in-flight transfers — rejecting offer");
      return;
    }
    if (this.offers.filter((o) => o.fromPeerId === peerId).length >= MAX_PENDING_OFFERS_PER_PEER) {
      log.file.warn(`too many pending offers from ${peer8(peerId)}... — rejecting offer`);
      return;
    }
    this.offers.push({ fileId, fileName, fileSize, fromPeerId: peerId });
    if (identity) this.addOfferEntry(fileId, peerId, displayName, identity.public_key, fileName, fileSize);
    this.deps.onChanged();
  }

  acceptOffer(peerId: string, fileId: string, send: PeerSender): void {
    const offer = this.offers.find((o) => o.fileId === fileId && o.fromPeerId === peerId);
    if (!offer) return;
    const drop = () => {
      this.offers = this.offers.filter((o) => !(o.fileId === fileId && o.fromPeerId === peerId));
    };
    if (offer.fileSize > MAX_FILE_SIZE) {
      log.file.warn(`rejected file offer (${offer.fileSize} bytes)`);
      drop();
      this.deps.onChanged();
      return;
    }
    if (!this.withinInflightLimits(offer.fileSize)) {
      log.file.warn("too many in-flight transfers — rejecting accept");
      return;
    }
    this.fileNames.set(fileId, offer.fileName);
    const total = Math.ceil(offer.fileSize / CHUNK_SIZE);
    this.transfers.set(fileId, {
      fileId,
      fileName: offer.fileName,
      fileSize: offer.fileSize,
      peerId,
      direction: "receive",
      progress: 0,
      status: "transferring",
      totalChunks: total,
    });
    this.chunkBuffers.set(fileId, newReceiveBuffer(total));
    drop();
    this.deps.onChanged();
    send(JSON.stringify({ type: "file-accept", fileId }));
  }

  resetStallTimer(fileId: string): void {
    const old = this.stallTimers.get(fileId);
    if (old !== undefined) clearTimeout(old);
    this.stallTimers.set(
      fileId,
      setTimeout(() => {
        this.stallTimers.delete(fileId);
        log.file.warn(`transfer ${fileId} stalled — marking as error`);
        this.dropReceive(fileId);
        this.updateTransfer(fileId, { status: "error" });
      }, STALL_TIMEOUT_MS),
    );
  }

  private clearTimer(timers: Map<string, ReturnType<typeof setTimeout>>, fileId: string): void {
    const timer = timers.get(fileId);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(fileId);
  }

  handleChunk(peerId: string, fileId: string, index: number, total: number, data: string): void {
    const transfer = this.transfers.get(fileId);
    // An errored receive may still fill again: a stall drops the chunks, and
    // the transfer completes if every chunk comes once more.
    const open = transfer?.status === "transferring" || transfer?.status === "error";
    if (!transfer || transfer.direction !== "receive" || transfer.peerId !== peerId || !open || this.saving.has(fileId)) {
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
    let buffer = this.chunkBuffers.get(fileId);
    if (buffer && buffer.slots.length !== total) {
      log.file.warn(`rejected chunk with mismatched totalChunks (${total})`);
      return;
    }
    if (total !== Math.ceil(transfer.fileSize / CHUNK_SIZE)) {
      log.file.warn(`rejected chunk with mismatched totalChunks (${total})`);
      return;
    }
    const bytes = decodeBase64(data);
    const expected = expectedChunkBytes(index, total, transfer.fileSize);
    if (bytes === null || bytes.length !== expected) {
      log.file.warn(`rejected chunk ${index} of ${fileId}: ${bytes === null ? "not base64" : `${bytes.length} bytes, expected ${expected}`}`);
      return;
    }
    if (!buffer) {
      if (this.getInflightTotals().count >= MAX_INFLIGHT_TRANSFERS) {
        log.file.warn("too many in-flight transfers — rejecting chunk");
        return;
      }
      buffer = newReceiveBuffer(total);
      this.chunkBuffers.set(fileId, buffer);
    }
    // A chunk held or handed already came again (a resume from a gap): the first copy stands.
    if (index >= buffer.handed && buffer.slots[index] === undefined) {
      buffer.slots[index] = bytes;
      buffer.held++;
      if (index === buffer.filled) buffer.filled = runEnd(buffer.slots, index);
    }
    this.resetStallTimer(fileId);
    const before = percentOf(transfer.receivedChunks ?? 0, total);
    const received = buffer.handed + buffer.held;
    transfer.receivedChunks = received;
    transfer.totalChunks = total;
    transfer.progress = received / total;
    this.handOnPieces(fileId, transfer, buffer);
    if (buffer.save && !buffer.save.closed && Date.now() - buffer.save.touched >= SAVE_TOUCH_MS) void this.touchSave(fileId, buffer);
    if (received === total) {
      this.clearTimer(this.stallTimers, fileId);
      this.deps.onChanged();
      return;
    }
    if (percentOf(received, total) !== before) this.deps.onChanged();
  }

  /**
   * Hands every whole piece of the run from the start to the save, and at
   * the file's end the rest and the commit. The chunks handed leave memory.
   */
  private handOnPieces(fileId: string, transfer: FileTransfer, buffer: ReceiveBuffer): void {
    const total = buffer.slots.length;
    const atEnd = () => buffer.filled === total && buffer.handed < total;
    while (buffer.filled - buffer.handed >= CHUNKS_PER_PIECE || atEnd()) {
      const from = buffer.handed;
      const to = Math.min(from + CHUNKS_PER_PIECE, buffer.filled);
      const piece = new Blob(buffer.slots.slice(from, to) as BlobPart[]);
      buffer.slots.fill(undefined, from, to);
      buffer.held -= to - from;
      buffer.handed = to;
      buffer.handedBytes += piece.size;
      const save = (buffer.save ??= this.beginSave(fileId, buffer));
      this.queueStep(save, (token) => this.deps.commands.saveAppend(token, piece)).catch((err) =>
        this.receiveFailed(fileId, buffer, `save error: ${errorText(err)}`),
      );
    }
    if (buffer.handed < total || this.saving.has(fileId)) return;
    // Every chunk is checked on arrival; the whole is checked all the same before it is kept.
    if (buffer.handedBytes !== transfer.fileSize) {
      this.receiveFailed(fileId, buffer, `save error: received ${buffer.handedBytes} bytes, offered ${transfer.fileSize}`);
      return;
    }
    this.saving.add(fileId);
    const save = buffer.save!;
    this.queueStep(save, (token) => this.deps.commands.saveCommit(token)).then(
      (savedPath) => {
        if (savedPath === CLOSED || this.chunkBuffers.get(fileId) !== buffer) return;
        // Committed: the token is spent and nothing is left to abort.
        save.closed = true;
        save.token = null;
        this.chunkBuffers.delete(fileId);
        this.saving.delete(fileId);
        log.file.info(`saved to ${savedPath}`);
        this.updateTransfer(fileId, { status: "complete", progress: 1, savedPath });
      },
      (err) => this.receiveFailed(fileId, buffer, `save error: ${errorText(err)}`),
    );
  }

  /** A save of the receive's file under its safe name in the Desktop folder; the begin is its first step. */
  private beginSave(fileId: string, buffer: ReceiveBuffer): OpenSave {
    const { commands } = this.deps;
    const save: OpenSave = { token: null, tail: Promise.resolve(), closed: false, touched: Date.now() };
    save.tail = (async () => {
      try {
        const name = safeReceivedName(this.fileNames.get(fileId) ?? fileId);
        const dir = await commands.getDownloadsDir();
        save.token = await commands.saveBegin(`${dir}/${name}`);
      } catch (err) {
        this.receiveFailed(fileId, buffer, `save error: ${errorText(err)}`);
      }
    })();
    return save;
  }

  /**
   * Runs `step` once every step before it has ended; CLOSED when the save
   * was given up by then. A step that fails closes the save at once, so no
   * later step runs, and the abort is the next thing the back end hears.
   */
  private queueStep<T>(save: OpenSave, step: (token: string) => Promise<T>): Promise<T | typeof CLOSED> {
    const result = save.tail.then<T | typeof CLOSED>(() => {
      if (save.closed || save.token === null) return CLOSED;
      save.touched = Date.now();
      return step(save.token);
    });
    save.tail = result.then(
      () => {},
      () => this.abortSave(save),
    );
    return result;
  }

  /** Gives the save up: the steps still queued do nothing, then the back end drops it. */
  private closeSave(save: OpenSave): void {
    if (save.closed) return;
    save.tail = save.tail.then(() => this.abortSave(save));
    save.closed = true;
  }

  private async abortSave(save: OpenSave): Promise<void> {
    save.closed = true;
    const token = save.token;
    save.token = null;
    if (token !== null) await this.deps.commands.saveAbort(token).catch(() => {});
  }

  /** An empty append: the back end keeps a save only while something reaches it. False when it had dropped the save. */
  private async touchSave(fileId: string, buffer: ReceiveBuffer): Promise<boolean> {
    const save = buffer.save;
    if (!save) return false;
    save.touched = Date.now();
    try {
      return (await this.queueStep(save, (token) => this.deps.commands.saveAppend(token, new Blob([])))) !== CLOSED;
    } catch (err) {
      if (this.transfers.get(fileId)?.status !== "interrupted") this.receiveFailed(fileId, buffer, `save error: ${errorText(err)}`);
      return false;
    }
  }

  /** The receive's chunks and its open save go; what was written is gone with them. */
  private dropReceive(fileId: string): void {
    const buffer = this.chunkBuffers.get(fileId);
    if (buffer?.save) this.closeSave(buffer.save);
    this.chunkBuffers.delete(fileId);
    this.saving.delete(fileId);
  }

  /** A step of the receive's save failed: the save is aborted and the transfer ends in error. */
  private receiveFailed(fileId: string, buffer: ReceiveBuffer, text: string): void {
    if (this.chunkBuffers.get(fileId) !== buffer) return;
    log.file.warn(text);
    this.dropReceive(fileId);
    this.clearTimer(this.stallTimers, fileId);
    this.clearTimer(this.keepTimers, fileId);
    this.updateTransfer(fileId, { status: "error" });
  }

  /** The peer's channel closed: what was on its way stops; receives with chunks wait for a resume. */
  markErrorForPeer(peerId: string): void {
    let changed = false;
    for (const t of this.transfers.values()) {
      if (t.peerId !== peerId || (t.status !== "pending" && t.status !== "transferring")) continue;
      if (this.saving.has(t.fileId)) continue;
      this.clearTimer(this.stallTimers, t.fileId);
      const buffer = this.chunkBuffers.get(t.fileId);
      const received = buffer ? buffer.handed + buffer.held : 0;
      if (t.direction === "receive" && received > 0 && (t.totalChunks ?? 0) > 0) {
        // The open save stays open too: a resume appends to it.
        t.status = "interrupted";
        t.receivedChunks = received;
        log.file.info(`transfer ${t.fileId} interrupted at ${received}/${t.totalChunks} chunks — resumable`);
        this.keepForResume(t.fileId);
      } else {
        t.status = "error";
        this.dropReceive(t.fileId);
        // The pendingPaths entry of a send stays: the receiver may ask to resume.
        if (t.direction === "send") this.stopSending(t.fileId);
      }
      changed = true;
    }
    if (changed) this.deps.onChanged();
  }

  /** An interrupted receive (its chunks and its open save) is held for a while, not for the rest of the run. */
  private keepForResume(fileId: string): void {
    this.clearTimer(this.keepTimers, fileId);
    this.keepTimers.set(
      fileId,
      setTimeout(() => {
        this.keepTimers.delete(fileId);
        const t = this.transfers.get(fileId);
        if (!t || t.status !== "interrupted") return;
        log.file.warn(`interrupted transfer ${fileId} dropped — no resume within ${INTERRUPTED_KEEP_MS / 60_000} minutes`);
        this.dropReceive(fileId);
        this.updateTransfer(fileId, { status: "error", receivedChunks: undefined, totalChunks: undefined });
      }, INTERRUPTED_KEEP_MS),
    );
  }

  // ---- resume --------------------------------------------------------------

  getResumableTransfers(peerId: string): FileTransfer[] {
    return this.getTransfers().filter(
      (t) =>
        t.peerId === peerId &&
        t.direction === "receive" &&
        t.status === "interrupted" &&
        t.receivedChunks !== undefined &&
        t.totalChunks !== undefined &&
        this.chunkBuffers.has(t.fileId),
    );
  }

  /** The first chunk a receive still lacks, past those handed to its save (its length when it lacks none). */
  firstMissingChunk(fileId: string): number {
    return this.chunkBuffers.get(fileId)?.filled ?? 0;
  }

  /**
   * Asks the sender for the rest of an interrupted receive. Its open save
   * is touched first: a save left idle past the back end's limit is gone,
   * and with it the chunks written, so the receive then starts over from
   * chunk 0 with a new save (the chunks still held stay).
   */
  async requestResume(fileId: string, send: PeerSender): Promise<void> {
    const t = this.transfers.get(fileId);
    if (!t || t.status !== "interrupted") {
      log.file.warn(`cannot resume transfer ${fileId} — not interrupted`);
      return;
    }
    if (t.receivedChunks === undefined || t.totalChunks === undefined) {
      log.file.warn(`cannot resume transfer ${fileId} — missing chunk info`);
      return;
    }
    const buffer = this.chunkBuffers.get(fileId);
    if (buffer?.save) {
      const kept = await this.touchSave(fileId, buffer);
      if (this.chunkBuffers.get(fileId) !== buffer || t.status !== "interrupted") return;
      if (!kept) {
        log.file.warn(`the save of ${fileId} was dropped by the back end — the transfer starts over`);
        this.closeSave(buffer.save);
        buffer.save = null;
        buffer.handed = 0;
        buffer.handedBytes = 0;
        buffer.filled = runEnd(buffer.slots, 0);
        t.receivedChunks = buffer.held;
        t.progress = buffer.held / t.totalChunks;
        this.deps.onChanged();
      }
    }
    // The sender goes on from here: chunks held past a gap come again.
    const from = this.firstMissingChunk(fileId);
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

  async handleResumeRequest(
    peerId: string,
    fileId: string,
    fileName: string,
    fileSize: number,
    _fileHash: string,
    received: number,
    total: number,
    send: PeerSender,
  ): Promise<void> {
    const reject = (reason: ResumeRejectReason) => send(JSON.stringify({ type: "resume-reject", fileId, reason }));
    const t = this.transfers.get(fileId);
    const pending = this.pendingPaths.get(fileId);
    if (!t || !pending || t.peerId !== peerId || pending.peerId !== peerId || t.direction !== "send") {
      reject("no-state");
      log.file.info(`rejected resume for ${fileId} — no local state`);
      return;
    }
    const now = await this.fileFingerprint(pending.path, fileSize);
    if (now !== this.fileHashes.get(fileId)) {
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
    this.updateTransfer(fileId, { status: "transferring" });
    log.file.info(`accepted resume for ${fileName}, sending from chunk ${received}/${total}`);
    void this.startSending(fileId, pending.path, peerId, send, received);
  }

  handleResumeAccept(peerId: string, fileId: string, start: number): void {
    const t = this.transfers.get(fileId);
    if (!t || t.status !== "interrupted" || t.peerId !== peerId) {
      log.file.warn(`resume-accept for non-interrupted transfer ${fileId}`);
      return;
    }
    if (start < 0) {
      log.file.warn(`invalid startChunk in resume-accept: ${start}`);
      return;
    }
    this.clearTimer(this.keepTimers, fileId);
    this.updateTransfer(fileId, { status: "transferring" });
    this.resetStallTimer(fileId);
    log.file.info(`resume accepted for ${t.fileName}, expecting chunks from ${start}`);
  }

  handleResumeReject(peerId: string, fileId: string, reason: ResumeRejectReason): void {
    const t = this.transfers.get(fileId);
    if (!t || t.peerId !== peerId || t.direction !== "receive") return;
    log.file.info(`resume rejected for ${t.fileName}: ${reason}`);
    this.dropReceive(fileId);
    this.clearTimer(this.keepTimers, fileId);
    this.clearTimer(this.stallTimers, fileId);
    this.updateTransfer(fileId, { status: "error", receivedChunks: undefined, totalChunks: undefined });
  }

  // ---- directory offers ----------------------------------------------------

  /** Offers the files of a folder to a peer; false when nothing went out. */
  sendDirOffer(peerId: string, dirPath: string, files: unknown, send: PeerSender): boolean {
    if (!isSharedFileList(files)) {
      log.file.warn("dir offer without a list of files");
      return false;
    }
    if (files.length > MAX_DIR_FILES) {
      log.file.warn(`dir offer too large (${files.length} files)`);
      return false;
    }
    const dirId = this.deps.newUuid();
    const trimmed = dirPath.replace(/[/\\]+$/, "");
    const text = JSON.stringify({
      type: "dir-offer",
      dirId,
      dirName: lastComponent(trimmed) || trimmed,
      files: files.map((f) => ({ name: f.name, size: f.size })),
    });
    const limit = this.deps.channels.maxMessageSize(peerId);
    const bytes = new TextEncoder().encode(text).length;
    if (limit !== null && bytes > limit) {
      log.file.warn(`dir offer too large for one message (${bytes} bytes, the channel carries ${limit})`);
      return false;
    }
    const byName = new Map<string, string>();
    for (const f of files) byName.set(f.name, f.path);
    this.dirPaths.set(dirId, { peerId, files: byName });
    return send(text);
  }

  handleIncomingDirOffer(peerId: string, dirId: string, dirName: string, files: { name: string; size: number }[]): void {
    if (files.length > MAX_DIR_FILES) {
      log.file.warn(`rejected dir offer (${files.length} files)`);
      return;
    }
    const entry: DirOffer = { dirId, dirName, files: files.map((f) => ({ name: f.name, size: f.size })), fromPeerId: peerId };
    const at = this.dirOffersList.findIndex((o) => o.dirId === dirId && o.fromPeerId === peerId);
    if (at >= 0) {
      this.dirOffersList = this.dirOffersList.map((o, i) => (i === at ? entry : o));
    } else {
      if (this.dirOffersList.filter((o) => o.fromPeerId === peerId).length >= MAX_DIR_OFFERS_PER_PEER) {
        log.file.warn(`too many directory offers from ${peer8(peerId)}... — rejecting dir offer`);
        return;
      }
      this.dirOffersList = [...this.dirOffersList, entry];
    }
    this.deps.onChanged();
  }

  requestFromDir(dirId: string, fileName: string, send: PeerSender): void {
    send(JSON.stringify({ type: "file-request", dirId, fileName }));
  }

  /** A file asked for from a folder offer: offered like any other, with progress, limits and resume. */
  async handleFileRequest(peerId: string, dirId: string, fileName: string, send: PeerSender): Promise<void> {
    const dir = this.dirPaths.get(dirId);
    const path = dir?.peerId === peerId ? dir.files.get(fileName) : undefined;
    if (path === undefined) return;
    try {
      const entry = await this.lookup(path);
      if (!entry) return;
      if (entry.size === 0) {
        log.file.warn(`refusing to send an empty file (${entry.name})`);
        return;
      }
      if (entry.size > MAX_FILE_SIZE) {
        log.file.warn(`requested file too large (${entry.size} bytes)`);
        return;
      }
      if (!this.withinInflightLimits(entry.size)) {
        log.file.warn("too many in-flight transfers — rejecting request");
        return;
      }
      await this.offerAs(this.deps.newUuid(), peerId, path, entry, send);
    } catch (err) {
      log.file.warn("file request failed:", errorText(err));
    }
  }
}
