import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { createNotificationService } from "./notificationService";
import { fakePlatform, recordingNotification } from "./testSupport";

const PEER = "0123456789abcdef".repeat(4);

let warn: MockInstance<(...args: unknown[]) => void>;
let info: MockInstance<(...args: unknown[]) => void>;

beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  info = vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe("switches", () => {
  it.each([
    [null, true],
    ["0", true],
    ["", true],
    ["true", true],
    ["FALSE", true],
    ["false", false],
  ])("notifications with %j stored are on: %s", async (stored, on) => {
    const platform = fakePlatform();
    if (stored !== null) platform.items.set("corvalin:notifications", stored);
    const service = createNotificationService(platform);
    expect(service.getNotificationsEnabled()).toBe(on);
    await service.notifyMessage("Bob", "hi");
    await service.notifyContactRequest("Bob", PEER);
    expect(platform.web!.shown.length).toBe(on ? 2 : 0);
  });

  it.each([
    [null, false],
    ["TRUE", false],
    ["1", false],
    ["true", true],
  ])("bot auto-approval with %j stored is on: %s", (stored, on) => {
    const platform = fakePlatform();
    if (stored !== null) platform.items.set("corvalin:bot-auto-approve", stored);
    expect(createNotificationService(platform).getBotAutoApprovalEnabled()).toBe(on);
  });

  it("stores the notification switch as true or false", () => {
    const platform = fakePlatform();
    const service = createNotificationService(platform);
    service.setNotificationsEnabled(false);
    expect(platform.items.get("corvalin:notifications")).toBe("false");
    service.setNotificationsEnabled(true);
    expect(platform.items.get("corvalin:notifications")).toBe("true");
  });

  it("lets an unreadable storage fail the caller instead of showing anything", async () => {
    const platform = fakePlatform();
    platform.storageBroken = true;
    const service = createNotificationService(platform);
    await expect(service.notifyMessage("Bob", "hi")).rejects.toThrow("storage is blocked");
    expect(platform.web!.shown).toEqual([]);
  });
});

describe("focus", () => {
  it("shows a message only while the window has no focus, and a contact request regardless", async () => {
    const platform = fakePlatform();
    const service = createNotificationService(platform);
    platform.focused = true;
    await service.notifyMessage("Bob", "while you look");
    await service.notifyContactRequest("Bob", PEER);
    await service.notifyContactAccepted("Bob", PEER);
    platform.focused = false;
    await service.notifyMessage("Bob", "while you are away");
    expect(platform.web!.shown).toEqual([
      { title: "Contact Request", body: "Bob wants to add you as a contact" },
      { title: "Contact Request Accepted", body: "Bob accepted your contact request" },
      { title: "Bob", body: "while you are away" },
    ]);
  });
});

describe("contact notifications", () => {
  it.each([
    ["notifyContactRequest", "Contact Request", "01234567 wants to add you as a contact", "sent contact request notification for"],
    ["notifyContactAccepted", "Contact Request Accepted", "01234567 accepted your contact request", "sent contact accepted notification for"],
  ] as const)("%s names a peer without a display name by its first 8 characters", async (op, title, body, logged) => {
    const platform = fakePlatform();
    await createNotificationService(platform)[op]("", PEER);
    expect(platform.web!.shown).toEqual([{ title, body }]);
    expect(info).toHaveBeenCalledWith("[app]", logged, "01234567");
  });

  it("logs the request also when the permission was refused", async () => {
    const platform = fakePlatform(recordingNotification("denied"));
    await createNotificationService(platform).notifyContactRequest("Bob", PEER);
    expect(platform.web!.shown).toEqual([]);
    expect(info).toHaveBeenCalledWith("[app]", "sent contact request notification for", "01234567");
    expect(warn).not.toHaveBeenCalled();
  });

  it("shows directly after a failure when the web view allows it", async () => {
    const platform = fakePlatform(recordingNotification("granted"));
    platform.web!.failNext(1);
    await createNotificationService(platform).notifyContactAccepted("Bob", PEER);
    expect(warn).toHaveBeenCalledWith("[app]", "failed to send contact accepted notification", expect.any(Error));
    expect(platform.web!.shown).toEqual([{ title: "Contact Request Accepted", body: "Bob accepted your contact request" }]);
  });
});

describe("permission", () => {
  it("trusts the web view once it has decided, and asks the shell only while it has not", async () => {
    const granted = fakePlatform(recordingNotification("granted"));
    const shell = vi.fn(async () => false);
    granted.shellAnswer = shell;
    await createNotificationService(granted).notifyMessage("Bob", "hi");
    expect(shell).not.toHaveBeenCalled();
    expect(granted.web!.requestPermission).not.toHaveBeenCalled();
    expect(granted.web!.shown).toHaveLength(1);

    const undecided = fakePlatform(recordingNotification("default", "granted"));
    undecided.shellAnswer = async () => true;
    await createNotificationService(undecided).notifyMessage("Bob", "hi");
    expect(undecided.web!.requestPermission).not.toHaveBeenCalled();
    expect(undecided.web!.shown).toHaveLength(1);
  });

  it.each([
    ["granted", 1],
    ["denied", 0],
    ["default", 0],
  ] as const)("asks when not yet allowed, and shows when the answer is %s: %i shown", async (answer, shown) => {
    const platform = fakePlatform(recordingNotification("default", answer));
    await createNotificationService(platform).notifyMessage("Bob", "hi");
    expect(platform.web!.requestPermission).toHaveBeenCalledTimes(1);
    expect(platform.web!.shown).toHaveLength(shown);
    expect(warn).not.toHaveBeenCalled();
  });

  it("asks at start-up only when not yet allowed", async () => {
    const allowed = fakePlatform(recordingNotification("granted"));
    await createNotificationService(allowed).initNotificationPermission();
    expect(allowed.web!.requestPermission).not.toHaveBeenCalled();

    const undecided = fakePlatform(recordingNotification("default", "granted"));
    await createNotificationService(undecided).initNotificationPermission();
    expect(undecided.web!.requestPermission).toHaveBeenCalledTimes(1);
  });

  it("falls back to the web view's own request when the shell query fails at start-up", async () => {
    const platform = fakePlatform(recordingNotification("default", "granted"));
    platform.shellAnswer = async () => Promise.reject(new Error("command not found"));
    await createNotificationService(platform).initNotificationPermission();
    expect(warn).toHaveBeenCalledWith("[app]", "failed to request notification permission", expect.any(Error));
    expect(platform.web!.requestPermission).toHaveBeenCalledTimes(1);
  });
});

describe("message notification failures", () => {
  it("after a failed query with the permission undecided, asks and shows nothing this time", async () => {
    const platform = fakePlatform(recordingNotification("default", "granted"));
    platform.shellAnswer = async () => Promise.reject(new Error("command not found"));
    const service = createNotificationService(platform);
    await service.notifyMessage("Bob", "hi");
    expect(warn).toHaveBeenCalledWith("[app]", "failed to send notification", expect.any(Error));
    expect(platform.web!.requestPermission).toHaveBeenCalledTimes(1);
    expect(platform.web!.shown).toEqual([]);
    await service.notifyMessage("Bob", "again");
    expect(platform.web!.shown).toEqual([{ title: "Bob", body: "again" }]);
  });

  it("shows directly when the web view allows it after a failure", async () => {
    const platform = fakePlatform(recordingNotification("granted"));
    platform.web!.failNext(1);
    await createNotificationService(platform).notifyMessage("Bob", "hi");
    expect(platform.web!.shown).toEqual([{ title: "Bob", body: "hi" }]);
  });

  it("stops quietly without any notification interface", async () => {
    const platform = fakePlatform(null);
    const service = createNotificationService(platform);
    await expect(service.notifyMessage("Bob", "hi")).resolves.toBeUndefined();
    await expect(service.notifyContactRequest("Bob", PEER)).resolves.toBeUndefined();
    await expect(service.initNotificationPermission()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[app]", "failed to send notification", expect.any(Error));
  });

  it("never fails outward when the web view refuses twice", async () => {
    const platform = fakePlatform(recordingNotification("granted"));
    platform.web!.failNext(2);
    const service = createNotificationService(platform);
    await expect(service.notifyMessage("Bob", "hi")).resolves.toBeUndefined();
    platform.web!.failNext(2);
    await expect(service.notifyContactRequest("Bob", PEER)).resolves.toBeUndefined();
    expect(platform.web!.shown).toEqual([]);
  });
});

describe("the program's own question", () => {
  it.each([
    { name: "the window, never asked", permission: "granted", stored: {}, asks: true },
    { name: "the window, answered", permission: "granted", stored: { "corvalin:notifications-asked": "true" }, asks: false },
    { name: "the window, switched in the settings before", permission: "granted", stored: { "corvalin:notifications": "false" }, asks: false },
    { name: "a plain browser that has not decided", permission: "default", stored: {}, asks: false },
    { name: "a plain browser that refused", permission: "denied", stored: {}, asks: false },
    { name: "no notification interface", permission: null, stored: {}, asks: false },
  ] as const)("$name: asks $asks", ({ permission, stored, asks }) => {
    const platform = fakePlatform(permission === null ? null : recordingNotification(permission));
    for (const [key, value] of Object.entries(stored)) platform.items.set(key, value);
    expect(createNotificationService(platform).needsOwnAsk()).toBe(asks);
  });

  it.each([
    [true, 1],
    [false, 0],
  ])("an answer of %s is kept and followed, and the question is not asked again", async (allow, shown) => {
    const platform = fakePlatform(recordingNotification("granted"));
    const service = createNotificationService(platform);
    service.answerOwnAsk(allow);
    expect(service.needsOwnAsk()).toBe(false);
    // Another run: a new service over the same storage.
    const again = createNotificationService(platform);
    expect(again.needsOwnAsk()).toBe(false);
    expect(again.getNotificationsEnabled()).toBe(allow);
    await again.notifyContactRequest("Bob", PEER);
    expect(platform.web!.shown).toHaveLength(shown);
    expect(platform.web!.requestPermission).not.toHaveBeenCalled();
  });
});
