import { describe, expect, it } from "vitest";
import {
  MessageTooLongError,
  isChatMessage,
  isFiniteNumber,
  isHexKey,
  isInteger,
  isNonEmptyString,
  isStringList,
} from "./validators";

describe("value checks", () => {
  it.each([
    ["64 lower-case hex", "ab".repeat(32), true],
    ["64 upper-case hex", "AB".repeat(32), true],
    ["63 characters", "a".repeat(63), false],
    ["65 characters", "a".repeat(65), false],
    ["a non-hex character", "g" + "a".repeat(63), false],
    ["hex with a trailing newline", "a".repeat(64) + "\n", false],
    ["a number", 1, false],
  ])("isHexKey: %s", (_name, v, ok) => {
    expect(isHexKey(v)).toBe(ok);
  });

  it.each([
    [isNonEmptyString, "x", true],
    [isNonEmptyString, "", false],
    [isFiniteNumber, 0.5, true],
    [isFiniteNumber, Number.NaN, false],
    [isFiniteNumber, Number.POSITIVE_INFINITY, false],
    [isFiniteNumber, "1", false],
    [isInteger, 3, true],
    [isInteger, 3.0, true],
    [isInteger, 0.5, false],
    [isInteger, "3", false],
  ])("%o(%o) is %o", (check, v, ok) => {
    expect(check(v)).toBe(ok);
  });

  it.each([
    ["1000 texts, empty ones included", [...Array(999).fill("id"), ""], undefined, true],
    ["1001 texts", Array(1001).fill("id"), undefined, false],
    ["a number among texts", ["a", 1], undefined, false],
    ["within a smaller bound", ["a", "b"], 2, true],
    ["over a smaller bound", ["a", "b", "c"], 2, false],
    ["not an array", "a", undefined, false],
  ])("isStringList: %s", (_name, v, max, ok) => {
    expect(isStringList(v, max)).toBe(ok);
  });
});

describe("isChatMessage", () => {
  const chat = {
    id: "01J",
    senderPeerId: "a",
    recipientPeerId: "b",
    senderName: "",
    body: "hi",
    timestamp: 1,
  };

  it.each([
    ["a complete message with an empty sender name", {}, true],
    ["a body of 5000 characters", { body: "x".repeat(5000) }, true],
    ["a plain body of 5001 characters", { body: "x".repeat(5001) }, false],
    ["an encrypted body of 30056 characters", { body: "a".repeat(30056), encrypted: true }, true],
    ["an encrypted body of 30057 characters", { body: "a".repeat(30057), encrypted: true }, false],
    ["a long body that only claims encryption by a text flag", { body: "a".repeat(5001), encrypted: "true" }, false],
    ["a body of 5001 characters", { body: "x".repeat(5001) }, false],
    ["an empty id", { id: "" }, false],
    ["a missing recipient", { recipientPeerId: undefined }, false],
    ["a numeric sender name", { senderName: 5 }, false],
    ["a text timestamp", { timestamp: "1" }, false],
  ])("%s", (_name, change, ok) => {
    expect(isChatMessage({ ...chat, ...change })).toBe(ok);
  });

  it.each([null, "chat", [chat]])("refuses %o", (v) => {
    expect(isChatMessage(v)).toBe(false);
  });
});

it("MessageTooLongError names the body's length", () => {
  const err = new MessageTooLongError(5001);
  expect(err).toBeInstanceOf(Error);
  expect(err.name).toBe("MessageTooLongError");
  expect(err.message).toBe("Message body is too long (5001 characters, max 5000)");
});
