// The interface's levelled logger: one category per area, each printing its
// label in square brackets ahead of the caller's own arguments.
// The threshold is read once, on the first call, from "corvalin:log-level";
// a change takes effect on the next load.

export type LogLevel = "debug" | "info" | "warn" | "error";

export const LOG_LEVEL_KEY = "corvalin:log-level";

const RANK: Record<LogLevel, number> = { debug: 0, info: 1, warn: 2, error: 3 };

// An unknown threshold text ranks above every level, so nothing prints.
const SILENT_RANK = Number.POSITIVE_INFINITY;

export interface LogCategory {
  debug(...args: unknown[]): void;
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

/** The console channels a category prints on; replaceable so tests can record. */
export interface LogSink {
  debug(...args: unknown[]): void;
  log(...args: unknown[]): void;
  warn(...args: unknown[]): void;
  error(...args: unknown[]): void;
}

/** Where the threshold text comes from; null when none is stored. */
export type ThresholdSource = () => string | null;

function storedThreshold(): string | null {
  return globalThis.localStorage?.getItem(LOG_LEVEL_KEY) ?? null;
}

export function thresholdRank(text: string | null): number {
  if (text === null) return RANK.debug;
  return Object.hasOwn(RANK, text) ? RANK[text as LogLevel] : SILENT_RANK;
}

export function createLogger<K extends string>(
  labels: Record<K, string>,
  sink: LogSink = console,
  readThreshold: ThresholdSource = storedThreshold,
): Record<K, LogCategory> {
  let threshold: number | undefined;
  const rank = (): number => {
    if (threshold === undefined) {
      let text: string | null;
      try {
        text = readThreshold();
      } catch {
        text = null;
      }
      threshold = thresholdRank(text);
    }
    return threshold;
  };

  const category = (label: string): LogCategory => {
    const tag = `[${label}]`;
    // The channel is looked up at each call, so a console replaced later
    // (devtools, a test's spy) still receives the line.
    const emit = (level: LogLevel, channel: keyof LogSink) =>
      (...args: unknown[]) => {
        if (RANK[level] < rank()) return;
        try {
          sink[channel](tag, ...args);
        } catch {
          // Logging must never take the caller down with it.
        }
      };
    return {
      debug: emit("debug", "debug"),
      info: emit("info", "log"),
      warn: emit("warn", "warn"),
      error: emit("error", "error"),
    };
  };

  const out = {} as Record<K, LogCategory>;
  for (const key of Object.keys(labels) as K[]) out[key] = category(labels[key]);
  return out;
}

export const LOG_LABELS = {
  crypto: "crypto",
  webrtc: "webrtc",
  sync: "cr-sync",
  tofu: "tofu",
  db: "db",
  file: "file",
  auth: "auth",
  discovery: "discovery",
  dev: "dev",
  app: "app",
} as const;

export type LogCategoryName = keyof typeof LOG_LABELS;

export const log: Record<LogCategoryName, LogCategory> = createLogger(LOG_LABELS);
