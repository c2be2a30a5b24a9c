import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSendHold } from "./sendHold";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function deferred() {
  let resolve!: () => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe("the composer's hold on a sent text", () => {
  it.each([
    ["the message has left", (d: ReturnType<typeof deferred>) => d.resolve()],
    ["the send gave up", (d: ReturnType<typeof deferred>) => d.reject(new Error("no channel"))],
  ])("empties the field once %s, not before, and only once", async (_, settle) => {
    const emptied: string[] = [];
    const hold = createSendHold(100, (body) => emptied.push(body));
    const d = deferred();
    hold.hold("hello", d.promise);
    await vi.advanceTimersByTimeAsync(10);
    expect(emptied).toEqual([]);
    expect(hold.isHanding("hello")).toBe(true);
    settle(d);
    await vi.advanceTimersByTimeAsync(0);
    expect(emptied).toEqual(["hello"]);
    // Until the field is edited an Enter on the same text is the same message
    // (the emptied field shows only after the view redraws).
    expect(hold.isHanding("hello")).toBe(true);
    hold.release();
    expect(hold.isHanding("hello")).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(emptied).toEqual(["hello"]);
  });

  it("empties the field after the wait when the message is slow to leave", async () => {
    const emptied: string[] = [];
    const hold = createSendHold(100, (body) => emptied.push(body));
    const d = deferred();
    hold.hold("slow", d.promise);
    await vi.advanceTimersByTimeAsync(99);
    expect(emptied).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(emptied).toEqual(["slow"]);
    d.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(emptied).toEqual(["slow"]);
  });

  it("tells the text on its way from another one sent after it", async () => {
    const hold = createSendHold(100, () => {});
    const first = deferred();
    hold.hold("one", first.promise);
    expect(hold.isHanding("one")).toBe(true);
    expect(hold.isHanding("two")).toBe(false);
    hold.hold("two", deferred().promise);
    first.resolve();
    await vi.advanceTimersByTimeAsync(0);
    // The first one's settling does not end the hold on the second.
    expect(hold.isHanding("two")).toBe(true);
  });

  it("holds the first of messages entered back to back and empties the field at once for those that follow it", async () => {
    let clock = 0;
    // Each emptying with whether it came after a hold or within the Enter.
    const emptied: string[] = [];
    const hold = createSendHold(100, (body, held) => emptied.push(`${body}${held ? " (held)" : ""}`), 50, () => clock);
    const first = deferred();
    hold.hold("one", first.promise);
    clock = 5;
    first.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(emptied).toEqual(["one (held)"]);
    // Entered right after the field was freed: not held, though its message has not left.
    clock = 6;
    hold.release();
    hold.hold("two", deferred().promise);
    expect(emptied).toEqual(["one (held)", "two"]);
    expect(hold.isHanding("two")).toBe(true);
    clock = 40;
    hold.release();
    hold.hold("three", deferred().promise);
    expect(emptied).toEqual(["one (held)", "two", "three"]);
    // After a pause like a person's, the next is held again.
    clock = 90;
    hold.release();
    const fourth = deferred();
    hold.hold("four", fourth.promise);
    expect(emptied).toEqual(["one (held)", "two", "three"]);
    fourth.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(emptied).toEqual(["one (held)", "two", "three", "four (held)"]);
  });
});
