import { describe, expect, it } from "vitest";
import { detectIOS, detectOs } from "./platform";

describe("detectOs", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36", "linux"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15", "macos"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0) AppleWebKit/605.1.15", "ios"],
    ["Mozilla/5.0 (Android 14; Mobile) Gecko/121.0", "android"],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36", "linux"],
    ["curl/8.0", "unknown"],
    ["", "unknown"],
  ])("%s gives %s", (agent, os) => {
    expect(detectOs(agent)).toBe(os);
  });
});

describe("detectIOS", () => {
  it.each([
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone", false, true],
    ["Mozilla/5.0 (iPod touch; CPU iPhone OS 12_0)", "iPod", false, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", true, true],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "MacIntel", false, false],
    ["Mozilla/5.0 (X11; Linux x86_64)", "Linux x86_64", true, false],
  ])("%s on %s with touch-end %s gives %s", (agent, platform, touchEnd, expected) => {
    expect(detectIOS(agent, platform, touchEnd)).toBe(expected);
  });
});
