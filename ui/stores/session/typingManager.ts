// Which peers are typing right now. A "typing: true" marks a peer for
// `timeoutMs`; a later true restarts that time, a false clears it at once.
// One timer per peer; all on the interface's event loop.

export const TYPING_TIMEOUT_MS = 3000;

export class TypingManager {
  private readonly typingPeers = new Set<string>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();

  constructor(
    private readonly onChanged: (typing: Set<string>) => void,
    private readonly timeoutMs: number = TYPING_TIMEOUT_MS,
  ) {}

  getTypingPeers(): Set<string> {
    return new Set(this.typingPeers);
  }

  /** Reports every call to `onChanged`, also when the set stays the same. */
  handleTyping(peerId: string, typing: boolean): void {
    this.cancelTimer(peerId);
    if (typing) {
      this.typingPeers.add(peerId);
      this.timers.set(
        peerId,
        setTimeout(() => {
          this.timers.delete(peerId);
          this.typingPeers.delete(peerId);
          this.onChanged(this.getTypingPeers());
        }, this.timeoutMs),
      );
    } else {
      this.typingPeers.delete(peerId);
    }
    this.onChanged(this.getTypingPeers());
  }

  /** For a closed channel: reports only when the peer was marked. */
  clearPeer(peerId: string): void {
    this.cancelTimer(peerId);
    if (this.typingPeers.delete(peerId)) this.onChanged(this.getTypingPeers());
  }

  /** End of the session: silent. */
  destroy(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
    this.typingPeers.clear();
  }

  private cancelTimer(peerId: string): void {
    const timer = this.timers.get(peerId);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(peerId);
  }
}
