// Remembers operation keys (formed by the callers from the kind of operation,
// the sender, the message id and the content) for five minutes, so a repeated
// reaction, edit or deletion is dropped. Pruned only past its threshold.

import { REPLAY_PRUNE_THRESHOLD, REPLAY_WINDOW_MS } from "./limits";

const seen = new Map<string, number>();

/** True when the key was recorded less than five minutes ago; otherwise records it now. */
export function isReplay(key: string): boolean {
  const now = Date.now();
  const at = seen.get(key);
  if (at !== undefined && now - at < REPLAY_WINDOW_MS) return true;

  seen.set(key, now);
  if (seen.size > REPLAY_PRUNE_THRESHOLD) {
    for (const [k, t] of seen) {
      if (now - t > REPLAY_WINDOW_MS) seen.delete(k);
    }
  }
  return false;
}

export function replayKeyCount(): number {
  return seen.size;
}

export function clearReplaysForTests(): void {
  seen.clear();
}
