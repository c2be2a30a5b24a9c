// Reconnection bookkeeping per peer: exponential back-off with jitter.
// An entry outlives its fired timer, so a peer counts as retrying until its
// channel opens again (`reset`) or the caller gives up (`cancel`), and the
// next retry continues from the kept attempt count.

import { log } from "../../base/log";
import { peer8 } from "../protocol/limits";

export const DEFAULT_RETRY_BASE_MS = 1000;
export const DEFAULT_RETRY_MAX_MS = 30_000;
/** Plus or minus this share of the capped delay, uniformly. */
export const RETRY_JITTER = 0.25;

export interface RetryEntry {
  /** Retries scheduled so far. */
  attempt: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export interface RetryLog {
  info(...args: unknown[]): void;
  warn(...args: unknown[]): void;
}

export interface RetryBackoffOptions {
  baseDelayMs?: number;
  maxDelayMs?: number;
  maxRetries?: number;
}

const SILENT: RetryLog = { info() {}, warn() {} };

export class RetryBackoff {
  readonly peers = new Map<string, RetryEntry>();
  readonly baseDelayMs: number;
  readonly maxDelayMs: number;
  readonly maxRetries: number;
  private readonly log: RetryLog;

  constructor(options: RetryBackoffOptions = {}, logger?: RetryLog) {
    this.baseDelayMs = options.baseDelayMs ?? DEFAULT_RETRY_BASE_MS;
    this.maxDelayMs = options.maxDelayMs ?? DEFAULT_RETRY_MAX_MS;
    this.maxRetries = options.maxRetries ?? Number.POSITIVE_INFINITY;
    this.log = logger ?? SILENT;
  }

  getDelay(attempt: number): number {
    const d = Math.min(this.baseDelayMs * 2 ** attempt, this.maxDelayMs);
    return Math.max(0, Math.round(d + d * RETRY_JITTER * (2 * Math.random() - 1)));
  }

  /** False when the limit is reached; the entry is then forgotten. */
  scheduleRetry(peerId: string, callback: () => void): boolean {
    const entry = this.peers.get(peerId) ?? { attempt: 0, timer: null };
    if (entry.attempt >= this.maxRetries) {
      this.log.warn(`retry exhausted for ${peer8(peerId)}... (${this.maxRetries} attempts)`);
      this.forget(peerId);
      return false;
    }
    if (entry.timer !== null) clearTimeout(entry.timer);
    const delay = this.getDelay(entry.attempt);
    this.log.info(`scheduling retry #${entry.attempt + 1} for ${peer8(peerId)}... in ${delay}ms`);
    entry.timer = setTimeout(() => {
      entry.timer = null;
      callback();
    }, delay);
    entry.attempt += 1;
    this.peers.set(peerId, entry);
    return true;
  }

  reset(peerId: string): void {
    this.forget(peerId);
  }

  cancel(peerId: string): void {
    this.forget(peerId);
  }

  cancelAll(): void {
    for (const entry of this.peers.values()) if (entry.timer !== null) clearTimeout(entry.timer);
    this.peers.clear();
  }

  hasPending(peerId: string): boolean {
    return (this.peers.get(peerId)?.timer ?? null) !== null;
  }

  isRetrying(peerId: string): boolean {
    return this.peers.has(peerId);
  }

  getAttemptCount(peerId: string): number {
    return this.peers.get(peerId)?.attempt ?? 0;
  }

  getRetryingPeerIds(): Set<string> {
    return new Set(this.peers.keys());
  }

  private forget(peerId: string): void {
    const entry = this.peers.get(peerId);
    if (entry?.timer != null) clearTimeout(entry.timer);
    this.peers.delete(peerId);
  }
}

export interface RetrySchedulerOptions {
  initialDelayMs?: number;
  maxDelayMs?: number;
  maxRetries?: number;
}

/** The back-off with the connection manager's logging and asynchronous callbacks. */
export class RetryScheduler {
  readonly core: RetryBackoff;

  constructor(options: RetrySchedulerOptions = {}) {
    this.core = new RetryBackoff(
      { baseDelayMs: options.initialDelayMs, maxDelayMs: options.maxDelayMs, maxRetries: options.maxRetries },
      log.webrtc,
    );
  }

  scheduleRetry(peerId: string, callback: () => unknown): void {
    const scheduled = this.core.scheduleRetry(peerId, () => {
      const fail = (err: unknown) => log.webrtc.error(`retry callback failed for ${peer8(peerId)}...:`, err);
      try {
        const result = callback();
        if (result instanceof Promise) result.catch(fail);
      } catch (err) {
        fail(err);
      }
    });
    if (!scheduled) log.webrtc.warn(`retry exhausted for ${peer8(peerId)}...`);
  }

  reset(peerId?: string): void {
    if (peerId) this.core.reset(peerId);
  }

  cancel(peerId: string): void {
    this.core.cancel(peerId);
  }

  cancelAll(): void {
    this.core.cancelAll();
  }

  isRetrying(peerId: string): boolean {
    return this.core.isRetrying(peerId);
  }

  getRetryingPeerIds(): Set<string> {
    return this.core.getRetryingPeerIds();
  }

  getDelay(attempt: number): number {
    return this.core.getDelay(attempt);
  }

  hasPending(peerId: string): boolean {
    return this.core.hasPending(peerId);
  }

  getAttemptCount(peerId: string): number {
    return this.core.getAttemptCount(peerId);
  }

  schedule<T>(task: () => T): T {
    return task();
  }
}
