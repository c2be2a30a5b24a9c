// The live, decrypted list of one direct conversation, kept apart from React
// so its rules can be tested: incremental when messages were only appended,
// a full pass otherwise, both started when the web view is next idle, and
// the answer of an overtaken run dropped.

import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";
import type { HeldMessage } from "../../stores/messages";

export type KeyLookup = (peerId: string) => string | null | undefined;

export interface DecryptionDeps {
  getConversation(a: string, b: string): readonly HeldMessage[];
  getCachedPlaintext(message: HeldMessage): string | undefined;
  cachePlaintext(message: HeldMessage, text: string): void;
  decryptFromPeer(remoteX25519PublicHex: string, remotePeerId: string, ciphertextHex: string): Promise<string>;
  /** The store's own pass over a whole conversation. */
  decryptConversation(ownPeerId: string, peerId: string, lookup: KeyLookup): Promise<HeldMessage[]>;
  /** Runs the task when the web view is next idle; gives the cancel. */
  whenIdle(task: () => void): () => void;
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
  ownPeerId: string,
  lookup: KeyLookup,
  deps: Pick<DecryptionDeps, "getCachedPlaintext" | "cachePlaintext" | "decryptFromPeer">,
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
    const other = message.senderPeerId === ownPeerId ? message.recipientPeerId : message.senderPeerId;
    const key = lookup(other);
    if (!key) {
      out.push(message);
      continue;
    }
    try {
      const text = await deps.decryptFromPeer(key, other, message.body);
      deps.cachePlaintext(message, text);
      out.push({ ...message, body: text });
    } catch (err) {
      log.crypto.warn("failed to decrypt message", err);
      out.push(message);
    }
  }
  return out;
}

const EMPTY: readonly HeldMessage[] = Object.freeze([]);

export class ConversationDecryptor {
  private messages: readonly HeldMessage[] = EMPTY;
  private builtIds: readonly string[] = [];
  private builtKeyVersion: number | null = null;
  private shownFor: { peerId: string; ownPeerId: string | null } | null = null;
  private generation = 0;
  private cancels: (() => void)[] = [];
  private readonly notifier = createNotifier();

  constructor(private readonly deps: DecryptionDeps) {}

  getMessages = (): readonly HeldMessage[] => this.messages;
  subscribe = (listener: () => void): (() => void) => this.notifier.subscribe(listener);

  /** Called on every store change and whenever an input changes. */
  run(peerId: string, ownPeerId: string | null, lookup: KeyLookup, keyVersion: number): void {
    const generation = ++this.generation;
    this.cancelPending();
    if (!this.shownFor || this.shownFor.peerId !== peerId || this.shownFor.ownPeerId !== ownPeerId) {
      this.shownFor = { peerId, ownPeerId };
      this.builtIds = [];
      this.builtKeyVersion = null;
      this.set(EMPTY);
    }
    if (!ownPeerId) return;
    const list = this.deps.getConversation(ownPeerId, peerId);
    const ids = list.map((message) => message.id);
    const current = () => generation === this.generation;

    if (!list.some((message) => message.encrypted)) {
      this.apply(list, ids, keyVersion);
      return;
    }

    const built = this.builtIds;
    const appendedOnly =
      keyVersion === this.builtKeyVersion && list.length > built.length && built.every((id, i) => ids[i] === id);

    if (appendedOnly) {
      this.later(async () => {
        const before = this.messages;
        const tail = await decryptMessages(list.slice(built.length), ownPeerId, lookup, this.deps);
        if (!current()) return;
        this.apply([...before, ...tail], ids, keyVersion);
        const stale = before.some((message) => message.encrypted && this.deps.getCachedPlaintext(message) === undefined);
        if (stale) this.fullPass(peerId, ownPeerId, lookup, keyVersion, current);
      });
      return;
    }
    this.later(() => this.fullPass(peerId, ownPeerId, lookup, keyVersion, current));
  }

  /** Drops pending work; an answer still on its way is dropped when it lands. */
  stop(): void {
    this.generation++;
    this.cancelPending();
  }

  private async fullPass(peerId: string, ownPeerId: string, lookup: KeyLookup, keyVersion: number, current: () => boolean) {
    // The store's pass reads the conversation afresh, so its ids are taken with it.
    const ids = this.deps.getConversation(ownPeerId, peerId).map((message) => message.id);
    const list = await this.deps.decryptConversation(ownPeerId, peerId, lookup);
    if (current()) this.apply(list, ids, keyVersion);
  }

  private later(task: () => void | Promise<void>): void {
    this.cancels.push(this.deps.whenIdle(() => void task()));
  }

  private cancelPending(): void {
    for (const cancel of this.cancels) cancel();
    this.cancels = [];
  }

  private apply(list: readonly HeldMessage[], ids: readonly string[], keyVersion: number): void {
    this.builtIds = ids;
    this.builtKeyVersion = keyVersion;
    this.set(list);
  }

  private set(list: readonly HeldMessage[]): void {
    if (list === this.messages) return;
    this.messages = list;
    this.notifier.notify();
  }
}
