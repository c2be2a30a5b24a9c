import { describe, expect, it } from "vitest";
import { discoveryNotice, shownPresence } from "./reachability";

describe("shownPresence", () => {
  it.each([
    // discovery reached: the announced presence stands
    ["online", true, false, "online"],
    ["away", true, true, "away"],
    ["offline", true, true, "offline"],
    // discovery lost: a stale map shows nobody as there without a channel
    ["online", false, false, "offline"],
    ["away", false, false, "offline"],
    ["online", false, true, "online"],
    ["offline", false, true, "online"],
    ["away", false, true, "away"],
  ] as const)("%s, discovery %s, channel %s: %s", (presence, discovery, channel, expected) => {
    expect(shownPresence(presence, discovery, channel)).toBe(expected);
  });
});

describe("discoveryNotice", () => {
  it.each([
    [true, 0, null],
    [true, 3, null],
    [false, 0, null],
    [false, 2, "Discovery server unreachable: reconnecting (attempt 2)"],
  ])("connected %s, attempt %s", (connected, attempt, expected) => {
    expect(discoveryNotice(connected, attempt)).toBe(expected);
  });
});
