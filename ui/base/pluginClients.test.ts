import { afterEach, describe, expect, it } from "vitest";
import { isNotificationPermissionGranted, loadProcessClient, loadUpdaterClient, openFileDialog, setTransportForTests } from "./shell";

afterEach(() => setTransportForTests(null));

function recordBridge(answer: unknown) {
  const sent: { command: string; args: object | undefined }[] = [];
  setTransportForTests(async (command, args) => {
    sent.push({ command, args });
    return answer;
  });
  return sent;
}

describe("shell plug-in calls", () => {
  it.each([
    ["updater check", async () => (await loadUpdaterClient()).check(), "plugin:updater|check"],
    ["updater install", async () => (await loadUpdaterClient()).downloadAndInstall(), "plugin:updater|download_and_install"],
    ["process restart", async () => (await loadProcessClient()).relaunch(), "plugin:process|restart"],
    ["notification permission", () => isNotificationPermissionGranted(), "plugin:notification|is_permission_granted"],
  ])("%s calls %s", async (_, run, command) => {
    const sent = recordBridge(null);
    await run();
    expect(sent.map((call) => call.command)).toEqual([command]);
  });

  it.each([
    [true, true],
    [false, false],
    [null, false],
  ])("a permission answer of %s reads as %s", async (answer, granted) => {
    recordBridge(answer);
    expect(await isNotificationPermissionGranted()).toBe(granted);
  });

  it("sends the dialog options frozen, as a copy of the caller's", async () => {
    const sent = recordBridge(["/home/u/a.png", "/home/u/b.png"]);
    const options = { multiple: true, title: "Send files" };
    expect(await openFileDialog(options)).toEqual(["/home/u/a.png", "/home/u/b.png"]);
    const args = sent[0].args as { options: object };
    expect(args.options).toEqual(options);
    expect(Object.isFrozen(args.options)).toBe(true);
    expect(Object.isFrozen(options)).toBe(false);
  });

  it("reads a check that found nothing as null", async () => {
    recordBridge(null);
    expect(await (await loadUpdaterClient()).check()).toBeNull();
  });
});
