import { describe, expect, it, vi } from "vitest";
import type { UpdateInfo } from "../../base/updater-client";
import { fakeUpdaterShell } from "./testSupport";
import { createUpdaterService, UPDATE_CHECK_INTERVAL_MS } from "./updaterService";

function setup(answers: (UpdateInfo | null | Error)[] = []) {
  const shell = fakeUpdaterShell(answers);
  const logger = { debug: vi.fn(), info: vi.fn(), warn: vi.fn(), error: vi.fn() };
  const intervals: { run: () => void; ms: number; cleared: boolean }[] = [];
  const timers = {
    setInterval: (run: () => void, ms: number) => {
      const entry = { run, ms, cleared: false };
      intervals.push(entry);
      return entry;
    },
    clearInterval: (handle: unknown) => {
      (handle as { cleared: boolean }).cleared = true;
    },
  };
  const service = createUpdaterService(shell, logger, timers);
  const notified = vi.fn();
  service.subscribeUpdateNotice(notified);
  return { service, shell, logger, intervals, notified };
}

const update = (version: string, rid = 1): UpdateInfo => ({ version, rid });

describe("background update checks", () => {
  it("check at once, then every period, with one timer however often started", async () => {
    const { service, shell, intervals } = setup();
    service.startUpdateChecks();
    service.startUpdateChecks();
    // Each check here is answered before the next period comes.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell.check).toHaveBeenCalledTimes(1);
    expect(intervals).toHaveLength(1);
    expect(intervals[0].ms).toBe(300000);
    expect(UPDATE_CHECK_INTERVAL_MS).toBe(300000);
    intervals[0].run();
    expect(shell.check).toHaveBeenCalledTimes(2);
    await new Promise((resolve) => setTimeout(resolve, 0));
    service.stopUpdateChecks();
    expect(intervals[0].cleared).toBe(true);
    service.startUpdateChecks();
    expect(intervals).toHaveLength(2);
    expect(shell.check).toHaveBeenCalledTimes(3);
  });

  it("shows a found version, keeps a dismissal for the same version and clears it for another", async () => {
    const { service, logger, notified } = setup([update("0.6.0"), update("0.6.0"), update("0.7.0")]);
    const initial = service.getUpdateNotice();
    expect(initial).toEqual({ version: null, dismissed: false, installing: false });
    await service.checkForUpdate();
    expect(service.getUpdateNotice()).toEqual({ version: "0.6.0", dismissed: false, installing: false });
    expect(initial.version).toBeNull(); // a change is a new record
    expect(logger.info).toHaveBeenCalledWith("update available:", "0.6.0");
    service.dismissUpdate();
    expect(service.getUpdateNotice().dismissed).toBe(true);
    await service.checkForUpdate();
    expect(service.getUpdateNotice()).toEqual({ version: "0.6.0", dismissed: true, installing: false });
    await service.checkForUpdate();
    expect(service.getUpdateNotice()).toEqual({ version: "0.7.0", dismissed: false, installing: false });
    expect(notified).toHaveBeenCalledTimes(4);
  });

  it("a check that finds nothing or fails changes nothing and keeps the earlier handle", async () => {
    const { service, shell, logger, notified } = setup([update("0.6.0", 7), null, new Error("the update server answered HTTP 500")]);
    await service.checkForUpdate();
    const shown = service.getUpdateNotice();
    await service.checkForUpdate();
    await service.checkForUpdate();
    expect(service.getUpdateNotice()).toBe(shown);
    expect(notified).toHaveBeenCalledTimes(1);
    expect(logger.warn).toHaveBeenCalledWith("update check failed", "the update server answered HTTP 500");
    await service.installUpdate();
    expect(shell.downloadAndInstall).toHaveBeenCalledWith(update("0.6.0", 7));
  });
});

describe("a check waiting on a slow release server", () => {
  it("is joined by the periodic checks that come meanwhile, and the next one after it starts anew", async () => {
    const { service, shell, intervals } = setup();
    let answer: (value: UpdateInfo | null) => void = () => {};
    shell.check.mockImplementationOnce(() => new Promise<UpdateInfo | null>((resolve) => (answer = resolve)));
    service.startUpdateChecks();
    for (let i = 0; i < 5; i++) intervals[0].run();
    expect(shell.check).toHaveBeenCalledTimes(1);
    answer(null);
    await new Promise((resolve) => setTimeout(resolve, 0));
    intervals[0].run();
    expect(shell.check).toHaveBeenCalledTimes(2);
  });
});

describe("a copy run from its build tree", () => {
  it("checks once, says so at info level, and stops checking", async () => {
    const { service, logger, intervals } = setup([new Error("updates are not available in this build")]);
    service.startUpdateChecks();
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(intervals).toHaveLength(1);
    expect(intervals[0].cleared).toBe(true);
    expect(logger.warn).not.toHaveBeenCalled();
    expect(logger.info).toHaveBeenCalledWith("updates come with an installed copy; this one runs from its build tree");
  });
});

describe("installing from the banner", () => {
  it("does nothing without a found update", async () => {
    const { service, shell, notified } = setup();
    await service.installUpdate();
    expect(shell.downloadAndInstall).not.toHaveBeenCalled();
    expect(notified).not.toHaveBeenCalled();
  });

  it("installs the kept handle, then restarts", async () => {
    const { service, shell } = setup([update("0.6.0", 3)]);
    await service.checkForUpdate();
    const states: boolean[] = [];
    service.subscribeUpdateNotice(() => states.push(service.getUpdateNotice().installing));
    await service.installUpdate();
    expect(states).toEqual([true]);
    expect(shell.downloadAndInstall).toHaveBeenCalledWith(update("0.6.0", 3));
    expect(shell.relaunch).toHaveBeenCalledTimes(1);
    expect(shell.downloadAndInstall.mock.invocationCallOrder[0]).toBeLessThan(shell.relaunch.mock.invocationCallOrder[0]);
  });

  it.each([
    ["the download", "downloadAndInstall" as const, 0],
    ["the restart", "relaunch" as const, 1],
  ])("a failure of %s logs it and shows the banner with its buttons again", async (_, step, restarts) => {
    const { service, shell, logger } = setup([update("0.6.0")]);
    await service.checkForUpdate();
    shell[step].mockRejectedValueOnce(new Error("the update's signature does not verify"));
    await service.installUpdate();
    expect(logger.error).toHaveBeenCalledWith("update install failed:", "the update's signature does not verify");
    expect(service.getUpdateNotice()).toEqual({ version: "0.6.0", dismissed: false, installing: false });
    expect(shell.relaunch).toHaveBeenCalledTimes(restarts);
  });

  it("an unsubscribed callback is not called", async () => {
    const { service } = setup([update("0.6.0")]);
    const callback = vi.fn();
    const unsubscribe = service.subscribeUpdateNotice(callback);
    unsubscribe();
    await service.checkForUpdate();
    expect(callback).not.toHaveBeenCalled();
  });
});
