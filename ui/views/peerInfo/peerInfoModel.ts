// What the peer-info dialog shows, as plain data: the presence line, the
// contact section by contact state, and the known-key dates; plus a copy
// that says whether it worked, so a copied mark is never shown for a copy
// that did not happen.

import type { Status } from "../../base/StatusDot";
import type { ContactRecord } from "../../base/records";

export interface PresenceView {
  word: string;
  dot: Status;
  /** The theme token class of the word. */
  tone: "text-status-success" | "text-status-warning" | "text-text-subtle";
}

/** `presence` when given, else whether a channel is open. */
export function presenceView(presence: string | undefined, isConnected: boolean): PresenceView {
  const word = presence ?? (isConnected ? "online" : "offline");
  if (word === "online") return { word, dot: "success", tone: "text-status-success" };
  if (word === "away") return { word, dot: "warning", tone: "text-status-warning" };
  return { word, dot: "neutral", tone: "text-text-subtle" };
}

export type ContactSection =
  | { kind: "add" }
  | { kind: "requested" }
  | { kind: "respond" }
  | { kind: "contact" };

export function contactSection(contact: Pick<ContactRecord, "status" | "direction"> | undefined): ContactSection {
  if (!contact) return { kind: "add" };
  if (contact.status === "accepted") return { kind: "contact" };
  if (contact.status === "pending" && contact.direction === "incoming") return { kind: "respond" };
  if (contact.status === "pending") return { kind: "requested" };
  // A status this interface does not know offers nothing rather than a wrong action.
  return { kind: "contact" };
}

/** Seconds since the epoch as the locale's date of that second. */
export function knownKeyDate(seconds: number, locale?: string): string {
  return new Date(seconds * 1000).toLocaleDateString(locale);
}

export interface ClipboardLike {
  writeText(text: string): Promise<void>;
}

/** True only when the text reached the clipboard. */
export async function copyReported(text: string, clipboard: ClipboardLike | undefined = globalThis.navigator?.clipboard): Promise<boolean> {
  if (!clipboard) return false;
  try {
    await clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
