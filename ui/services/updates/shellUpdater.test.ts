import { afterEach, describe, expect, it } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { shellUpdater } from "./index";

afterEach(() => setTransportForTests(null));

describe("the updates area's shell calls", () => {
  it("installs the checked offer by its resource id, then restarts", async () => {
    const sent: { command: string; args: object | undefined }[] = [];
    const offer = { rid: 4, version: "0.6.0", currentVersion: "0.5.0", date: "", body: "", rawJson: {} };
    setTransportForTests(async (command, args) => {
      sent.push({ command, args });
      return command === "plugin:updater|check" ? offer : null;
    });
    const found = await shellUpdater.check();
    expect(found).toEqual(offer);
    await shellUpdater.downloadAndInstall(found!);
    await shellUpdater.relaunch();
    expect(sent).toEqual([
      { command: "plugin:updater|check", args: undefined },
      { command: "plugin:updater|download_and_install", args: { rid: 4 } },
      { command: "plugin:process|restart", args: undefined },
    ]);
  });
});
