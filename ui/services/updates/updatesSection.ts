// The settings view's own update flow: check and install by hand. It shares
// the shell with the background service but none of its state; each showing
// of the settings view starts a fresh model at "idle".

import { errorText } from "../../base/shell";
import { isNotInstalled, type UpdaterShell } from "./updaterService";

export type UpdatesSectionState = "idle" | "checking" | "up-to-date" | "available" | "downloading" | "not-installed" | "error";

export interface UpdatesSectionSnapshot {
  readonly state: UpdatesSectionState;
  readonly version: string | null;
  readonly error: string | null;
}

export interface UpdatesSectionModel {
  get(): UpdatesSectionSnapshot;
  subscribe(callback: () => void): () => void;
  check(): Promise<void>;
  downloadAndInstall(): Promise<void>;
}

export function createUpdatesSectionModel(shell: UpdaterShell): UpdatesSectionModel {
  let snapshot: UpdatesSectionSnapshot = Object.freeze({ state: "idle", version: null, error: null });
  const subscribers = new Set<() => void>();

  function replace(next: Partial<UpdatesSectionSnapshot>): void {
    snapshot = Object.freeze({ ...snapshot, ...next });
    for (const callback of [...subscribers]) callback();
  }

  return {
    get: () => snapshot,
    subscribe(callback) {
      subscribers.add(callback);
      return () => {
        subscribers.delete(callback);
      };
    },
    async check() {
      replace({ state: "checking", error: null });
      try {
        const update = await shell.check();
        if (update) replace({ state: "available", version: update.version });
        else replace({ state: "up-to-date" });
      } catch (err) {
        if (isNotInstalled(err)) replace({ state: "not-installed" });
        else replace({ state: "error", error: errorText(err) });
      }
    },
    async downloadAndInstall() {
      replace({ state: "downloading", error: null });
      try {
        // The offer may have changed since it was shown; install what the
        // server offers now.
        const update = await shell.check();
        if (!update) {
          replace({ state: "up-to-date" });
          return;
        }
        replace({ version: update.version });
        await shell.downloadAndInstall(update);
        await shell.relaunch();
      } catch (err) {
        replace({ state: "error", error: errorText(err) });
      }
    },
  };
}
