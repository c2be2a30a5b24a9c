// The state every section of file transfer works on: the transfers and
// offers the views show, the buffers and saves of receives, the paths and
// loops of sends, and the timers that end what waits too long. One object
// per manager, touched on the page's one thread only.

import type { PeerSender } from "../network/areas";
import { MAX_INFLIGHT_BYTES, MAX_INFLIGHT_TRANSFERS, PROGRESS_SHOW_MS } from "./limits";
import type { DirOffer, FileManagerDeps, FileOffer, FileTransfer } from "./types";

export type Timers = Map<string, ReturnType<typeof setTimeout>>;

/** A file this device offered: what may be read for whom. `dirKey` ties it to the folder request it answers. */
export interface PendingPath {
  path: string;
  peerId: string;
  dirKey?: string;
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
export interface ReceiveBuffer {
  slots: (Uint8Array | undefined)[];
  /** Chunks in `slots`. */
  held: number;
  handed: number;
  /** The bytes of the chunks handed, to check the whole against the offer. */
  handedBytes: number;
  filled: number;
  /** Begun with the first piece; null while nothing is handed. */
  save: OpenSave | null;
  /**
   * The bytes of the piece that begins at `handed`, once one of its chunks
   * came: its chunks are decoded into it, so a piece is one buffer for the
   * page to hold and collect, not one per chunk.
   */
  piece: Uint8Array | null;
}

/**
 * The back end's save of one receive. Its steps (begin, appends, a touch,
 * the commit or the abort) run one at a time, in the order asked: each
 * waits for `tail`, the step before.
 */
export interface OpenSave {
  /** Set once begin answered. */
  token: string | null;
  tail: Promise<void>;
  /** Failed or given up: later steps do nothing, and the abort is queued. */
  closed: boolean;
  /** When the last step went to the back end, which drops a save left idle. */
  touched: number;
}

/**
 * The one send loop of a file. `next` is the chunk it sends next: a resume
 * while the loop runs moves it, and never starts a second loop.
 */
export interface SendLoop {
  next: number;
  stopped: boolean;
  send: PeerSender;
  /**
   * Reads on their way, by read block (CHUNKS_PER_READ chunks each). They
   * wait as bytes: a base64 text held while others go out would outlive the
   * young generation and be copied and marked by the collector, so each is
   * made as its chunk goes.
   */
  reads: Map<number, Promise<Uint8Array>>;
}

export function newReceiveBuffer(total: number): ReceiveBuffer {
  return { slots: new Array(total).fill(undefined), held: 0, handed: 0, handedBytes: 0, filled: 0, save: null, piece: null };
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

const FINAL = new Set(["complete", "error"]);
/** Ended transfers remembered across restarts, the latest first kept. */
const REMEMBERED_TRANSFERS = 300;

export class FileState {
  readonly transfers = new Map<string, FileTransfer>();
  offers: FileOffer[] = [];
  /** Received folder offers and (with `toPeerId`) those this device made; each entry is replaced, never changed, so views can compare. */
  dirOffersList: DirOffer[] = [];
  readonly chunkBuffers = new Map<string, ReceiveBuffer>();
  readonly pendingPaths = new Map<string, PendingPath>();
  readonly dirPaths = new Map<string, { peerId: string; files: Map<string, string> }>();
  readonly fileNames = new Map<string, string>();
  readonly stallTimers: Timers = new Map();
  /** When each receive's latest chunk came (what its one stall timer looks at when it fires). */
  readonly lastChunkAt = new Map<string, number>();
  readonly keepTimers: Timers = new Map();
  /** A receive whose accept went out and whose first chunk has not come. */
  readonly startTimers: Timers = new Map();
  /** A send offered and not (or no longer) on its way: the offer ends with its keep time. */
  readonly offerTimers: Timers = new Map();
  readonly fileHashes = new Map<string, string>();
  readonly sendLoops = new Map<string, SendLoop>();
  readonly saving = new Set<string>();
  /** Receive side: "<peer>\n<dir id>\n<name>" of a file asked for from a folder offer -> the folder offer's id. */
  readonly dirRequests = new Map<string, string>();
  private readonly progressTimer: Timers = new Map();
  readonly deps: FileManagerDeps;
  readonly sleep: (ms: number) => Promise<void>;
  private remembered = "";

  constructor(deps: FileManagerDeps) {
    this.deps = deps;
    this.sleep = deps.sleep ?? defaultSleep;
    for (const t of deps.memory?.load() ?? []) this.transfers.set(t.fileId, t);
    this.remembered = this.memoryText();
  }

  changed(): void {
    this.clearTimer(this.progressTimer, "");
    this.remember();
    this.deps.onChanged();
  }

  /**
   * Progress alone is shown at most every `PROGRESS_SHOW_MS`: each change
   * redraws the views that read the session, and a fast transfer would
   * redraw them a hundred times a file.
   */
  progressed(): void {
    if (this.progressTimer.has("")) return;
    this.setTimer(this.progressTimer, "", PROGRESS_SHOW_MS, () => this.deps.onChanged());
  }

  updateProgress(fileId: string, progress: number): void {
    const t = this.transfers.get(fileId);
    if (!t) return;
    t.progress = progress;
    this.progressed();
  }

  updateTransfer(fileId: string, fields: Partial<FileTransfer>): void {
    const t = this.transfers.get(fileId);
    if (!t) return;
    Object.assign(t, fields);
    this.changed();
  }

  clearTimer(timers: Timers, fileId: string): void {
    const timer = timers.get(fileId);
    if (timer !== undefined) clearTimeout(timer);
    timers.delete(fileId);
  }

  setTimer(timers: Timers, fileId: string, ms: number, run: () => void): void {
    this.clearTimer(timers, fileId);
    timers.set(
      fileId,
      setTimeout(() => {
        timers.delete(fileId);
        run();
      }, ms),
    );
  }

  /**
   * What is on its way: every transfer moving, and every receive holding
   * chunks. Sends offered and waiting (for an accept, or for a channel
   * again) count for their own peer only, so one peer's requests never
   * take the budget of the user's offers to anyone else.
   */
  inflightTotals(forPeer?: string): { count: number; bytes: number } {
    let count = 0;
    let bytes = 0;
    for (const t of this.transfers.values()) {
      const moving = t.status === "transferring" || (t.direction === "receive" && t.status !== "pending" && this.chunkBuffers.has(t.fileId));
      const waitingSend = t.direction === "send" && (t.status === "pending" || t.status === "interrupted") && this.pendingPaths.has(t.fileId);
      if (moving || (waitingSend && forPeer !== undefined && t.peerId === forPeer)) {
        count++;
        bytes += t.fileSize;
      }
    }
    return { count, bytes };
  }

  withinInflightLimits(size: number, forPeer?: string): boolean {
    const { count, bytes } = this.inflightTotals(forPeer);
    return count + 1 <= MAX_INFLIGHT_TRANSFERS && bytes + size <= MAX_INFLIGHT_BYTES;
  }

  /** The cards' last word outlives the run: ended transfers go to the memory when they change. */
  private memoryText(): string {
    return JSON.stringify(this.endedTransfers());
  }

  private endedTransfers(): FileTransfer[] {
    const out: FileTransfer[] = [];
    for (const t of this.transfers.values()) {
      if (!FINAL.has(t.status) && t.status !== "interrupted") continue;
      const kept: FileTransfer = {
        fileId: t.fileId,
        fileName: t.fileName,
        fileSize: t.fileSize,
        peerId: t.peerId,
        direction: t.direction,
        progress: t.progress,
        // A transfer cut when the run ended cannot go on in the next one.
        status: t.status === "interrupted" ? "error" : t.status,
        note: t.status === "interrupted" ? "stopped when the program closed" : t.note,
      };
      if (t.direction === "receive" && t.savedPath) kept.savedPath = t.savedPath;
      out.push(kept);
    }
    return out.slice(-REMEMBERED_TRANSFERS);
  }

  private remember(): void {
    const memory = this.deps.memory;
    if (!memory) return;
    const ended = this.endedTransfers();
    const text = JSON.stringify(ended);
    if (text === this.remembered) return;
    this.remembered = text;
    memory.save(ended);
  }
}
