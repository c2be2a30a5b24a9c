// Watches that the back end still answers. A page whose back end died keeps
// its discovery registration and its peer connections (others would see the
// user online, and twice once the program starts again), so after the bridge
// has failed for a few seconds the session ends and the page says why.
//
// Only a failure to reach the host counts: a command that answers with an
// error text proves the back end is alive.

import { createNotifier } from "../../base/notifier";
import { BridgeConnectionLost, CommandError, invokeCommand } from "../../base/shell";

/** How often the bridge is probed. */
export const BACK_END_PROBE_INTERVAL_MS = 1_000;
/** Failures for this long in a row mean the program stopped. */
export const BACK_END_DEAD_AFTER_MS = 3_000;

export const BACK_END_STOPPED_TEXT = "Corvalin stopped: its back end no longer answers. Close this window and start Corvalin again.";

/** One probe: true when the host answered at all. */
export type BackEndProbe = () => Promise<boolean>;

/** A probe asking `is_unlocked` over `call`. */
export function probeOver(call: (command: string) => Promise<unknown>): BackEndProbe {
  return async () => {
    try {
      await call("is_unlocked");
      return true;
    } catch (err) {
      // An answer without a result or an error text still came from the
      // host; a socket that closed under the probe is no answer.
      return err instanceof CommandError && !(err instanceof BridgeConnectionLost);
    }
  };
}

// Over the commands' socket, as every command goes: a POST each second cost
// the page and the host several times a socket round trip while the program
// sat idle. Where the socket cannot connect, the command is posted, and a
// host that is gone refuses both.
export const defaultProbe: BackEndProbe = probeOver((command) => invokeCommand(command));

export interface BackEndWatchOptions {
  probe?: BackEndProbe;
  now?: () => number;
  intervalMs?: number;
  deadAfterMs?: number;
}

/** Probes until the back end is found dead, then calls `onDead` once; returns the stop. */
export function watchBackEnd(onDead: () => void, options: BackEndWatchOptions = {}): () => void {
  const probe = options.probe ?? defaultProbe;
  const now = options.now ?? (() => Date.now());
  const intervalMs = options.intervalMs ?? BACK_END_PROBE_INTERVAL_MS;
  const deadAfterMs = options.deadAfterMs ?? BACK_END_DEAD_AFTER_MS;
  let failingSince: number | null = null;
  let stopped = false;
  let busy = false;

  const tick = async () => {
    if (stopped || busy) return;
    busy = true;
    let alive: boolean;
    try {
      alive = await probe();
    } catch {
      alive = false;
    }
    busy = false;
    if (stopped) return;
    if (alive) {
      failingSince = null;
      return;
    }
    const at = now();
    failingSince ??= at;
    if (at - failingSince >= deadAfterMs) {
      stop();
      onDead();
    }
  };
  const timer = setInterval(() => void tick(), intervalMs);
  function stop(): void {
    stopped = true;
    clearInterval(timer);
  }
  return stop;
}

// The page-wide mark the views read: set once, never cleared (only a new
// start of the program brings the back end back, and with it a new page).
const stoppedNotifier = createNotifier();
let backEndStopped = false;

export function markBackEndStopped(): void {
  if (backEndStopped) return;
  backEndStopped = true;
  stoppedNotifier.notify();
}

export const backEndState = {
  subscribe: stoppedNotifier.subscribe,
  getVersion: stoppedNotifier.getVersion,
  isStopped: (): boolean => backEndStopped,
};
