import { describe, expect, it } from "vitest";
import { createNotifier } from "./notifier";

describe("createNotifier", () => {
  it("holds a callback subscribed twice once, and counts versions from 0", () => {
    const notifier = createNotifier();
    let calls = 0;
    const listener = () => calls++;
    notifier.subscribe(listener);
    notifier.subscribe(listener);
    expect(notifier.getVersion()).toBe(0);
    notifier.notify();
    expect(calls).toBe(1);
    expect(notifier.getVersion()).toBe(1);
  });

  it("calls subscribers in subscription order, after the version has risen", () => {
    const notifier = createNotifier();
    const seen: string[] = [];
    notifier.subscribe(() => seen.push(`a${notifier.getVersion()}`));
    notifier.subscribe(() => seen.push(`b${notifier.getVersion()}`));
    notifier.notify();
    notifier.notify();
    expect(seen).toEqual(["a1", "b1", "a2", "b2"]);
  });

  it("stops calling a callback once its own unsubscribe ran, and keeps the others", () => {
    const notifier = createNotifier();
    const seen: string[] = [];
    const stopA = notifier.subscribe(() => seen.push("a"));
    notifier.subscribe(() => seen.push("b"));
    stopA();
    stopA();
    notifier.notify();
    expect(seen).toEqual(["b"]);
  });

  it("keeps each notifier's version and subscribers to itself", () => {
    const one = createNotifier();
    const two = createNotifier();
    let calls = 0;
    two.subscribe(() => calls++);
    one.notify();
    expect([one.getVersion(), two.getVersion(), calls]).toEqual([1, 0, 0]);
  });
});
