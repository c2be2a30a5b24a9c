// The settings pane's rules as plain data: the form checks with their exact
// texts, the labels that follow a state, and the rotation sequence with its
// steps passed in, so each can be checked without drawing anything.

import type { AudioDeviceInfo } from "../../services/calls/audioDevices";
import type { CrashReportPayload } from "../../base/records";
import { errorText } from "../../base/shell";

export const MAX_DISPLAY_NAME = 50;
export const MIN_NEW_PASSWORD = 8;
export const SAVED_MARK_MS = 2000;
export const RELOAD_AFTER_ROTATION_MS = 200;

export const CRASH_REPORTING_TEXT = "Crash reports are stored on this device only. Nothing is sent.";

/** The trimmed name to save, or the text that refuses it. */
export function checkDisplayName(text: string): { ok: true; name: string } | { ok: false; error: string } {
  const name = text.trim();
  if (name === "") return { ok: false, error: "Name cannot be empty" };
  if (name.length > MAX_DISPLAY_NAME) return { ok: false, error: `Name must be ${MAX_DISPLAY_NAME} characters or fewer` };
  return { ok: true, name };
}

export interface RotationForm {
  currentPassword: string;
  newUsername: string;
  newPassword: string;
  confirmPassword: string;
}

/** The first failing check, in the order the form lists them; null when it may be sent. Passwords are not trimmed. */
export function rotationProblem(form: RotationForm): string | null {
  if (form.currentPassword === "") return "Current password is required";
  if (form.newUsername.trim() === "") return "New username is required";
  if (form.newPassword.length < MIN_NEW_PASSWORD) return `New password must be at least ${MIN_NEW_PASSWORD} characters`;
  if (form.newPassword !== form.confirmPassword) return "Passwords do not match";
  return null;
}

export function themeButtonLabel(theme: string): string {
  return theme === "dark" ? "Switch to light" : "Switch to dark";
}

export interface ServerLine {
  url: string;
  preferred: boolean;
}

export function serverLines(urls: readonly string[], preferred: string | null): ServerLine[] {
  return urls.map((url) => ({ url, preferred: url === preferred }));
}

export function deviceLabel(device: Pick<AudioDeviceInfo, "deviceId" | "label">, kind: "Microphone" | "Speaker"): string {
  return device.label !== "" ? device.label : `${kind} (${device.deviceId.slice(0, 8)})`;
}

/** Newest first; the list given is left as it is. */
export function crashReportsNewestFirst(reports: readonly CrashReportPayload[]): CrashReportPayload[] {
  return [...reports].sort((a, b) => b.timestamp - a.timestamp);
}

export function crashToggleLabel(open: boolean, count: number): string {
  return `${open ? "Hide" : "View"} crash reports (${count})`;
}

export interface RotationResultLike {
  old_public_key: string;
  new_public_key: string;
  signature: string;
}

export interface RotationSteps {
  rotate(currentPassword: string, newUsername: string, newPassword: string): Promise<RotationResultLike>;
  /** Sends the notices; resolves once they have left (bounded by the caller). */
  broadcast(oldKey: string, newKey: string, signature: string): Promise<void> | void;
  /** The user's own groups and the own-id list learn of the new id. */
  adoptNewId(oldKey: string, newKey: string): Promise<void>;
  reload(afterMs: number): void;
}

/**
 * Rotates after the checks: nothing is sent when one fails. Returns the
 * error line to show, or null once the reload is on its way.
 */
export async function runRotation(form: RotationForm, steps: RotationSteps): Promise<string | null> {
  const problem = rotationProblem(form);
  if (problem) return problem;
  let result: RotationResultLike;
  try {
    result = await steps.rotate(form.currentPassword, form.newUsername.trim(), form.newPassword);
  } catch (err) {
    return errorText(err);
  }
  // The back end already holds the new identity: what follows must not stop the reload.
  try {
    await steps.broadcast(result.old_public_key, result.new_public_key, result.signature);
  } catch {
    // The peers then learn of the rotation from the new identity's key exchange.
  }
  try {
    await steps.adoptNewId(result.old_public_key, result.new_public_key);
  } catch {
    // Logged by the stores.
  }
  steps.reload(RELOAD_AFTER_ROTATION_MS);
  return null;
}
