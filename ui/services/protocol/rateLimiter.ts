// Per-peer rate limits in fixed one-second windows. A window opens with the
// first message after the previous one expired; a refused message does not
// extend it. The table lives as long as the interface and is pruned in one
// pass only when it grows past its threshold.

import { incrementMetric } from "../../base/metrics";
import { RATE_LIMITS, RATE_PRUNE_THRESHOLD, RATE_WINDOW_MS, RATE_WINDOW_STALE_MS } from "./limits";

export interface RateWindow {
  windowStart: number;
  count: number;
}

const windows = new Map<string, RateWindow>();

/** True when the message may be processed; a refusal is counted in "webrtc.rate_limited". */
export function checkRateLimit(peerId: string, key: string): boolean {
  const max = Object.hasOwn(RATE_LIMITS, key) ? RATE_LIMITS[key] : undefined;
  if (max === undefined) return true;

  const now = Date.now();
  const tableKey = `${peerId}:${key}`;
  const window = windows.get(tableKey);
  if (!window || now - window.windowStart >= RATE_WINDOW_MS) {
    windows.set(tableKey, { windowStart: now, count: 1 });
    if (windows.size > RATE_PRUNE_THRESHOLD) {
      for (const [k, w] of windows) {
        if (now - w.windowStart > RATE_WINDOW_STALE_MS) windows.delete(k);
      }
    }
    return true;
  }
  if (window.count >= max) {
    incrementMetric("webrtc.rate_limited");
    return false;
  }
  window.count += 1;
  return true;
}

export function rateWindowCount(): number {
  return windows.size;
}

export function clearRateLimitsForTests(): void {
  windows.clear();
}
