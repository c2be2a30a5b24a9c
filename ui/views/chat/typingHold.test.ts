import { describe, expect, it } from "vitest";
import type { HeldMessage } from "../../stores/messages";
import { awaitedRowOf } from "./typingHold";

const PEER = "b".repeat(64);
const OWN = "a".repeat(64);
const row = (id: string, senderPeerId: string) => ({ id, senderPeerId }) as HeldMessage;

describe("the row a stopped typing line waits for", () => {
  it.each([
    ["the peer's newest message is not shown yet", [row("1", OWN), row("2", PEER)], "1", "2"],
    ["the peer's newest message is shown", [row("1", OWN), row("2", PEER)], "2", null],
    ["the newest message is the user's own", [row("1", PEER), row("2", OWN)], "1", null],
    ["nothing is shown yet", [row("1", PEER)], undefined, "1"],
    ["the conversation is empty", [], undefined, null],
  ] as const)("%s", (_, stored, shownLastId, expected) => {
    expect(awaitedRowOf(stored, PEER, shownLastId)).toBe(expected);
  });
});
