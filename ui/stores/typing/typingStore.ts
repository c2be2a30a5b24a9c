// Who is typing to this user right now, outside the session's network
// context: a typing mark changes at a peer's first and last keystroke, and
// only the views that show the mark should redraw for it, not every view
// that reads the session. The set is swapped for a new object only when its
// members change, so a repeated mark (one per keystroke) signals nothing.

import { createNotifier } from "../../base/notifier";

export interface TypingStoreApi {
  /** Takes the typing manager's report; signals only a change of members. */
  setTypingPeers(typing: ReadonlySet<string>): void;
  isTyping(peerId: string): boolean;
  getTypingPeerIds(): ReadonlySet<string>;
  subscribeTyping(callback: () => void): () => void;
  getTypingVersion(): number;
  /** The session's end: nobody types to a closed session. */
  clearTyping(): void;
}

function sameMembers(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const item of a) if (!b.has(item)) return false;
  return true;
}

export function createTypingStore(): TypingStoreApi {
  const notifier = createNotifier();
  let typing: ReadonlySet<string> = new Set();

  const replace = (next: ReadonlySet<string>) => {
    if (sameMembers(next, typing)) return;
    typing = new Set(next);
    notifier.notify();
  };

  return {
    setTypingPeers: replace,
    isTyping: (peerId) => typing.has(peerId),
    getTypingPeerIds: () => typing,
    subscribeTyping: notifier.subscribe,
    getTypingVersion: notifier.getVersion,
    clearTyping: () => replace(new Set()),
  };
}

export const TypingStore: TypingStoreApi = createTypingStore();
