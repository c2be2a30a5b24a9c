import { describe, expect, it } from "vitest";
import { createTypingStore } from "./typingStore";

const A = "a".repeat(64);
const B = "b".repeat(64);

describe("typing store", () => {
  it("signals and swaps its set only when who types changes", () => {
    const store = createTypingStore();
    let signals = 0;
    store.subscribeTyping(() => signals++);
    const empty = store.getTypingPeerIds();

    // The manager reports every keystroke's mark with the same members.
    store.setTypingPeers(new Set());
    expect(signals).toBe(0);
    expect(store.getTypingPeerIds()).toBe(empty);

    const report = new Set([A]);
    store.setTypingPeers(report);
    expect(signals).toBe(1);
    const held = store.getTypingPeerIds();
    expect(held).toEqual(new Set([A]));
    // The manager's copy is not the store's: changing it later changes nothing held.
    report.add(B);
    expect(store.isTyping(B)).toBe(false);

    store.setTypingPeers(new Set([A]));
    expect(signals).toBe(1);
    expect(store.getTypingPeerIds()).toBe(held);

    store.setTypingPeers(new Set([B]));
    expect(signals).toBe(2);
    expect([store.isTyping(A), store.isTyping(B)]).toEqual([false, true]);
  });

  it("clears at the session's end, signalling only when someone was typing", () => {
    const store = createTypingStore();
    let signals = 0;
    store.subscribeTyping(() => signals++);
    store.clearTyping();
    expect(signals).toBe(0);
    store.setTypingPeers(new Set([A, B]));
    store.clearTyping();
    expect(signals).toBe(2);
    expect(store.getTypingPeerIds().size).toBe(0);
  });
});
