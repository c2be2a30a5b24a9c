import { describe, expect, it } from "vitest";
import { createUnreadStore } from "./unreadStore";
import { BOB } from "./testSupport";

const GROUP = "01HGROUPID0000000000000000";

describe("unread counters", () => {
  it("counts per conversation id and swaps in a new map at every change", () => {
    const store = createUnreadStore();
    const calls: number[] = [];
    store.subscribeUnread(() => calls.push(store.getUnreadCounts().get(GROUP) ?? 0));
    const start = store.getUnreadCounts();
    store.incrementUnread(GROUP);
    const one = store.getUnreadCounts();
    store.incrementUnread(GROUP);
    store.incrementUnread(BOB);
    expect(one).not.toBe(start);
    expect(one.get(GROUP)).toBe(1);
    expect([...store.getUnreadCounts()]).toEqual([
      [GROUP, 2],
      [BOB, 1],
    ]);
    expect(calls).toEqual([1, 2, 2]);
  });

  it("clears a conversation's count, and leaves everything alone when it has none", () => {
    const store = createUnreadStore();
    store.incrementUnread(BOB);
    let calls = 0;
    store.subscribeUnread(() => calls++);
    const before = store.getUnreadCounts();
    store.clearUnread(GROUP);
    expect(store.getUnreadCounts()).toBe(before);
    expect(calls).toBe(0);
    store.clearUnread(BOB);
    expect(store.getUnreadCounts()).not.toBe(before);
    expect(store.getUnreadCounts().has(BOB)).toBe(false);
    expect(before.get(BOB)).toBe(1);
    expect(calls).toBe(1);
  });

  it("does not count what arrives in the conversation being read at its end, and counts again once it is left", () => {
    const store = createUnreadStore();
    let calls = 0;
    store.subscribeUnread(() => calls++);
    store.setReading(BOB);
    store.incrementUnread(BOB);
    store.incrementUnread(GROUP);
    expect(store.getUnreadCounts().has(BOB)).toBe(false);
    expect(store.getUnreadCounts().get(GROUP)).toBe(1);
    expect(calls).toBe(1);
    store.setReading(null);
    store.incrementUnread(BOB);
    expect(store.getUnreadCounts().get(BOB)).toBe(1);
    expect(calls).toBe(2);
  });
});
