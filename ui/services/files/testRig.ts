// What the file-transfer tests run against: files and saves in memory that
// behave as the back end's do, a channel that queues and drains as
// Chromium's does, and a manager wired to both.

import type { DirEntry } from "../../base/records";
import { FileTransferManager, type FileCommands, type FileManagerDeps } from "./fileTransferManager";
import { CHUNK_SIZE, SAVE_PIECE_BYTES } from "./limits";

// The test runner's own (Node's) encoder keeps the fixtures quick; the page uses the web view's.
declare const Buffer: { from(b: ArrayBufferLike, offset: number, length: number): { toString(enc: "base64"): string } };
declare function setImmediate(run: () => void): unknown;
export const b64 = (bytes: Uint8Array) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("base64");

export const A = "a".repeat(64);
/** Chunks in one piece of a save. */
export const PIECE = SAVE_PIECE_BYTES / CHUNK_SIZE;
/** Half a piece of chunks: a run that fills no piece. */
export const HALF = PIECE / 2;
export const B = "b".repeat(64);
export const C = "c".repeat(64);

export function bytesOf(size: number, seed = 1): Uint8Array {
  const out = new Uint8Array(size);
  // No two chunks alike: a chunk saved in another's place shows.
  for (let i = 0; i < size; i++) out[i] = (i * 31 + Math.floor(i / 4093) + seed) & 0xff;
  return out;
}

/** The back end drops a save nothing reached for this long. */
export const SAVE_IDLE_MS = 10 * 60_000;

/**
 * Files in memory, listed and read as the back end does; reads may come
 * back short. Saves are kept as the back end keeps them: a failed append or
 * commit discards its save, an idle one expires, an unknown token is refused.
 */
export class FakeDisk implements FileCommands {
  files = new Map<string, Uint8Array>();
  shortReads = 0; // bytes per read at most (0: no limit)
  saves = new Map<string, { path: string; pieces: Uint8Array[]; touched: number }>();
  saved = new Map<string, Uint8Array>();
  /** Every save command as it was asked: "begin <path>", "append <token> <bytes>", "commit <token>", "abort <token>". */
  steps: string[] = [];
  /** The step that fails: "begin", "append <n>" (the n-th append), "commit". */
  failing: string | null = null;
  /** While set, appends wait for it. */
  gate: Promise<void> | null = null;
  private appends = 0;
  private tokens = 0;

  async listDirectory(path: string): Promise<DirEntry[]> {
    return [...this.files.entries()]
      .filter(([p]) => p.slice(0, p.lastIndexOf("/")) === path)
      .map(([p, data]) => ({ name: p.slice(p.lastIndexOf("/") + 1), size: data.length, is_dir: false, path: p }));
  }
  async readFileChunk(path: string, offset: number, length: number): Promise<string> {
    const data = this.files.get(path);
    if (!data) throw new Error("failed to open file");
    const n = this.shortReads > 0 ? Math.min(length, this.shortReads) : length;
    return b64(data.subarray(offset, offset + n));
  }
  async readFileBytes(path: string, offset: number, length: number): Promise<Uint8Array> {
    const data = this.files.get(path);
    if (!data) throw new Error("failed to open file");
    const n = this.shortReads > 0 ? Math.min(length, this.shortReads) : length;
    // A copy, as a message off the socket is: the sender must not hand on the disk's own bytes.
    return data.slice(offset, offset + n);
  }
  async getDownloadsDir(): Promise<string> {
    return "/home/u/Desktop";
  }
  private open(token: string) {
    for (const [t, save] of this.saves) if (Date.now() - save.touched >= SAVE_IDLE_MS) this.saves.delete(t);
    const save = this.saves.get(token);
    if (!save) throw new Error("no such save in progress");
    return save;
  }
  async saveBegin(path: string): Promise<string> {
    this.steps.push(`begin ${path}`);
    if (this.failing === "begin") throw new Error("failed to create temp file: Permission denied");
    const token = `t${++this.tokens}`;
    this.saves.set(token, { path, pieces: [], touched: Date.now() });
    return token;
  }
  async saveAppend(token: string, chunks: readonly Uint8Array[]): Promise<void> {
    const n = ++this.appends;
    const bytes = new Uint8Array(chunks.reduce((size, c) => size + c.byteLength, 0));
    chunks.reduce((at, c) => (bytes.set(c, at), at + c.byteLength), 0);
    this.steps.push(`append ${token} ${bytes.length}`);
    await Promise.resolve();
    if (this.gate) await this.gate;
    const save = this.open(token);
    if (this.failing === `append ${n}`) {
      this.saves.delete(token);
      throw new Error("failed to write: No space left on device");
    }
    save.pieces.push(bytes);
    save.touched = Date.now();
  }
  async saveCommit(token: string): Promise<string> {
    this.steps.push(`commit ${token}`);
    const save = this.open(token);
    this.saves.delete(token);
    if (this.failing === "commit") throw new Error("failed to sync file: Input/output error");
    const size = save.pieces.reduce((n, p) => n + p.length, 0);
    const all = new Uint8Array(size);
    let at = 0;
    for (const p of save.pieces) {
      all.set(p, at);
      at += p.length;
    }
    this.saved.set(save.path, all);
    return save.path;
  }
  async saveAbort(token: string): Promise<void> {
    this.steps.push(`abort ${token}`);
    this.open(token);
    this.saves.delete(token);
  }
}

/**
 * A data channel that queues what it is handed and sends `rate` bytes per
 * pause of the sender; it throws past 16 MiB queued, as Chromium does.
 */
export class FakeChannel {
  queued = 0;
  maxQueued = 0;
  open = true;
  sent: Record<string, unknown>[] = [];
  rate = 512 * 1024;
  send = (text: string): boolean => {
    if (!this.open) return false;
    if (this.queued + text.length > 16 * 1024 * 1024) throw new Error("send queue is full");
    this.queued += text.length;
    this.maxQueued = Math.max(this.maxQueued, this.queued);
    this.sent.push(JSON.parse(text));
    return true;
  };
  drainSome(): void {
    this.queued = Math.max(0, this.queued - this.rate);
  }
  chunks(): Record<string, unknown>[] {
    return this.sent.filter((m) => m.type === "file-chunk");
  }
}

export interface Rig {
  disk: FakeDisk;
  channel: FakeChannel;
  mgr: FileTransferManager;
  changes: number;
  /** What the channel still held when each transfer turned complete. */
  queuedAtComplete: Map<string, number>;
}

export function rig(extra: Partial<FileManagerDeps> = {}): Rig {
  const disk = new FakeDisk();
  const channel = new FakeChannel();
  let ids = 0;
  const r: Rig = { disk, channel, changes: 0, queuedAtComplete: new Map(), mgr: null as unknown as FileTransferManager };
  r.mgr = new FileTransferManager({
    ...extra,
    commands: disk,
    channels: {
      bufferedAmount: () => (r.channel.open ? r.channel.queued : null),
      maxMessageSize: () => 262_144,
    },
    newFileId: () => `F${++ids}`,
    newUuid: () => `U${++ids}`,
    onChanged: () => {
      r.changes++;
      for (const t of r.mgr.getTransfers())
        if (t.status === "complete" && !r.queuedAtComplete.has(t.fileId)) r.queuedAtComplete.set(t.fileId, r.channel.queued);
    },
    // A real turn of the event loop, so that tests look in between.
    sleep: () =>
      new Promise<void>((resolve) =>
        setImmediate(() => {
          r.channel.drainSome();
          resolve();
        }),
      ),
  });
  return r;
}

export const turn = () => new Promise<void>((resolve) => setImmediate(resolve));

export async function settle(rounds = 50): Promise<void> {
  for (let i = 0; i < rounds; i++) await turn();
}

export async function until(check: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 20000; i++) {
    if (check()) return;
    await turn();
  }
  throw new Error(`never: ${what}`);
}

/** A send of `size` bytes from A's side, offered and accepted by B. */
export async function offeredAndAccepted(r: Rig, size: number, path = "/share/f.bin") {
  r.disk.files.set(path, bytesOf(size));
  await r.mgr.sendOffer(B, path, r.channel.send, null);
  const offer = r.channel.sent.find((m) => m.type === "file-offer")!;
  const fileId = offer.fileId as string;
  r.mgr.handleAccept(B, fileId, r.channel.send);
  return fileId;
}

/** A receive on B's side of an offer from A. */
export function accepted(r: Rig, size: number, fileId = "X1", name = "f.bin") {
  r.mgr.handleIncomingOffer(A, fileId, name, size, null, "alice");
  r.mgr.acceptOffer(A, fileId, r.channel.send);
  return fileId;
}

/** "same", or where two byte strings first differ (a diff of megabytes helps nobody). */
export function sameBytes(got: Uint8Array | undefined, want: Uint8Array): string {
  if (!got) return "nothing saved";
  if (got.length !== want.length) return `${got.length} bytes, expected ${want.length}`;
  for (let i = 0; i < want.length; i++) if (got[i] !== want[i]) return `differ at byte ${i}`;
  return "same";
}

export function chunkText(data: Uint8Array, index: number): string {
  return b64(data.subarray(index * CHUNK_SIZE, (index + 1) * CHUNK_SIZE));
}

