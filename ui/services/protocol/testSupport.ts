// Test helpers shared by the peer and protocol tests: silence and record the
// logger, and read counters as differences.

import { vi } from "vitest";
import { log } from "../../base/log";
import type { LogCategoryName } from "../../base/log";
import { getMetric } from "../../base/metrics";
import type { MetricName } from "../../base/metrics";

export interface LogLine {
  category: LogCategoryName;
  level: "debug" | "info" | "warn" | "error";
  args: unknown[];
}

export interface LogCapture {
  lines: LogLine[];
  /** Lines whose first argument is the text (or starts with it). */
  find(level: LogLine["level"], text: string): LogLine[];
  texts(level?: LogLine["level"]): string[];
}

export function captureLogs(): LogCapture {
  const lines: LogLine[] = [];
  for (const category of Object.keys(log) as LogCategoryName[]) {
    for (const level of ["debug", "info", "warn", "error"] as const) {
      vi.spyOn(log[category], level).mockImplementation((...args: unknown[]) => {
        lines.push({ category, level, args });
      });
    }
  }
  return {
    lines,
    find: (level, text) =>
      lines.filter((l) => l.level === level && typeof l.args[0] === "string" && l.args[0].startsWith(text)),
    texts: (level) => lines.filter((l) => !level || l.level === level).map((l) => String(l.args[0])),
  };
}

/** Reads counters now; `delta` later gives how much each rose since. */
export function metricsSnapshot(...names: MetricName[]): { delta(name: MetricName): number } {
  const start = new Map(names.map((n) => [n, getMetric(n)]));
  return {
    delta: (name) => getMetric(name) - (start.get(name) ?? 0),
  };
}
