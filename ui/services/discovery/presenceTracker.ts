// Presence: the local status (online, or away after five minutes without
// input) and the statuses remote peers report, with their bot flag. One
// instance per interface; the state lives as long as the page.

import { log } from "../../base/log";
import { createNotifier } from "../../base/notifier";
import type { LocalPresence, PresenceStatus } from "./types";

export const AWAY_AFTER_MS = 300000;
export const PRESENCE_CHECK_INTERVAL_MS = 30000;
export const MAX_REMOTE_PRESENCE = 500;

const INPUT_EVENTS = ["mousemove", "mousedown", "keydown", "touchstart", "scroll"] as const;

let lastActivity = Date.now();
let localStatus: LocalPresence = "online";
let idleTimer: ReturnType<typeof setInterval> | null = null;
let installed = false;
/** Insertion order matters: the earliest inserted peer is evicted first. */
const remoteStatus = new Map<string, LocalPresence>();
/** Kept as received; only the value true marks a bot. */
const botFlags = new Map<string, unknown>();
const localNotifier = createNotifier();
const remoteNotifier = createNotifier();

/** The input listeners need only these two methods of the window. */
export interface ActivityTarget {
  addEventListener(type: string, listener: () => void, options?: { passive?: boolean }): void;
  removeEventListener(type: string, listener: () => void): void;
}

export function markActivity(): void {
  lastActivity = Date.now();
  if (localStatus !== "online") {
    localStatus = "online";
    localNotifier.notify();
  }
}

export function checkIdle(): void {
  if (Date.now() - lastActivity >= AWAY_AFTER_MS && localStatus === "online") {
    localStatus = "away";
    localNotifier.notify();
    log.webrtc.info("presence: local status → away");
  }
}

/**
 * Installs the input listeners and the idle check once per interface and
 * returns their disposer; a call while installed gets a disposer that does
 * nothing.
 */
export function startActivityTracking(
  target: ActivityTarget | undefined = globalThis.window as ActivityTarget | undefined,
): () => void {
  if (installed) return () => {};
  installed = true;
  const onInput = () => markActivity();
  for (const type of INPUT_EVENTS) target?.addEventListener(type, onInput, { passive: true });
  target?.addEventListener("focus", onInput);
  const timer = setInterval(checkIdle, PRESENCE_CHECK_INTERVAL_MS);
  idleTimer = timer;
  let disposed = false;
  return () => {
    if (disposed) return;
    disposed = true;
    for (const type of INPUT_EVENTS) target?.removeEventListener(type, onInput);
    target?.removeEventListener("focus", onInput);
    clearInterval(timer);
    if (idleTimer === timer) idleTimer = null;
    installed = false;
  };
}

export function getLocalPresence(): LocalPresence {
  return localStatus;
}

/** Calls back with the new status on every change; returns the unsubscribe. */
export function subscribeLocalPresence(callback: (status: LocalPresence) => void): () => void {
  return localNotifier.subscribe(() => callback(localStatus));
}

export function getLocalPresenceVersion(): number {
  return localNotifier.getVersion();
}

export function setRemotePresence(peerId: string, status: LocalPresence, isBot?: unknown): void {
  if (isBot !== undefined) botFlags.set(peerId, isBot);
  if (remoteStatus.get(peerId) === status) return;
  remoteStatus.set(peerId, status);
  if (remoteStatus.size > MAX_REMOTE_PRESENCE) {
    const earliest = remoteStatus.keys().next().value as string;
    remoteStatus.delete(earliest);
  }
  remoteNotifier.notify();
}

/** The bot flag stays: it describes the peer, not its channel. */
export function removeRemotePresence(peerId: string): void {
  if (remoteStatus.delete(peerId)) remoteNotifier.notify();
}

export function lookupPresence(peerId: string, reachable: boolean): PresenceStatus {
  if (!reachable) return "offline";
  return remoteStatus.get(peerId) ?? "online";
}

export function isBotPeer(peerId: string): boolean {
  return botFlags.get(peerId) === true;
}

export function subscribeRemotePresence(callback: () => void): () => void {
  return remoteNotifier.subscribe(callback);
}

export function getRemotePresenceVersion(): number {
  return remoteNotifier.getVersion();
}
