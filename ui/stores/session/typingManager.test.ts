import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TypingManager } from "./typingManager";

const A = "a".repeat(64);
const B = "b".repeat(64);

let reports: Array<Set<string>>;
let mgr: TypingManager;

beforeEach(() => {
  vi.useFakeTimers();
  reports = [];
  mgr = new TypingManager((set) => reports.push(set));
});

afterEach(() => {
  mgr.destroy();
  vi.useRealTimers();
});

describe("TypingManager", () => {
  it("clears a mark 3000 ms after the last true", () => {
    mgr.handleTyping(A, true);
    vi.advanceTimersByTime(2999);
    expect(mgr.getTypingPeers()).toEqual(new Set([A]));
    vi.advanceTimersByTime(1);
    expect(mgr.getTypingPeers()).toEqual(new Set());
    expect(reports).toEqual([new Set([A]), new Set()]);
  });

  it("a second true restarts the time", () => {
    mgr.handleTyping(A, true);
    vi.advanceTimersByTime(2000);
    mgr.handleTyping(A, true);
    vi.advanceTimersByTime(2999);
    expect(mgr.getTypingPeers().has(A)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(mgr.getTypingPeers().has(A)).toBe(false);
  });

  it("false clears at once and reports every time, also when nothing changed", () => {
    mgr.handleTyping(A, true);
    mgr.handleTyping(A, false);
    mgr.handleTyping(A, false);
    expect(reports).toEqual([new Set([A]), new Set(), new Set()]);
    vi.advanceTimersByTime(10_000);
    expect(reports).toHaveLength(3);
  });

  it("keeps peers apart", () => {
    mgr.handleTyping(A, true);
    vi.advanceTimersByTime(2000);
    mgr.handleTyping(B, true);
    vi.advanceTimersByTime(1000);
    expect(mgr.getTypingPeers()).toEqual(new Set([B]));
  });

  it("clearPeer reports only a peer that was marked", () => {
    mgr.clearPeer(A);
    expect(reports).toEqual([]);
    mgr.handleTyping(A, true);
    mgr.clearPeer(A);
    expect(reports.at(-1)).toEqual(new Set());
    vi.advanceTimersByTime(10_000);
    expect(reports).toHaveLength(2);
  });

  it("hands out copies", () => {
    mgr.handleTyping(A, true);
    mgr.getTypingPeers().clear();
    reports[0].clear();
    expect(mgr.getTypingPeers()).toEqual(new Set([A]));
  });

  it("destroy stops every timer silently", () => {
    mgr.handleTyping(A, true);
    mgr.handleTyping(B, true);
    const before = reports.length;
    mgr.destroy();
    vi.advanceTimersByTime(10_000);
    expect(reports).toHaveLength(before);
    expect(mgr.getTypingPeers().size).toBe(0);
  });
});
