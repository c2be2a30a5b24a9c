import { describe, expect, it } from "vitest";
import { createLogger, LOG_LABELS, type LogLevel, type LogSink } from "./log";

type Channel = keyof LogSink;

function recorder() {
  const lines: { channel: Channel; args: unknown[] }[] = [];
  const sink: LogSink = {
    debug: (...args) => lines.push({ channel: "debug", args }),
    log: (...args) => lines.push({ channel: "log", args }),
    warn: (...args) => lines.push({ channel: "warn", args }),
    error: (...args) => lines.push({ channel: "error", args }),
  };
  return { lines, sink };
}

const LEVELS: LogLevel[] = ["debug", "info", "warn", "error"];

describe("log levels", () => {
  it.each([
    { stored: null, prints: ["debug", "info", "warn", "error"] },
    { stored: "debug", prints: ["debug", "info", "warn", "error"] },
    { stored: "info", prints: ["info", "warn", "error"] },
    { stored: "warn", prints: ["warn", "error"] },
    { stored: "error", prints: ["error"] },
    { stored: "verbose", prints: [] },
    { stored: "", prints: [] },
    { stored: "WARN", prints: [] },
  ])("threshold $stored prints $prints", ({ stored, prints }) => {
    const { lines, sink } = recorder();
    const log = createLogger(LOG_LABELS, sink, () => stored);
    for (const level of LEVELS) log.db[level]("x");
    const channels: Record<LogLevel, Channel> = { debug: "debug", info: "log", warn: "warn", error: "error" };
    expect(lines.map((line) => line.channel)).toEqual(prints.map((level) => channels[level as LogLevel]));
  });

  it("passes the label and the caller's arguments unchanged, as separate arguments", () => {
    const { lines, sink } = recorder();
    const log = createLogger(LOG_LABELS, sink, () => "warn");
    log.db.info("dropped");
    log.db.warn("text", 1);
    expect(lines).toEqual([{ channel: "warn", args: ["[db]", "text", 1] }]);
  });

  it.each(Object.entries(LOG_LABELS))("category %s prints [%s]", (key, label) => {
    const { lines, sink } = recorder();
    const log = createLogger(LOG_LABELS, sink, () => null);
    log[key as keyof typeof LOG_LABELS].error("e");
    expect(lines[0].args[0]).toBe(`[${label}]`);
  });

  it("prints the sync category as [cr-sync]", () => {
    const { lines, sink } = recorder();
    createLogger(LOG_LABELS, sink, () => null).sync.info("m");
    expect(lines[0].args).toEqual(["[cr-sync]", "m"]);
  });

  it("reads the threshold once, on the first call, and keeps it", () => {
    const { lines, sink } = recorder();
    let stored = "error";
    let reads = 0;
    const log = createLogger(LOG_LABELS, sink, () => {
      reads++;
      return stored;
    });
    expect(reads).toBe(0);
    log.app.info("hidden");
    stored = "debug";
    log.app.info("still hidden");
    log.auth.error("shown");
    expect(reads).toBe(1);
    expect(lines.map((line) => line.args[1])).toEqual(["shown"]);
  });

  it("falls back to debug when storage cannot be read, and never throws from a failing sink", () => {
    const shown: unknown[][] = [];
    const sink: LogSink = {
      debug: (...args) => shown.push(args),
      log: () => {
        throw new Error("console gone");
      },
      warn: () => {},
      error: () => {},
    };
    const log = createLogger(LOG_LABELS, sink, () => {
      throw new Error("storage blocked");
    });
    log.file.debug("d");
    expect(() => log.file.info("i")).not.toThrow();
    expect(shown).toEqual([["[file]", "d"]]);
  });
});
