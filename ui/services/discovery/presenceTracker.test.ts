import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The tracker keeps module-wide state; every test loads a fresh copy.
type Tracker = typeof import("./presenceTracker");
let tracker: Tracker;
let dispose: () => void = () => {};

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  tracker = await import("./presenceTracker");
  const { log } = await import("../../base/log");
  vi.spyOn(log.webrtc, "info").mockImplementation(() => {});
});

afterEach(() => {
  dispose();
  dispose = () => {};
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("local presence", () => {
  it("turns away between 300 and 330 s after the last input, once", async () => {
    const { log } = await import("../../base/log");
    const seen: string[] = [];
    tracker.subscribeLocalPresence((status) => seen.push(status));
    dispose = tracker.startActivityTracking(new EventTarget());
    tracker.markActivity();
    vi.advanceTimersByTime(299_999);
    expect(tracker.getLocalPresence()).toBe("online");
    vi.advanceTimersByTime(30_001);
    expect(tracker.getLocalPresence()).toBe("away");
    vi.advanceTimersByTime(300_000);
    expect(seen).toEqual(["away"]);
    expect(log.webrtc.info).toHaveBeenCalledWith("presence: local status → away");
  });

  it.each(["mousemove", "mousedown", "keydown", "touchstart", "scroll", "focus"])("a %s event brings it back online", (type) => {
    const target = new EventTarget();
    dispose = tracker.startActivityTracking(target);
    vi.advanceTimersByTime(330_000);
    expect(tracker.getLocalPresence()).toBe("away");
    target.dispatchEvent(new Event(type));
    expect(tracker.getLocalPresence()).toBe("online");
    expect(tracker.getLocalPresenceVersion()).toBe(2);
  });

  it("installs once; the disposer of a second call does nothing", () => {
    const target = new EventTarget();
    const add = vi.spyOn(target, "addEventListener");
    dispose = tracker.startActivityTracking(target);
    const second = tracker.startActivityTracking(target);
    expect(add).toHaveBeenCalledTimes(6);
    expect(add).toHaveBeenCalledWith("scroll", expect.any(Function), { passive: true });
    second();
    vi.advanceTimersByTime(330_000);
    expect(tracker.getLocalPresence()).toBe("away");
  });

  it("stops the idle check and the listeners when disposed", () => {
    const target = new EventTarget();
    tracker.startActivityTracking(target)();
    vi.advanceTimersByTime(330_000);
    expect(tracker.getLocalPresence()).toBe("online");
    tracker.checkIdle();
    expect(tracker.getLocalPresence()).toBe("away");
    target.dispatchEvent(new Event("keydown"));
    expect(tracker.getLocalPresence()).toBe("away");
  });
});

describe("remote presence", () => {
  it("notifies once for a status reported twice", () => {
    const listener = vi.fn();
    tracker.subscribeRemotePresence(listener);
    tracker.setRemotePresence("p1", "away");
    tracker.setRemotePresence("p1", "away");
    expect(listener).toHaveBeenCalledTimes(1);
    expect(tracker.getRemotePresenceVersion()).toBe(1);
    expect(tracker.lookupPresence("p1", true)).toBe("away");
  });

  it("evicts the first-inserted peer when the 501st arrives; a status change keeps its place", () => {
    for (let i = 0; i < 500; i++) tracker.setRemotePresence(`p${i}`, "online");
    tracker.setRemotePresence("p0", "away"); // a change at 500 entries evicts nothing
    tracker.setRemotePresence("p1", "away");
    expect(tracker.lookupPresence("p0", true)).toBe("away");
    tracker.setRemotePresence("p500", "online");
    expect(tracker.lookupPresence("p0", true)).toBe("online"); // evicted: nothing stored
    expect(tracker.lookupPresence("p1", true)).toBe("away");
    tracker.setRemotePresence("p501", "online");
    expect(tracker.lookupPresence("p1", true)).toBe("online");
  });

  it.each([
    [false, "away", "offline"],
    [true, undefined, "online"],
    [true, "away", "away"],
  ])("reachable %s with stored %s looks up as %s", (reachable, stored, expected) => {
    if (stored) tracker.setRemotePresence("p", stored as "away");
    expect(tracker.lookupPresence("p", reachable)).toBe(expected);
  });

  it("removes a peer with a notification and keeps its bot flag", () => {
    const listener = vi.fn();
    tracker.setRemotePresence("bot", "online", true);
    tracker.subscribeRemotePresence(listener);
    tracker.removeRemotePresence("bot");
    tracker.removeRemotePresence("bot");
    expect(listener).toHaveBeenCalledTimes(1);
    expect(tracker.isBotPeer("bot")).toBe(true);
  });

  it.each([
    [true, true],
    ["true", false],
    [1, false],
    [false, false],
  ])("bot flag %j counts as a bot: %s", (flag, isBot) => {
    tracker.setRemotePresence("p", "online", flag);
    expect(tracker.isBotPeer("p")).toBe(isBot);
  });

  it("stores the bot flag even when the status is unchanged, and keeps it when none is given", () => {
    tracker.setRemotePresence("p", "online");
    tracker.setRemotePresence("p", "online", true);
    expect(tracker.isBotPeer("p")).toBe(true);
    tracker.setRemotePresence("p", "away");
    expect(tracker.isBotPeer("p")).toBe(true);
  });
});
