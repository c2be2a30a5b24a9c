import { describe, expect, it } from "vitest";
import { isBodyWithinLimit, isUsableX25519Key, loadPinnedKeys, usableKeyFor } from "./bodies";

const KEY = "ab".repeat(32);

describe("stored key values", () => {
  it.each([
    ["a pinned key", KEY, true],
    ["a pinned key in capitals", KEY.toUpperCase(), true],
    ["the empty key of a row made before any key exchange", "", false],
    ["the rotation placeholder", "pending-key-exchange", false],
    ["a short hex text", "ab".repeat(31), false],
  ])("%s can encrypt: %s", (_label, value, usable) => {
    expect(isUsableX25519Key(value)).toBe(usable);
    expect(usableKeyFor(new Map([["p", value]]), "p")).toBe(usable ? value : undefined);
  });

  it("loads only real keys, and never over a key already held", () => {
    const keys = new Map([["own", "11".repeat(32)]]);
    const loaded = loadPinnedKeys(keys, [
      { peerId: "a", x25519Public: KEY },
      { peerId: "b", x25519Public: "" },
      { peerId: "c", x25519Public: "pending-key-exchange" },
      { peerId: "own", x25519Public: KEY },
    ]);
    expect(loaded).toBe(1);
    expect([...keys]).toEqual([
      ["own", "11".repeat(32)],
      ["a", KEY],
    ]);
  });
});

describe("body bounds", () => {
  it.each([
    [5000, false, true],
    [5001, false, false],
    [30_056, true, true],
    [30_057, true, false],
    // Only a true flag raises the bound.
    [5001, "true", false],
  ])("%i characters with encrypted %s within the bound: %s", (length, encrypted, within) => {
    expect(isBodyWithinLimit("x".repeat(length), encrypted)).toBe(within);
  });
});
