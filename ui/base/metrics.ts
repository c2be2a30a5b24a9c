// Persisted counters of what happened on this device. Nothing displays them;
// they are kept for diagnosis. Storage failures never reach the counting code.

export const METRICS_KEY = "corvalin:metrics";
export const METRICS_FLUSH_INTERVAL_MS = 300_000;

export type MetricName =
  | "messages.received"
  | "messages.duplicate"
  | "messages.persist_failed"
  | "messages.sent"
  | "webrtc.rejected"
  | "webrtc.rate_limited"
  | "sync.dropped"
  | "crypto.key_exchanges"
  | "crypto.key_exchange_rejected"
  | "crypto.key_warnings"
  | "crypto.key_rotations";

/** Takes only [text, number] pairs; anything unreadable gives no counters. */
export function parseMetrics(stored: string | null): Map<string, number> {
  const counters = new Map<string, number>();
  if (stored === null) return counters;
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return counters;
  }
  if (!Array.isArray(parsed)) return counters;
  for (const pair of parsed) {
    if (Array.isArray(pair) && typeof pair[0] === "string" && typeof pair[1] === "number") {
      counters.set(pair[0], pair[1]);
    }
  }
  return counters;
}

function readStored(): string | null {
  try {
    return globalThis.localStorage?.getItem(METRICS_KEY) ?? null;
  } catch {
    return null;
  }
}

const counters: Map<string, number> = parseMetrics(readStored());

export function incrementMetric(name: MetricName, step = 1): void {
  counters.set(name, (counters.get(name) ?? 0) + step);
}

export function getMetric(name: MetricName): number {
  return counters.get(name) ?? 0;
}

export function flushMetrics(): void {
  try {
    globalThis.localStorage?.setItem(METRICS_KEY, JSON.stringify([...counters]));
  } catch {
    // A full or blocked storage loses this flush only.
  }
}

if (typeof window !== "undefined") {
  setInterval(flushMetrics, METRICS_FLUSH_INTERVAL_MS);
  window.addEventListener("beforeunload", flushMetrics);
}

export const Metrics = { incrementMetric, getMetric, flushMetrics };
