// The updates area of this interface: the one background service, and the
// shell it talks to (the updater and process clients, each loaded on first
// use).

import { log } from "../../base/log";
import { loadProcessClient, loadUpdaterClient } from "../../base/shell";
import { createUpdaterService, type UpdaterShell } from "./updaterService";

export const shellUpdater: UpdaterShell = {
  check: async () => (await loadUpdaterClient()).check(),
  downloadAndInstall: async (update) => (await loadUpdaterClient()).downloadAndInstall(update),
  relaunch: async () => (await loadProcessClient()).relaunch(),
};

const service = createUpdaterService(shellUpdater, log.app, {
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
});

export const {
  startUpdateChecks,
  stopUpdateChecks,
  checkForUpdate,
  installUpdate,
  dismissUpdate,
  getUpdateNotice,
  subscribeUpdateNotice,
} = service;
