import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { NOTIFICATION_SOUND_PATH, createNotificationSound } from "./notificationSound";
import { fakePlatform } from "./testSupport";

let info: MockInstance<(...args: unknown[]) => void>;

beforeEach(() => {
  info = vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

function prepared() {
  const platform = fakePlatform();
  const sound = createNotificationSound(platform);
  sound.prepareNotificationSound();
  const audio = platform.audios[0];
  return { platform, sound, audio };
}

describe("notification sound", () => {
  it("plays from the start, at half volume, only once the web view can play it through", () => {
    const { sound, audio } = prepared();
    expect(audio.src).toBe("/sounds/notification.mp3");
    expect(audio.volume).toBe(0.5);
    sound.playNotificationSound();
    expect(audio.play).not.toHaveBeenCalled();
    audio.emit("canplaythrough");
    sound.playNotificationSound();
    expect(audio.currentTime).toBe(0);
    expect(audio.play).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["the window has the focus", true, null, 0],
    ["sounds are switched off", false, "false", 0],
    ["sounds hold anything but false", false, "0", 1],
  ])("when %s, plays %i times", (_, focused, stored, plays) => {
    const { platform, sound, audio } = prepared();
    audio.emit("canplaythrough");
    platform.focused = focused;
    if (stored !== null) platform.items.set("corvalin:sounds", stored);
    sound.playNotificationSound();
    expect(audio.play).toHaveBeenCalledTimes(plays);
  });

  it("without the file, logs once and never plays", () => {
    const { sound, audio } = prepared();
    audio.emit("error");
    sound.playNotificationSound();
    expect(info).toHaveBeenCalledWith("[dev]", "notification sound not available (file missing)");
    expect(audio.play).not.toHaveBeenCalled();
  });

  it("without audio in the web view, says so and stays silent", () => {
    const platform = fakePlatform();
    platform.audioSupported = false;
    const sound = createNotificationSound(platform);
    sound.prepareNotificationSound();
    expect(() => sound.playNotificationSound()).not.toThrow();
    expect(info).toHaveBeenCalledWith("[dev]", "audio not supported in this environment");
  });

  it("ignores a refused play", async () => {
    const { sound, audio } = prepared();
    audio.emit("canplaythrough");
    audio.play.mockRejectedValueOnce(new Error("NotAllowedError"));
    sound.playNotificationSound();
    audio.play.mockImplementationOnce(() => {
      throw new Error("media error");
    });
    expect(() => sound.playNotificationSound()).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(audio.play).toHaveBeenCalledTimes(2);
  });

  it("stores its switch as true or false", () => {
    const { platform, sound } = prepared();
    sound.setSoundsEnabled(false);
    expect(platform.items.get("corvalin:sounds")).toBe("false");
    expect(sound.getSoundsEnabled()).toBe(false);
    sound.setSoundsEnabled(true);
    expect(platform.items.get("corvalin:sounds")).toBe("true");
  });
});

// The interface's type set has no node types; the generator check reaches
// node's modules through untyped imports.
type Exec = (file: string, args: string[], options?: object) => Uint8Array;
const nodeModule = (name: string): Promise<Record<string, unknown>> => import(/* @vite-ignore */ name);

describe("the sound file's generator", () => {
  it("writes a short MP3 to the given path, the same bytes on every run", async () => {
    const { execFileSync } = (await nodeModule("node:child_process")) as { execFileSync: Exec };
    const { mkdtempSync, readFileSync, rmSync } = (await nodeModule("node:fs")) as {
      mkdtempSync: (prefix: string) => string;
      readFileSync: (path: string) => Uint8Array;
      rmSync: (path: string, options: object) => void;
    };
    const script = new URL("../../scripts/make-notification-sound.sh", import.meta.url).pathname;
    const dir = mkdtempSync("/tmp/corvalin-sound-");
    try {
      const target = `${dir}/sounds/notification.mp3`;
      execFileSync(script, [target]);
      const first = readFileSync(target);
      execFileSync(script, [target]);
      expect(readFileSync(target)).toEqual(first);
      // An MPEG audio frame starts with eleven set bits.
      expect(first[0]).toBe(0xff);
      expect(first[1] & 0xe0).toBe(0xe0);

      execFileSync("lame", ["--quiet", "--decode", target, `${dir}/decoded.wav`]);
      const wav = readFileSync(`${dir}/decoded.wav`);
      const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
      const byteRate = view.getUint32(28, true);
      const seconds = (wav.byteLength - 44) / byteRate;
      expect(seconds).toBeGreaterThan(0.2);
      expect(seconds).toBeLessThan(1.5);
      expect(NOTIFICATION_SOUND_PATH.endsWith("/notification.mp3")).toBe(true);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it("refuses to run without an output path", async () => {
    const { execFileSync } = (await nodeModule("node:child_process")) as { execFileSync: Exec };
    const script = new URL("../../scripts/make-notification-sound.sh", import.meta.url).pathname;
    expect(() => execFileSync(script, [], { stdio: "pipe" })).toThrow(/usage/);
  });
});
