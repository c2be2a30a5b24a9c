// The user's outgoing contact requests that wait for an answer. The peer may
// not be reachable directly, so each request is handed to the discovery
// server again, at first after five seconds and then ever more rarely, until
// an answer over a data channel removes it. A peer that declined sends no
// answer the requester could see while no channel is open, so the repeats stop
// after a bounded number (ten over about a day) and the request then reads as
// unanswered. Memory only: after a reload a pending request is repeated over
// the next data channel instead.

import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";
import { peer8 } from "../../services/protocol/limits";

export const CONTACT_REQUEST_RETRY_MS = 5000;

const MINUTE = 60_000;
/**
 * The wait after each re-send before the next one; the first re-send comes
 * with the first tick. Ten re-sends over about fifteen hours.
 */
export const CONTACT_REQUEST_BACKOFF_MS: readonly number[] = [
  5_000, 15_000, MINUTE, 5 * MINUTE, 15 * MINUTE, 60 * MINUTE, 120 * MINUTE, 240 * MINUTE, 480 * MINUTE,
];
export const MAX_CONTACT_REQUEST_RESENDS = CONTACT_REQUEST_BACKOFF_MS.length + 1;

export interface PendingContactRequest {
  targetPeerId: string;
  /** The user's own display name, sent with the request. */
  displayName: string;
  /** Milliseconds, when queued. */
  startedAt: number;
  /** Re-sends made, from 0. */
  attempts: number;
  /** Milliseconds of the last re-send; 0 before the first. */
  lastAttempt: number;
  /** The last re-send went out and nothing came back: the request is no longer repeated. */
  exhausted: boolean;
}

/** The words every list uses for a queued request's state. */
export function contactRequestStateText(entry: Pick<PendingContactRequest, "attempts" | "exhausted"> | undefined): string {
  if (entry === undefined) return "requested";
  if (entry.exhausted) return "no answer";
  return `connecting... (${entry.attempts})`;
}

export type ContactRequestSender = (targetPeerId: string, displayName: string) => void;

export class ContactRequestQueue {
  // Entries are replaced, never changed in place, so a list handed out stays as it was.
  private readonly entries = new Map<string, PendingContactRequest>();
  private readonly notifier = createNotifier();
  private timer: ReturnType<typeof setInterval> | null = null;
  private sender: ContactRequestSender | null = null;

  enqueueContactRequest(targetPeerId: string, displayName: string): void {
    this.entries.set(targetPeerId, { targetPeerId, displayName, startedAt: Date.now(), attempts: 0, lastAttempt: 0, exhausted: false });
    this.notifier.notify();
    if (this.timer === null) {
      log.sync.info("starting contact request retry loop");
      this.timer = setInterval(() => this.tick(), CONTACT_REQUEST_RETRY_MS);
    }
    log.sync.info(`added contact request to retry queue: ${peer8(targetPeerId)}...`);
  }

  dequeueContactRequest(targetPeerId: string): void {
    if (this.entries.delete(targetPeerId)) {
      this.notifier.notify();
      log.sync.info(`removed contact request from retry queue: ${peer8(targetPeerId)}...`);
    }
    if (this.entries.size === 0 && this.timer !== null) {
      this.stopTimer();
      log.sync.info("stopped contact request retry loop");
    }
  }

  hasPendingContactRequest(targetPeerId: string): boolean {
    return this.entries.has(targetPeerId);
  }

  getPendingContactRequests(): PendingContactRequest[] {
    return [...this.entries.values()];
  }

  subscribeContactRequests = (callback: () => void): (() => void) => this.notifier.subscribe(callback);

  getContactRequestsVersion = (): number => this.notifier.getVersion();

  setContactRequestSender(sender: ContactRequestSender | null): void {
    this.sender = sender;
  }

  clearContactRequestQueue(): void {
    this.stopTimer();
    this.entries.clear();
    this.notifier.notify();
    log.sync.info("contact request manager cleaned up");
  }

  private tick(): void {
    const now = Date.now();
    for (const entry of [...this.entries.values()]) {
      // An answer handled by an earlier callback of this tick removed it.
      if (this.entries.get(entry.targetPeerId) !== entry || entry.exhausted) continue;
      if (entry.attempts > 0 && now - entry.lastAttempt < CONTACT_REQUEST_BACKOFF_MS[entry.attempts - 1]) continue;
      const attempts = entry.attempts + 1;
      const exhausted = attempts >= MAX_CONTACT_REQUEST_RESENDS;
      this.entries.set(entry.targetPeerId, { ...entry, attempts, lastAttempt: now, exhausted });
      if (exhausted) log.sync.info(`contact request to ${peer8(entry.targetPeerId)}... got no answer after ${attempts} re-sends — no longer repeated`);
      try {
        this.sender?.(entry.targetPeerId, entry.displayName);
      } catch (err) {
        log.sync.error("Contact request retry callback failed:", err);
      }
      this.notifier.notify();
    }
    if (this.entries.size === 0 && this.timer !== null) {
      this.stopTimer();
      log.sync.info("stopped empty retry loop");
    } else if (this.timer !== null && [...this.entries.values()].every((e) => e.exhausted)) {
      this.stopTimer();
      log.sync.info("stopped contact request retry loop: no request left to repeat");
    }
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }
}

/** The page's one queue. */
export const contactRequestQueue = new ContactRequestQueue();
