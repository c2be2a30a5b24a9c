// Background update checks and the notice the banner shows. The shell's
// updater and process clients are loaded on first use; the service keeps the
// handle of the last check that found an update, so the banner installs
// exactly what it offered.

import { errorText } from "../../base/shell";
import type { LogCategory } from "../../base/log";
import type { UpdateInfo } from "../../base/updater-client";

export const UPDATE_CHECK_INTERVAL_MS = 300000;

export interface UpdateNoticeState {
  readonly version: string | null;
  readonly dismissed: boolean;
  readonly installing: boolean;
}

/** What the updates area needs of the shell. */
export interface UpdaterShell {
  check(): Promise<UpdateInfo | null>;
  downloadAndInstall(update: UpdateInfo): Promise<void>;
  relaunch(): Promise<void>;
}

export interface Timers {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface UpdaterService {
  startUpdateChecks(): void;
  stopUpdateChecks(): void;
  checkForUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
  dismissUpdate(): void;
  getUpdateNotice(): UpdateNoticeState;
  subscribeUpdateNotice(callback: () => void): () => void;
}

const INITIAL_NOTICE: UpdateNoticeState = Object.freeze({ version: null, dismissed: false, installing: false });

/** The host's answer when this copy runs from a build tree. */
export const UPDATES_UNAVAILABLE_TEXT = "updates are not available in this build";

export const NOT_INSTALLED_TEXT = "This copy runs from its build tree and is not installed. Updates come with an installed copy (see the README).";

export function isNotInstalled(err: unknown): boolean {
  return errorText(err) === UPDATES_UNAVAILABLE_TEXT;
}

export function createUpdaterService(shell: UpdaterShell, logger: LogCategory, timers: Timers): UpdaterService {
  let notice: UpdateNoticeState = INITIAL_NOTICE;
  let pendingUpdate: UpdateInfo | null = null;
  const subscribers = new Set<() => void>();
  let started = false;
  let timer: unknown = null;

  function replace(next: Partial<UpdateNoticeState>): void {
    notice = Object.freeze({ ...notice, ...next });
    for (const callback of [...subscribers]) callback();
  }

  // The check on its way: a periodic check that comes while one still waits
  // on a slow release server joins it instead of starting another.
  let checking: Promise<void> | null = null;

  function checkForUpdate(): Promise<void> {
    if (checking === null) checking = checkOnce().finally(() => (checking = null));
    return checking;
  }

  async function checkOnce(): Promise<void> {
    let update: UpdateInfo | null;
    try {
      update = await shell.check();
    } catch (err) {
      if (isNotInstalled(err)) {
        // A copy run from its build tree has no updater: nothing to check, now or later.
        logger.info("updates come with an installed copy; this one runs from its build tree");
        if (timer !== null) timers.clearInterval(timer);
        timer = null;
        return;
      }
      logger.warn("update check failed", errorText(err));
      return;
    }
    if (!update) return;
    pendingUpdate = update;
    const dismissed = update.version === notice.version ? notice.dismissed : false;
    logger.info("update available:", update.version);
    replace({ version: update.version, dismissed });
  }

  async function installUpdate(): Promise<void> {
    const update = pendingUpdate;
    if (!update) return;
    replace({ installing: true });
    try {
      await shell.downloadAndInstall(update);
      await shell.relaunch();
    } catch (err) {
      logger.error("update install failed:", errorText(err));
      replace({ installing: false });
    }
  }

  return {
    startUpdateChecks() {
      if (started) return;
      started = true;
      void checkForUpdate();
      timer = timers.setInterval(() => void checkForUpdate(), UPDATE_CHECK_INTERVAL_MS);
    },
    stopUpdateChecks() {
      if (timer !== null) timers.clearInterval(timer);
      timer = null;
      started = false;
    },
    checkForUpdate,
    installUpdate,
    dismissUpdate() {
      replace({ dismissed: true });
    },
    getUpdateNotice: () => notice,
    subscribeUpdateNotice(callback) {
      subscribers.add(callback);
      return () => {
        subscribers.delete(callback);
      };
    },
  };
}
