// The live, decrypted list of one conversation, kept apart from React so
// its rules can be tested: incremental when messages were only appended, a
// full pass otherwise, both started when the web view is next idle, and the
// answer of an overtaken run dropped. A direct conversation and a group
// differ only in where their list comes from and how one body is opened,
// which a `ConversationSource` says.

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
}

export interface DecryptionDeps extends CacheDeps {
  getConversation(a: string, b: string): readonly HeldMessage[];
  decryptFromPeer(remoteX25519PublicHex: string, remotePeerId: string, ciphertextHex: string): Promise<string>;
  /** The store's own pass over a whole conversation. */
  decryptConversation(ownPeerId: string, peerId: string, lookup: KeyLookup): Promise<HeldMessage[]>;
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
  /** The owner's own pass over the whole list, when it has one. */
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
      const key = lookup(other);
      return key ? deps.decryptFromPeer(key, other, message.body) : null;
    },
    keyed: true,
    decryptAll: () => deps.decryptConversation(ownPeerId, peerId, lookup),
    failureText: "failed to decrypt message",
  };
}

const EMPTY: readonly HeldMessage[] = Object.freeze([]);

/**
 * Holds the shown list of whichever conversation is shown. `isSettled` is
 * false from a change of conversation until its first run has finished, so
 * a view can tell "still decrypting" from "empty".
 */
export class ListDecryptor {
  private messages: readonly HeldMessage[] = EMPTY;
  private settled = false;
  private builtIds: readonly string[] = [];
  private builtKeyVersion: number | null = null;
  private shownName: string | null = null;
  private generation = 0;
  private cancels: (() => void)[] = [];
  private readonly notifier = createNotifier();

  constructor(private readonly cache: CacheDeps) {}

  getMessages = (): readonly HeldMessage[] => this.messages;
  isSettled = (): boolean => this.settled;
  subscribe = (listener: () => void): (() => void) => this.notifier.subscribe(listener);

  /**
   * Called on every store change and whenever an input changes. `name`
   * names the conversation; a null source shows nothing for it.
   */
  show(name: string, source: ConversationSource | null, keyVersion: number): void {
    const generation = ++this.generation;
    this.cancelPending();
    if (this.shownName !== name) {
      this.shownName = name;
      this.builtIds = [];
      this.builtKeyVersion = null;
      this.settled = false;
      this.set(EMPTY);
    }
    if (!source) return;
    const list = source.list();
    const ids = list.map((message) => message.id);
    const current = () => generation === this.generation;

    if (!source.keyed || !list.some((message) => message.encrypted)) {
      this.apply(list, ids, keyVersion);
      return;
    }

    const built = this.builtIds;
    const appendedOnly =
      keyVersion === this.builtKeyVersion && list.length > built.length && built.every((id, i) => ids[i] === id);

    if (appendedOnly) {
      this.later(async () => {
        const before = this.messages;
        const tail = await decryptMessages(list.slice(built.length), source.open, this.cache, source.failureText);
        if (!current()) return;
        this.apply([...before, ...tail], ids, keyVersion);
        const stale = before.some((message) => message.encrypted && this.cache.getCachedPlaintext(message) === undefined);
        if (stale) void this.fullPass(source, keyVersion, current);
      });
      return;
    }
    this.later(() => this.fullPass(source, keyVersion, current));
  }

  /** Drops pending work; an answer still on its way is dropped when it lands. */
  stop(): void {
    this.generation++;
    this.cancelPending();
  }

  private async fullPass(source: ConversationSource, keyVersion: number, current: () => boolean) {
    // The pass reads the list afresh, so its ids are taken with it.
    const fresh = source.list();
    const ids = fresh.map((message) => message.id);
    const list = source.decryptAll
      ? await source.decryptAll()
      : await decryptMessages(fresh, source.open, this.cache, source.failureText);
    if (current()) this.apply(list, ids, keyVersion);
  }

  private later(task: () => void | Promise<void>): void {
    this.cancels.push(this.cache.whenIdle(() => void task()));
  }

  private cancelPending(): void {
    for (const cancel of this.cancels) cancel();
    this.cancels = [];
  }

  private apply(list: readonly HeldMessage[], ids: readonly string[], keyVersion: number): void {
    this.builtIds = ids;
    this.builtKeyVersion = keyVersion;
    const wasSettled = this.settled;
    this.settled = true;
    if (list === this.messages) {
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
  constructor(private readonly deps: DecryptionDeps) {
    super(deps);
  }

  run(peerId: string, ownPeerId: string | null, lookup: KeyLookup, keyVersion: number): void {
    const name = `direct:${ownPeerId ?? ""}:${peerId}`;
    this.show(name, ownPeerId ? directSource(this.deps, peerId, ownPeerId, lookup) : null, keyVersion);
  }
}
