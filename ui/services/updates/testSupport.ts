// A shell updater for the tests: each check answers the next of `answers`
// (an error is thrown), then nothing; installs and relaunches are recorded.

import { vi } from "vitest";
import type { UpdateInfo } from "../../base/updater-client";
import type { UpdaterShell } from "./updaterService";

export function fakeUpdaterShell(answers: (UpdateInfo | null | Error)[] = []) {
  const queue = [...answers];
  return {
    check: vi.fn(async () => {
      const next = queue.shift() ?? null;
      if (next instanceof Error) throw next;
      return next;
    }),
    downloadAndInstall: vi.fn(async (_update: UpdateInfo) => {}),
    relaunch: vi.fn(async () => {}),
  } satisfies UpdaterShell;
}
