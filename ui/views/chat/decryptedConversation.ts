// The live, decrypted list of one conversation, kept apart from React so
// its rules can be tested. A run starts on every store change and follows
// what changed: records appended are opened alone, anything else is looked
// at again without opening what was opened before, and a long conversation
// is opened from its newest rows, the rows in view before the rest. Opening
// starts when the web view is next idle, and the answer of an overtaken run
// is dropped. A direct conversation and a group differ only in where their
// list comes from and how one body is opened, which a `ConversationSource`
// says.

import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";
import type { HeldMessage } from "../../stores/messages";

export type KeyLookup = (peerId: string) => string | null | undefined;

/** What both kinds of conversation share: the plain-text cache and the idle scheduler. */
export interface CacheDeps {
  getCachedPlaintext(message: HeldMessage): string | undefined;
  cachePlaintext(message: HeldMessage, text: string): void;
  /** Runs the task when the web view is next idle; gives the cancel. */
  whenIdle(task: () => void): () => void;
  /** Holds back the store's background reading of older pages until the returned release is called. */
  holdBackground?(): () => void;
}

export interface DecryptionDeps extends CacheDeps {
  getConversation(a: string, b: string): readonly HeldMessage[];
  decryptFromPeer(remoteX25519PublicHex: string, remotePeerId: string, ciphertextHex: string): Promise<string>;
  /** The store's own pass over a whole conversation. */
  decryptConversation(ownPeerId: string, peerId: string, lookup: KeyLookup): Promise<HeldMessage[]>;
  /** The peer id a message filed under a rotated peer's new id was sealed with, if it moved. */
  sealedPeerOf?(messageId: string): string | undefined;
}

/** Opens one stored body; null when no key is held for it (it is shown as stored). */
export type OpenBody = (message: HeldMessage) => Promise<string> | null;

export interface ConversationSource {
  /** Names the conversation: a new name empties the shown list. */
  name: string;
  /** The stored list, in id order. */
  list(): readonly HeldMessage[];
  open: OpenBody;
  /** False when nothing could be opened at all: the list is shown as stored at once. */
  keyed: boolean;
  /** The owner's own pass over the whole list, when it has one (the shown list opens its rows itself, newest first). */
  decryptAll?: () => Promise<HeldMessage[]>;
  /** The warning a failed decryption logs. */
  failureText: string;
}

// A page that never goes idle (a busy or hidden window gets no idle periods)
// must still show its conversation: the pass runs by this deadline at latest.
export const IDLE_DEADLINE_MS = 200;

export function whenIdle(task: () => void): () => void {
  const idle = globalThis as {
    requestIdleCallback?: (cb: () => void, options?: { timeout: number }) => number;
    cancelIdleCallback?: (handle: number) => void;
  };
  if (typeof idle.requestIdleCallback === "function") {
    const handle = idle.requestIdleCallback(() => task(), { timeout: IDLE_DEADLINE_MS });
    return () => idle.cancelIdleCallback?.(handle);
  }
  const timer = setTimeout(task, 0);
  return () => clearTimeout(timer);
}

/** Decrypts messages one after the other; a message that cannot be decrypted is kept as stored. */
export async function decryptMessages(
  messages: readonly HeldMessage[],
  open: OpenBody,
  deps: Pick<CacheDeps, "getCachedPlaintext" | "cachePlaintext">,
  failureText = "failed to decrypt message",
): Promise<HeldMessage[]> {
  const out: HeldMessage[] = [];
  for (const message of messages) {
    if (!message.encrypted) {
      out.push(message);
      continue;
    }
    const cached = deps.getCachedPlaintext(message);
    if (cached !== undefined) {
      out.push({ ...message, body: cached });
      continue;
    }
    const opening = open(message);
    if (opening === null) {
      out.push(message);
      continue;
    }
    try {
      const text = await opening;
      deps.cachePlaintext(message, text);
      out.push({ ...message, body: text });
    } catch (err) {
      log.crypto.warn(failureText, err);
      out.push(message);
    }
  }
  return out;
}

/** A direct conversation: bodies open with the other side's key. */
export function directSource(deps: DecryptionDeps, peerId: string, ownPeerId: string, lookup: KeyLookup): ConversationSource {
  return {
    name: `direct:${ownPeerId}:${peerId}`,
    list: () => deps.getConversation(ownPeerId, peerId),
    open: (message) => {
      const other = message.senderPeerId === ownPeerId ? message.recipientPeerId : message.senderPeerId;
      // A rotated peer's earlier message opens with its old id's key, unless
      // it was edited since under the new id: try the likelier one first.
      const sealed = deps.sealedPeerOf?.(message.id);
      const candidates = sealed === undefined ? [other] : message.edited ? [other, sealed] : [sealed, other];
      const keyed = candidates.flatMap((peer) => {
        const key = lookup(peer);
        return key ? [{ peer, key }] : [];
      });
      if (keyed.length === 0) return null;
      let opening = deps.decryptFromPeer(keyed[0].key, keyed[0].peer, message.body);
      for (const next of keyed.slice(1)) opening = opening.catch(() => deps.decryptFromPeer(next.key, next.peer, message.body));
      return opening;
    },
    keyed: true,
    decryptAll: () => deps.decryptConversation(ownPeerId, peerId, lookup),
    failureText: "failed to decrypt message",
  };
}

const EMPTY: readonly HeldMessage[] = Object.freeze([]);

/** The newest rows opened before a long conversation is first shown: about what its list draws at the bottom. */
export const FIRST_SCREEN_ROWS = 80;
/** Rows opened in one idle moment once the first screen is shown. */
export const BACKGROUND_BATCH = 100;
/** Openings a background run keeps on their way at once. */
export const OPENS_IN_FLIGHT = 16;
/**
 * Openings an urgent run (the first screen, the rows in view) keeps on their
 * way at once: the bridge answers in any order and each costs the back end
 * little, so a screenful goes in one round trip, not one per sixteen rows.
 */
export const URGENT_IN_FLIGHT = FIRST_SCREEN_ROWS;

// Shown copies of held records, for every list of the page: a held record is
// never changed in place (an edit puts a new object in its place), so its
// opened copy is right for as long as the record lives, and goes with it.
// A conversation is then decrypted once per page life, however long it is
// and however often it is opened.
const openedCopies = new WeakMap<HeldMessage, HeldMessage>();
// Records whose decryption failed; tried again when the keys change.
const failedRecords = new WeakSet<HeldMessage>();
// The stand-ins of rows still waiting to be opened carry an empty body, never
// the cipher text, and this mark. A mark on the object, not a weak table: a
// long conversation's first open makes one for every row, and entering tens
// of thousands of keys in weak tables cost more than the rest of the open.
const WAITING = Symbol("waiting to be opened");

function opened(message: HeldMessage, text: string): HeldMessage {
  const copy = { ...message, body: text };
  openedCopies.set(message, copy);
  return copy;
}

type WaitingStandIn = HeldMessage & { [WAITING]?: true };

function placeholder(message: HeldMessage): HeldMessage {
  const standIn: WaitingStandIn = { ...message, body: "", [WAITING]: true };
  return standIn;
}

function isWaiting(shown: HeldMessage | undefined): boolean {
  return shown !== undefined && (shown as WaitingStandIn)[WAITING] === true;
}

/** Whether `next` begins with exactly the records of `prefix`. */
function startsWith(next: readonly HeldMessage[], prefix: readonly HeldMessage[]): boolean {
  if (next.length < prefix.length) return false;
  for (let i = 0; i < prefix.length; i++) if (next[i] !== prefix[i]) return false;
  return true;
}

/**
 * Holds the shown list of whichever conversation is shown. `isSettled` is
 * false from a change of conversation until its first run has finished, so
 * a view can tell "still decrypting" from "empty".
 *
 * What a run costs follows what changed, not the conversation's length: a
 * run that finds the same records publishes nothing, one that finds records
 * appended opens only those, and a long conversation opens its newest rows
 * first (what the list draws at its bottom), then the rows in view
 * (`want`), then the rest a batch per idle moment. A row still waiting shows
 * an empty body; a row no key opens, or whose decryption failed, shows its
 * stored body.
 */
export class ListDecryptor {
  private messages: readonly HeldMessage[] = EMPTY;
  private settled = false;
  private shownName: string | null = null;
  private generation = 0;
  private cancels: (() => void)[] = [];
  private readonly notifier = createNotifier();

  private source: ConversationSource | null = null;
  // The list the last run was built from, and what each of its rows shows.
  private rows: readonly HeldMessage[] = EMPTY;
  private draft: HeldMessage[] = [];
  private draftChanged = false;
  private builtKeyVersion: number | null = null;
  // Rows to open, by index into `rows`: `urgent` before anything else (a new
  // tail, the first screen, the rows in view), then `pending` from its end
  // (ascending, so the newest go first).
  private urgent: number[] = [];
  private pending: number[] = [];
  // Rows no key opened: tried again once a key opens another one.
  private keyless: number[] = [];
  private wanted: { start: number; end: number } | null = null;
  private scheduled = false;
  // Counts the times `rows` was replaced other than by an append: indices
  // taken before such a change no longer name the same rows.
  private layout = 0;
  // A run's change that is not shown yet: the next batch shows it, wherever it lies.
  private changeWaiting = false;
  // The store's background reading is held from a change of conversation
  // until its first screen shows: until then a page landing would rebuild
  // the list being opened and its reads would take the idle moments the
  // open waits through. `askedSinceSettled` says the view has named its rows
  // since the first run showed, so the rows in view are among those waited for.
  private releaseHold: (() => void) | null = null;
  private askedSinceSettled = false;

  // When a change of the shown rows last came (see `quietMs`).
  private lastChangeAt = -Infinity;

  /**
   * `quietMs`: a change that needs nothing opened and comes this long after
   * the one before shows at once, in the redraw of the store change that
   * brought it, rather than in the next idle moment (which costs a frame of
   * its own); changes coming faster than that still wait for the idle
   * moment, so a burst costs a redraw per idle moment. 0 leaves every
   * change to the idle moment.
   */
  constructor(
    private readonly cache: CacheDeps,
    private readonly quietMs = 0,
    private readonly now: () => number = () => performance.now(),
  ) {}

  getMessages = (): readonly HeldMessage[] => this.messages;
  isSettled = (): boolean => this.settled;
  subscribe = (listener: () => void): (() => void) => this.notifier.subscribe(listener);

  /**
   * Called on every store change and whenever an input changes. `name`
   * names the conversation; a null source shows nothing for it.
   */
  show(name: string, source: ConversationSource | null, keyVersion: number): void {
    this.generation++;
    this.cancelPending();
    if (this.shownName !== name) {
      this.shownName = name;
      this.forget();
      this.settled = false;
      this.askedSinceSettled = false;
      this.letGo();
      if (source) this.releaseHold = this.cache.holdBackground?.() ?? null;
      this.set(EMPTY);
    }
    this.source = source;
    if (!source) return;
    const list = source.list();

    if (!source.keyed) {
      this.forget();
      this.rows = list;
      this.apply(list);
      return;
    }
    if (keyVersion === this.builtKeyVersion && startsWith(list, this.rows)) {
      if (list.length > this.rows.length) this.append(list);
    } else {
      this.rebuild(list, keyVersion);
    }
    this.resume();
  }

  /**
   * Tells which rows the view builds (from `start` up to `end`): those still
   * waiting are opened before the others, and rows opened meanwhile are shown.
   */
  want(start: number, end: number): void {
    this.ask(start, end);
    if (this.settled) this.askedSinceSettled = true;
    this.letGoOnceShown();
  }

  private ask(start: number, end: number): void {
    const from = Math.max(0, start);
    const to = Math.min(end, this.rows.length);
    if (to <= from) return;
    this.wanted = { start: from, end: to };
    let asked = false;
    let shown = false;
    for (let i = to - 1; i >= from; i--) {
      if (!isWaiting(this.draft[i])) continue;
      const ready = this.ready(this.rows[i]);
      if (ready !== undefined) {
        this.draft[i] = ready;
        shown = true;
      } else {
        this.urgent.push(i);
        asked = true;
      }
    }
    if (shown) {
      this.draftChanged = true;
      if (this.settled) this.publish();
    }
    if (asked && !this.scheduled && this.source) this.schedule(this.generation);
  }

  /** Drops pending work; an answer still on its way is dropped when it lands. */
  stop(): void {
    this.generation++;
    this.cancelPending();
    this.letGo();
  }

  private letGo(): void {
    const release = this.releaseHold;
    this.releaseHold = null;
    release?.();
  }

  /** The first screen shows and nothing the view asked for waits: the background may go on. */
  private letGoOnceShown(): void {
    if (this.releaseHold && this.settled && this.askedSinceSettled && this.urgent.length === 0) this.letGo();
  }

  private forget(): void {
    this.layout++;
    this.changeWaiting = false;
    this.rows = EMPTY;
    this.draft = [];
    this.draftChanged = false;
    this.builtKeyVersion = null;
    this.urgent = [];
    this.pending = [];
    this.keyless = [];
    this.wanted = null;
  }

  /** Only rows at the end are new: only they are looked at. */
  private append(list: readonly HeldMessage[]): void {
    const from = this.rows.length;
    this.rows = list;
    for (let i = from; i < list.length; i++) {
      const ready = this.ready(list[i]);
      this.draft.push(ready ?? placeholder(list[i]));
      if (ready === undefined) this.urgent.push(i);
    }
    this.draftChanged = true;
  }

  /**
   * Anything else changed (an edit, a removal, an older row, the keys):
   * every row is looked at again, and only those not opened yet wait. A
   * row still waiting keeps the stand-in it had, found by walking the two
   * lists side by side (both are in id order).
   */
  private rebuild(list: readonly HeldMessage[], keyVersion: number): void {
    const keysChanged = keyVersion !== this.builtKeyVersion;
    const before = this.rows;
    const shownBefore = this.draft;
    this.layout++;
    this.rows = list;
    this.builtKeyVersion = keyVersion;
    this.draft = new Array<HeldMessage>(list.length);
    this.urgent = [];
    this.pending = [];
    this.keyless = [];
    let j = 0;
    for (let i = 0; i < list.length; i++) {
      const message = list[i];
      const ready = this.ready(message, keysChanged);
      if (ready !== undefined) {
        this.draft[i] = ready;
        continue;
      }
      while (j < before.length && before[j].id < message.id) j++;
      const kept = before[j] === message ? shownBefore[j] : undefined;
      this.draft[i] = isWaiting(kept) ? kept! : placeholder(message);
      this.pending.push(i);
    }
    this.draftChanged = true;
    const wanted = this.wanted;
    if (wanted && this.settled) this.ask(wanted.start, wanted.end);
    else this.urgent = this.firstScreenPending();
  }

  /** The waiting rows among the newest FIRST_SCREEN_ROWS: rows opened before (another view, an earlier open) wait for nothing. */
  private firstScreenPending(): number[] {
    const from = this.rows.length - FIRST_SCREEN_ROWS;
    let k = this.pending.length;
    while (k > 0 && this.pending[k - 1] >= from) k--;
    return this.pending.slice(k);
  }

  /** What a row shows without opening anything; undefined while it needs opening. */
  private ready(message: HeldMessage, retryFailed = false): HeldMessage | undefined {
    if (!message.encrypted) return message;
    const copy = openedCopies.get(message);
    if (copy !== undefined) return copy;
    const cached = this.cache.getCachedPlaintext(message);
    if (cached !== undefined) return opened(message, cached);
    if (failedRecords.has(message)) {
      if (!retryFailed) return message;
      failedRecords.delete(message);
    }
    return undefined;
  }

  private resume(): void {
    // A first run whose first screen has nothing to open shows at once; the
    // older rows still waiting follow in the background.
    if (!this.settled && this.urgent.length === 0) this.publish();
    const nothingToOpen = this.urgent.length === 0 && this.pending.length === 0;
    if (nothingToOpen && !this.draftChanged) return;
    // Later changes show in the next idle moment, with whatever else came by
    // then: a burst of messages costs a redraw per idle moment, not one per
    // message.
    if (this.draftChanged) {
      const at = this.now();
      const quiet = this.quietMs > 0 && at - this.lastChangeAt >= this.quietMs;
      this.lastChangeAt = at;
      if (quiet && nothingToOpen && this.settled && !this.scheduled) {
        this.publish();
        return;
      }
      this.changeWaiting = true;
    }
    this.schedule(this.generation);
  }

  private schedule(generation: number): void {
    this.scheduled = true;
    this.later(() => this.work(generation));
  }

  private async work(generation: number): Promise<void> {
    this.scheduled = false;
    const source = this.source;
    if (!source || generation !== this.generation) return;
    const layout = this.layout;
    const urgent = this.urgent.length > 0;
    const batch = this.takeBatch();
    let keyOpened = false;
    let next = 0;
    // Plain texts go to the store's cache in id order, whatever order they came in.
    const texts: { message: HeldMessage; text: string; i: number }[] = [];
    // Several openings in flight at once: the bridge answers them in any
    // order, and a screenful in sequence would cost a screenful of round
    // trips. A newer run stops the taking of more; what is on its way still
    // lands in the rows while they are the same rows.
    const lane = async (): Promise<void> => {
      while (next < batch.length && generation === this.generation) {
        const i = batch[next++];
        const message = this.rows[i];
        const ready = this.ready(message);
        if (ready !== undefined) {
          this.draft[i] = ready;
          this.draftChanged = true;
          continue;
        }
        const opening = source.open(message);
        if (opening === null) {
          this.draft[i] = message;
          this.draftChanged = true;
          this.keyless.push(i);
          continue;
        }
        keyOpened = true;
        let shown: HeldMessage;
        try {
          const text = await opening;
          shown = opened(message, text);
          texts.push({ message, text, i });
        } catch (err) {
          log.crypto.warn(source.failureText, err);
          failedRecords.add(message);
          shown = message;
        }
        if (layout !== this.layout) return;
        this.draft[i] = shown;
        this.draftChanged = true;
      }
    };
    await Promise.all(Array.from({ length: Math.min(urgent ? URGENT_IN_FLIGHT : OPENS_IN_FLIGHT, batch.length) }, lane));
    texts.sort((x, y) => x.i - y.i);
    for (const { message, text } of texts) this.cache.cachePlaintext(message, text);
    // The rows were laid out anew: the run that did it looks at every row again.
    if (layout !== this.layout) return;
    if (next < batch.length) {
      // Overtaken before it took them all: the rest wait their turn again.
      const rest = batch.slice(next);
      if (urgent) this.urgent.push(...rest);
      else this.pending.push(...rest);
    }
    if (keyOpened && this.keyless.length > 0) this.retryKeyless();
    const more = this.urgent.length > 0 || this.pending.length > 0;
    if (generation !== this.generation) {
      // The newer run publishes what it finds; show what landed since, if it already has.
      if (this.settled && this.draftChanged) this.publish();
      if (more && !this.scheduled) this.schedule(this.generation);
      return;
    }
    if (!this.settled || urgent || this.changeWaiting || !more || this.wanted === null || batch.some((i) => this.inView(i))) this.publish();
    if (more) this.schedule(generation);
    this.letGoOnceShown();
  }

  /** A key opens this conversation now: the rows that had none wait again, those in view first. */
  private retryKeyless(): void {
    for (const i of this.keyless) this.draft[i] = placeholder(this.rows[i]);
    this.pending.push(...this.keyless);
    this.pending.sort((x, y) => x - y);
    this.keyless = [];
    this.draftChanged = true;
    if (this.wanted) this.ask(this.wanted.start, this.wanted.end);
    else this.urgent.push(...this.firstScreenPending());
  }

  /** The urgent rows, else the newest waiting ones; in id order. */
  private takeBatch(): number[] {
    let out: number[];
    if (this.urgent.length > 0) {
      out = this.urgent;
      this.urgent = [];
    } else {
      out = [];
      while (out.length < BACKGROUND_BATCH && this.pending.length > 0) {
        const i = this.pending.pop()!;
        if (isWaiting(this.draft[i])) out.push(i);
      }
    }
    return out.sort((x, y) => x - y);
  }

  private inView(i: number): boolean {
    return this.wanted !== null && i >= this.wanted.start && i < this.wanted.end;
  }

  private publish(): void {
    this.draftChanged = false;
    this.changeWaiting = false;
    this.apply(this.draft.slice());
  }

  private later(task: () => void | Promise<void>): void {
    this.cancels.push(this.cache.whenIdle(() => void task()));
  }

  private cancelPending(): void {
    for (const cancel of this.cancels) cancel();
    this.cancels = [];
    this.scheduled = false;
  }

  private apply(list: readonly HeldMessage[]): void {
    const wasSettled = this.settled;
    this.settled = true;
    if (list === this.messages || (list.length === this.messages.length && startsWith(list, this.messages))) {
      if (!wasSettled) this.notifier.notify();
      return;
    }
    this.messages = list;
    this.notifier.notify();
  }

  private set(list: readonly HeldMessage[]): void {
    if (list === this.messages) return;
    this.messages = list;
    this.notifier.notify();
  }
}

/** The decrypted list of one direct conversation. */
export class ConversationDecryptor extends ListDecryptor {
  constructor(
    private readonly deps: DecryptionDeps,
    quietMs = 0,
    now?: () => number,
  ) {
    super(deps, quietMs, now);
  }

  run(peerId: string, ownPeerId: string | null, lookup: KeyLookup, keyVersion: number): void {
    const name = `direct:${ownPeerId ?? ""}:${peerId}`;
    this.show(name, ownPeerId ? directSource(this.deps, peerId, ownPeerId, lookup) : null, keyVersion);
  }
}
