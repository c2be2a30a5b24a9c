// Whether a remote peer counts as reachable for its presence. An open channel
// is the proof; a listing in the network map stands in for peers never
// reached directly. A peer whose channel closed or whose link failed is out
// of reach at once, although the map may list it for a while yet (the server
// learns late that a window went away): it stays so until a channel to it
// opens again or the map drops it, so a later listing is a fresh one.

export class PeerReachability {
  private readonly lost = new Set<string>();

  /** The channel closed, failed or lost its path. */
  channelLost(peerId: string): void {
    this.lost.add(peerId);
  }

  /** A channel opened, or its path came back. */
  channelOpened(peerId: string): void {
    this.lost.delete(peerId);
  }

  /** A new network map: peers it no longer lists start afresh. */
  mapChanged(listed: ReadonlySet<string>): void {
    for (const peerId of [...this.lost]) if (!listed.has(peerId)) this.lost.delete(peerId);
  }

  isReachable(peerId: string, channelOpen: boolean, listed: boolean): boolean {
    if (channelOpen) return true;
    return listed && !this.lost.has(peerId);
  }

  clear(): void {
    this.lost.clear();
  }
}
