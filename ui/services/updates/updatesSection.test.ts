import { describe, expect, it } from "vitest";
import type { UpdateInfo } from "../../base/updater-client";
import { createUpdatesSectionModel } from "./updatesSection";
import { fakeUpdaterShell } from "./testSupport";

function setup(answers: (UpdateInfo | null | Error)[]) {
  const shell = fakeUpdaterShell(answers);
  const model = createUpdatesSectionModel(shell);
  const seen: string[] = [];
  model.subscribe(() => seen.push(model.get().state));
  return { model, shell, seen };
}

describe("the settings section's updates", () => {
  it.each([
    ["an update", [{ version: "0.6.0", rid: 1 }], ["checking", "available"], "0.6.0", null],
    ["nothing", [null], ["checking", "up-to-date"], null, null],
    ["a failure", [new Error("the update server answered HTTP 500")], ["checking", "error"], null, "the update server answered HTTP 500"],
    // A copy run from its build tree: said plainly, with no error look and no retry.
    ["a build tree", [new Error("updates are not available in this build")], ["checking", "not-installed"], null, null],
  ] as const)("a check that finds %s", async (_, answers, states, version, error) => {
    const { model, seen } = setup([...answers]);
    expect(model.get()).toEqual({ state: "idle", version: null, error: null });
    await model.check();
    expect(seen).toEqual(states);
    expect(model.get().version).toBe(version);
    expect(model.get().error).toBe(error);
  });

  it("retry after an error clears the error and checks again", async () => {
    const { model, seen } = setup([new Error("the update server answered HTTP 500"), null]);
    await model.check();
    await model.check();
    expect(seen).toEqual(["checking", "error", "checking", "up-to-date"]);
    expect(model.get().error).toBeNull();
  });

  it("download and install checks again and installs what that check gave, then restarts", async () => {
    const { model, shell, seen } = setup([{ version: "0.6.0", rid: 1 }, { version: "0.6.1", rid: 2 }]);
    await model.check();
    await model.downloadAndInstall();
    expect(shell.check).toHaveBeenCalledTimes(2);
    expect(shell.downloadAndInstall).toHaveBeenCalledWith({ version: "0.6.1", rid: 2 });
    expect(shell.relaunch).toHaveBeenCalledTimes(1);
    expect(seen).toEqual(["checking", "available", "downloading", "downloading"]);
    expect(model.get().version).toBe("0.6.1");
  });

  it("installs and restarts nothing when the second check finds nothing", async () => {
    const { model, shell } = setup([{ version: "0.6.0", rid: 1 }, null]);
    await model.check();
    await model.downloadAndInstall();
    expect(shell.downloadAndInstall).not.toHaveBeenCalled();
    expect(shell.relaunch).not.toHaveBeenCalled();
    expect(model.get().state).toBe("up-to-date");
  });

  it.each([
    ["the second check", "check" as const],
    ["the install", "downloadAndInstall" as const],
    ["the restart", "relaunch" as const],
  ])("a failure of %s shows its text", async (_, step) => {
    const { model, shell } = setup([{ version: "0.6.0", rid: 1 }, { version: "0.6.0", rid: 2 }]);
    await model.check();
    shell[step].mockRejectedValueOnce(new Error("the update package holds a link: lib"));
    await model.downloadAndInstall();
    expect(model.get()).toMatchObject({ state: "error", error: "the update package holds a link: lib" });
  });
});
