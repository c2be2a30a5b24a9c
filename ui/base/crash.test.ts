import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { buildCrashReport, crashReportId, cutCrashText, describeRejection, describeWindowError } from "./crash";
import type { CrashReportPayload } from "./records";

describe("crash texts", () => {
  it.each([
    [0, 0],
    [4095, 4095],
    [4096, 4096],
    [4097, 4096],
    [5000, 4096],
  ])("a text of %i characters is kept as %i", (length, kept) => {
    const text = Array.from({ length }, (_, i) => String.fromCharCode(97 + (i % 26))).join("");
    const cut = cutCrashText(text);
    expect(cut.length).toBe(kept);
    expect(text.startsWith(cut)).toBe(true);
  });

  it("builds the record with both texts cut, seconds and the version", () => {
    const report = buildCrashReport("x".repeat(5000), "s".repeat(4200), "window-error", 1_700_000_123_999, 0.5, "linux");
    expect(report).toEqual({
      id: "crash-18bcfe74c5f-i",
      timestamp: 1_700_000_123,
      error: "x".repeat(4096),
      stack: "s".repeat(4096),
      appVersion: "0.5.0",
      os: "linux",
      source: "window-error",
    });
  });

  it.each([
    [0, 0.123456789, "crash-0-4fzzzx"],
    [255, 0.5, "crash-ff-i"],
    [1_734_336_000_000, 0.75, "crash-193ce7b3000-r"],
  ])("id at %i ms with random %f is %s (six base-36 digits at most)", (now, random, id) => {
    expect(crashReportId(now, random)).toBe(id);
  });
});

describe("window errors and rejections", () => {
  it.each([
    {
      name: "an error object gives its message and stack",
      event: { error: Object.assign(new Error("boom"), { stack: "at f (a.js:1:2)" }), message: "Uncaught Error: boom" },
      expected: { error: "boom", stack: "at f (a.js:1:2)" },
    },
    {
      name: "no error object gives the event's message and its place",
      event: { error: null, message: "Script error.", filename: "app.js", lineno: 10, colno: 4 },
      expected: { error: "Script error.", stack: "app.js:10:4" },
    },
    {
      name: "nothing at all gives unknown error",
      event: {},
      expected: { error: "unknown error", stack: ":0:0" },
    },
  ])("$name", ({ event, expected }) => {
    expect(describeWindowError(event)).toEqual(expected);
  });

  it.each([
    { reason: undefined, expected: { error: "unknown rejection", stack: "" } },
    { reason: null, expected: { error: "unknown rejection", stack: "" } },
    { reason: "No identity loaded", expected: { error: "No identity loaded", stack: "" } },
    { reason: 42, expected: { error: "42", stack: "" } },
    { reason: Object.assign(new Error("bad"), { stack: undefined }), expected: { error: "bad", stack: "" } },
  ])("rejection $reason", ({ reason, expected }) => {
    expect(describeRejection(reason)).toEqual(expected);
  });
});

describe("crash report store", () => {
  type Call = { command: string; args: object | undefined };
  let calls: Call[];
  let answers: Record<string, (args: object | undefined) => unknown>;
  let errors: unknown[][];

  // Each test gets a fresh module-wide store over a recording bridge.
  async function freshStore() {
    vi.resetModules();
    const shell = await import("./shell");
    shell.setTransportForTests(async (command, args) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw new Error(`unexpected ${command}`);
      return answer(args);
    });
    return import("./crash");
  }

  beforeEach(() => {
    calls = [];
    answers = {};
    errors = [];
    vi.spyOn(console, "error").mockImplementation((...args: unknown[]) => {
      errors.push(args);
    });
  });

  afterEach(() => {
    vi.restoreAllMocks();
  });

  it("lists a new report first and notifies before the back end answers", async () => {
    const store = await freshStore();
    let release!: () => void;
    answers.db_add_crash_report = () => new Promise<null>((resolve) => (release = () => resolve(null)));
    const seen: number[] = [];
    store.CrashReportStore.subscribe(() => seen.push(store.getCrashReports().length));

    const first = store.recordCrashReport("first", "", "window-error");
    expect(seen).toEqual([1]);
    release();
    await first;
    answers.db_add_crash_report = () => null;
    await store.recordCrashReport("second", "", "unhandled-rejection");
    expect(store.getCrashReports().map((r) => r.error)).toEqual(["second", "first"]);
    expect(calls.map((c) => c.command)).toEqual(["db_add_crash_report", "db_add_crash_report"]);
    expect((calls[0].args as { report: CrashReportPayload }).report.error).toBe("first");
  });

  it("keeps a report whose write failed and logs the failure", async () => {
    const store = await freshStore();
    answers.db_add_crash_report = () => {
      throw new Error("insert crash report failed: disk full");
    };
    await store.recordCrashReport("kept", "stack", "error-boundary");
    expect(store.getCrashReports().map((r) => r.error)).toEqual(["kept"]);
    expect(errors[0].slice(0, 2)).toEqual(["[db]", "failed to persist crash report:"]);
  });

  it("replaces the list on load, and keeps it when the load fails", async () => {
    const store = await freshStore();
    const row = buildCrashReport("from db", "", "window-error", 1000, 0.5, "linux");
    answers.db_get_crash_reports = () => [row];
    await store.loadCrashReports();
    expect(store.getCrashReports()).toEqual([row]);

    answers.db_get_crash_reports = () => {
      throw new Error("query failed: locked");
    };
    await store.loadCrashReports();
    expect(store.getCrashReports()).toEqual([row]);
    expect(errors[0].slice(0, 2)).toEqual(["[db]", "failed to load crash reports:"]);
  });

  it("empties the list first on clear, and keeps it empty when the back end fails", async () => {
    const store = await freshStore();
    answers.db_add_crash_report = () => null;
    await store.recordCrashReport("old", "", "window-error");
    answers.db_clear_crash_reports = () => {
      throw new Error("clear crash reports failed: busy");
    };
    const cleared = store.clearCrashReports();
    expect(store.getCrashReports()).toEqual([]);
    await cleared;
    expect(store.getCrashReports()).toEqual([]);
    expect(errors[0].slice(0, 2)).toEqual(["[db]", "failed to clear crash reports:"]);
  });

  it("keeps the chosen flag when storing it fails, and loads the stored one", async () => {
    const store = await freshStore();
    expect(store.isCrashReportingEnabled()).toBe(false);
    answers.db_set_crash_reporting_enabled = () => {
      throw new Error("set crash reporting enabled failed: busy");
    };
    await store.setCrashReportingEnabled(true);
    expect(store.isCrashReportingEnabled()).toBe(true);
    expect(calls.at(-1)).toEqual({ command: "db_set_crash_reporting_enabled", args: { enabled: true } });

    answers.db_get_crash_reporting_enabled = () => false;
    await store.loadCrashReportingEnabled();
    expect(store.isCrashReportingEnabled()).toBe(false);
  });

  it("installs the window hooks once and records both kinds of event", async () => {
    const store = await freshStore();
    answers.db_add_crash_report = () => null;
    const handlers = new Map<string, ((event: unknown) => void)[]>();
    const target = {
      addEventListener: (type: string, handler: (event: unknown) => void) => {
        handlers.set(type, [...(handlers.get(type) ?? []), handler]);
      },
    } as unknown as Window;
    store.installCrashHooks(target);
    store.installCrashHooks(target);
    expect([...handlers].map(([type, list]) => [type, list.length])).toEqual([
      ["error", 1],
      ["unhandledrejection", 1],
    ]);

    handlers.get("error")![0]({ message: "Script error.", filename: "x.js", lineno: 3, colno: 7 });
    handlers.get("unhandledrejection")![0]({ reason: undefined });
    const [rejection, windowError] = store.getCrashReports();
    expect([windowError.error, windowError.stack, windowError.source]).toEqual(["Script error.", "x.js:3:7", "window-error"]);
    expect([rejection.error, rejection.stack, rejection.source]).toEqual(["unknown rejection", "", "unhandled-rejection"]);
  });
});
