// Waiting for data channels to hand their buffered bytes to the network,
// for the moments when the page is about to go away (the reload after an
// identity rotation) and what was just sent must not be cut off.

export const KEY_ROTATION_DRAIN_MS = 2000;
const POLL_MS = 50;

export interface DrainClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

const realClock: DrainClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/**
 * Resolves true once `buffered()` reads 0, false when `limitMs` passed
 * first. Polled: a channel's low-buffer event fires only below a threshold
 * set per channel, and the channels here are shared with other senders.
 */
export async function drainChannels(buffered: () => number, limitMs: number, clock: DrainClock = realClock): Promise<boolean> {
  const end = clock.now() + limitMs;
  for (;;) {
    if (buffered() <= 0) return true;
    const left = end - clock.now();
    if (left <= 0) return false;
    await clock.sleep(Math.min(POLL_MS, left));
  }
}
