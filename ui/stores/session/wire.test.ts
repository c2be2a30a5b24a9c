import { describe, expect, it } from "vitest";
import { wire } from "./wire";

describe("wire", () => {
  it("puts v = 1 after the message's own fields", () => {
    expect(wire({ type: "presence", status: "online" })).toBe('{"type":"presence","status":"online","v":1}');
  });

  it.each([0, 2, "1", null])("a v the message holds (%o) keeps its place and becomes 1", (v) => {
    expect(wire({ v, type: "sync-request", knownIds: [] })).toBe('{"v":1,"type":"sync-request","knownIds":[]}');
  });

  it("does not change the caller's object", () => {
    const message = { type: "typing", isTyping: true };
    wire(message);
    expect(message).toEqual({ type: "typing", isTyping: true });
  });
});
