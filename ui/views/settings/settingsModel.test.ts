import { describe, expect, it, vi } from "vitest";
import {
  checkDisplayName,
  CRASH_REPORTING_TEXT,
  crashReportsNewestFirst,
  crashToggleLabel,
  deviceLabel,
  rotationProblem,
  runRotation,
  serverLines,
  themeButtonLabel,
  type RotationForm,
  type RotationSteps,
} from "./settingsModel";

describe("checkDisplayName", () => {
  it.each([
    ["", { ok: false, error: "Name cannot be empty" }],
    ["   \t ", { ok: false, error: "Name cannot be empty" }],
    ["  Ola  ", { ok: true, name: "Ola" }],
    ["x".repeat(50), { ok: true, name: "x".repeat(50) }],
    [" " + "x".repeat(50) + " ", { ok: true, name: "x".repeat(50) }],
    ["x".repeat(51), { ok: false, error: "Name must be 50 characters or fewer" }],
  ])("%j", (text, expected) => {
    expect(checkDisplayName(text)).toEqual(expected);
  });
});

const good: RotationForm = { currentPassword: "old pass", newUsername: "kim", newPassword: "12345678", confirmPassword: "12345678" };

describe("rotationProblem", () => {
  it.each([
    ["all filled", {}, null],
    ["current password empty", { currentPassword: "" }, "Current password is required"],
    // The current password is checked first, whatever else is wrong.
    ["everything empty", { currentPassword: "", newUsername: "", newPassword: "" }, "Current password is required"],
    ["a blank current password is a password", { currentPassword: " " }, null],
    ["user name of blanks", { newUsername: "   " }, "New username is required"],
    ["password of 7", { newPassword: "1234567", confirmPassword: "1234567" }, "New password must be at least 8 characters"],
    ["password of 7 with blanks around, not trimmed", { newPassword: " 12345 ", confirmPassword: " 12345 " }, "New password must be at least 8 characters"],
    ["blanks count in a password", { newPassword: "1234567 ", confirmPassword: "1234567 " }, null],
    ["confirmation differs", { confirmPassword: "12345679" }, "Passwords do not match"],
    ["confirmation differs by a blank", { confirmPassword: "12345678 " }, "Passwords do not match"],
  ])("%s", (_name, change, expected) => {
    expect(rotationProblem({ ...good, ...change })).toBe(expected);
  });
});

function steps(overrides: Partial<RotationSteps> = {}) {
  const order: string[] = [];
  const s: RotationSteps = {
    rotate: vi.fn(async (current: string, name: string, password: string) => {
      order.push(`rotate ${current}|${name}|${password}`);
      return { old_public_key: "o".repeat(64), new_public_key: "n".repeat(64), signature: "s".repeat(128) };
    }),
    broadcast: vi.fn(async () => void order.push("broadcast")),
    adoptNewId: vi.fn(async () => void order.push("adopt")),
    reload: vi.fn((ms: number) => void order.push(`reload ${ms}`)),
    ...overrides,
  };
  return { s, order };
}

describe("runRotation", () => {
  it("sends the trimmed user name, broadcasts, adopts the new id, then reloads 200 ms later", async () => {
    const { s, order } = steps();
    expect(await runRotation({ ...good, newUsername: "  kim " }, s)).toBeNull();
    expect(order).toEqual(["rotate old pass|kim|12345678", "broadcast", "adopt", "reload 200"]);
    expect(s.broadcast).toHaveBeenCalledWith("o".repeat(64), "n".repeat(64), "s".repeat(128));
    expect(s.adoptNewId).toHaveBeenCalledWith("o".repeat(64), "n".repeat(64));
  });

  it("sends nothing when a check fails", async () => {
    const { s, order } = steps();
    expect(await runRotation({ ...good, newUsername: " " }, s)).toBe("New username is required");
    expect(order).toEqual([]);
  });

  it("shows the back end's text and neither broadcasts nor reloads when the rotation fails", async () => {
    const { s, order } = steps({ rotate: async () => Promise.reject(new Error("Wrong password")) });
    expect(await runRotation(good, s)).toBe("Wrong password");
    expect(order).toEqual([]);
  });

  it("still reloads into the new identity when the broadcast or the adoption fails", async () => {
    const { s, order } = steps({
      broadcast: async () => Promise.reject(new Error("closed")),
      adoptNewId: async () => Promise.reject(new Error("db")),
    });
    expect(await runRotation(good, s)).toBeNull();
    expect(order).toEqual(["rotate old pass|kim|12345678", "reload 200"]);
  });
});

describe("labels", () => {
  it.each([
    ["dark", "Switch to light"],
    ["light", "Switch to dark"],
  ])("theme %s: %s", (theme, label) => {
    expect(themeButtonLabel(theme)).toBe(label);
  });

  it("marks only the preferred server, in the list's order", () => {
    expect(serverLines(["wss://a", "wss://b"], "wss://b")).toEqual([
      { url: "wss://a", preferred: false },
      { url: "wss://b", preferred: true },
    ]);
    expect(serverLines(["wss://a"], null)).toEqual([{ url: "wss://a", preferred: false }]);
  });

  it.each([
    [{ deviceId: "0123456789abcdef", label: "" }, "Microphone", "Microphone (01234567)"],
    [{ deviceId: "0123456789abcdef", label: "" }, "Speaker", "Speaker (01234567)"],
    [{ deviceId: "x", label: "USB Headset" }, "Speaker", "USB Headset"],
  ] as const)("device %j as %s", (device, kind, label) => {
    expect(deviceLabel(device, kind)).toBe(label);
  });

  it("counts crash reports on the toggle and orders them newest first", () => {
    expect(crashToggleLabel(false, 3)).toBe("View crash reports (3)");
    expect(crashToggleLabel(true, 0)).toBe("Hide crash reports (0)");
    const report = (id: string, timestamp: number) => ({ id, timestamp, error: "", stack: "", appVersion: "0.5.0", os: "linux", source: "window-error" });
    const list = [report("a", 10), report("b", 30), report("c", 20)];
    expect(crashReportsNewestFirst(list).map((r) => r.id)).toEqual(["b", "c", "a"]);
    expect(list.map((r) => r.id)).toEqual(["a", "b", "c"]);
  });

  it("says reports stay on the device and promises no sending", () => {
    expect(CRASH_REPORTING_TEXT).toContain("stored on this device only");
    expect(CRASH_REPORTING_TEXT).toContain("Nothing is sent");
    expect(CRASH_REPORTING_TEXT).not.toMatch(/unless|opt in/);
  });
});
