// Crash reports of the interface: kept in memory for the settings view and in
// the local database. Nothing is ever sent anywhere; the enabled flag only
// records the user's choice. Memory changes and subscribers hear of it first,
// the back end is awaited afterwards.

import {
  dbAddCrashReport,
  dbClearCrashReports,
  dbGetCrashReportingEnabled,
  dbGetCrashReports,
  dbSetCrashReportingEnabled,
} from "./commands";
import { log } from "./log";
import { createNotifier } from "./notifier";
import { currentOs } from "./platform";
import type { CrashReportPayload } from "./records";
import { APP_VERSION } from "./version";

export const MAX_CRASH_TEXT = 4096;

export type CrashSource = "window-error" | "unhandled-rejection" | "error-boundary";

export function cutCrashText(text: string): string {
  return text.length > MAX_CRASH_TEXT ? text.slice(0, MAX_CRASH_TEXT) : text;
}

export function crashReportId(nowMs: number, random: number): string {
  return `crash-${nowMs.toString(16)}-${random.toString(36).slice(2, 8)}`;
}

export function buildCrashReport(
  error: string,
  stack: string,
  source: CrashSource,
  nowMs: number = Date.now(),
  random: number = Math.random(),
  os: string = currentOs(),
): CrashReportPayload {
  return {
    id: crashReportId(nowMs, random),
    timestamp: Math.floor(nowMs / 1000),
    error: cutCrashText(error),
    stack: cutCrashText(stack),
    appVersion: APP_VERSION,
    os,
    source,
  };
}

interface WindowErrorLike {
  error?: unknown;
  message?: string;
  filename?: string;
  lineno?: number;
  colno?: number;
}

/** What a window "error" event says: the error object first, the event second. */
export function describeWindowError(event: WindowErrorLike): { error: string; stack: string } {
  const err = event.error as { message?: unknown; stack?: unknown } | null | undefined;
  const fromObject = err && typeof err.message === "string" && err.message ? err.message : "";
  const error = fromObject || event.message || "unknown error";
  const stack =
    err && typeof err.stack === "string" && err.stack
      ? err.stack
      : [event.filename ?? "", event.lineno ?? 0, event.colno ?? 0].join(":");
  return { error, stack };
}

/** What an "unhandledrejection" event says about its reason. */
export function describeRejection(reason: unknown): { error: string; stack: string } {
  if (reason instanceof Error) return { error: reason.message, stack: reason.stack ?? "" };
  if (reason === undefined || reason === null) return { error: "unknown rejection", stack: "" };
  return { error: String(reason), stack: "" };
}

const notifier = createNotifier();
let reports: CrashReportPayload[] = [];
let enabled = false;
let hooksInstalled = false;

export async function recordCrashReport(error: string, stack: string, source: CrashSource): Promise<void> {
  const report = buildCrashReport(error, stack, source);
  reports = [report, ...reports];
  notifier.notify();
  try {
    await dbAddCrashReport(report);
  } catch (err) {
    log.db.error("failed to persist crash report:", err);
  }
}

export async function loadCrashReports(): Promise<void> {
  try {
    reports = await dbGetCrashReports();
    notifier.notify();
  } catch (err) {
    log.db.error("failed to load crash reports:", err);
  }
}

export async function clearCrashReports(): Promise<void> {
  reports = [];
  notifier.notify();
  try {
    await dbClearCrashReports();
  } catch (err) {
    log.db.error("failed to clear crash reports:", err);
  }
}

export async function loadCrashReportingEnabled(): Promise<void> {
  try {
    enabled = await dbGetCrashReportingEnabled();
    notifier.notify();
  } catch (err) {
    log.db.error("failed to load crash reporting enabled:", err);
  }
}

export async function setCrashReportingEnabled(flag: boolean): Promise<void> {
  enabled = flag;
  notifier.notify();
  try {
    await dbSetCrashReportingEnabled(flag);
  } catch (err) {
    log.db.error("failed to set crash reporting enabled:", err);
  }
}

export const getCrashReports = (): readonly CrashReportPayload[] => reports;
export const isCrashReportingEnabled = (): boolean => enabled;

export const CrashReportStore = {
  recordCrashReport,
  loadCrashReports,
  clearCrashReports,
  loadCrashReportingEnabled,
  setCrashReportingEnabled,
  getCrashReports,
  isCrashReportingEnabled,
  subscribe: notifier.subscribe,
  getVersion: notifier.getVersion,
};

/** Hooks the window's error and rejection events into the store, once per page. */
export function installCrashHooks(target: Pick<Window, "addEventListener"> | undefined = globalThis.window): void {
  if (hooksInstalled || !target) return;
  hooksInstalled = true;
  target.addEventListener("error", (event: ErrorEvent) => {
    const { error, stack } = describeWindowError(event);
    void recordCrashReport(error, stack, "window-error");
  });
  target.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    const { error, stack } = describeRejection(event.reason);
    void recordCrashReport(error, stack, "unhandled-rejection");
  });
}
