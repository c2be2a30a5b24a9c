import { describe, expect, it } from "vitest";
import { computeSafetyNumber, safetyBytes, safetyGroups, safetyRows } from "./safetyNumber";

const hexOf = (bytes: number[]) => bytes.map((b) => b.toString(16).padStart(2, "0")).join("");
const KEY_A = "0102030405" + "ab".repeat(27);
const KEY_B = "f".repeat(64);

describe("computeSafetyNumber", () => {
  it("gives 19365 for the bytes 1 to 5 at the start of a group", () => {
    expect(computeSafetyNumber(KEY_A, KEY_B).split(" ")[0]).toBe("19365");
    expect(safetyGroups([1, 2, 3, 4, 5, 0, 0, 0, 0, 0])[0]).toBe("19365");
  });

  it("is the same for both orders and has 12 groups of 5 digits", () => {
    const one = computeSafetyNumber(KEY_A, KEY_B);
    expect(computeSafetyNumber(KEY_B, KEY_A)).toBe(one);
    expect(one).toMatch(/^\d{5}( \d{5}){11}$/);
  });

  it("uses the 32 bytes of the smaller key, then the first 28 of the larger", () => {
    const small = Array.from({ length: 32 }, (_, i) => i);
    const large = Array.from({ length: 32 }, (_, i) => 200 + (i % 50));
    const bytes = safetyBytes(hexOf(small) + hexOf(large));
    expect(bytes).toEqual([...small, ...large.slice(0, 28)]);
    const expected = safetyGroups([...small, ...large.slice(0, 28)]).join(" ");
    expect(computeSafetyNumber(hexOf(large), hexOf(small))).toBe(expected);
  });

  it("keeps leading zeros: five zero bytes give 00000", () => {
    const zeros = "0".repeat(64);
    expect(computeSafetyNumber(zeros, zeros)).toBe(Array(12).fill("00000").join(" "));
  });

  it("gives two equal keys the number of the key joined to itself", () => {
    const key = hexOf(Array.from({ length: 32 }, (_, i) => (i * 37) % 256));
    expect(computeSafetyNumber(key, key)).toBe(safetyGroups(safetyBytes(key + key)).join(" "));
  });

  it.each([
    ["two empty keys", "", "", Array(12).fill("00000").join(" ")],
    // One byte, 0x01: every group reads 1,1,1,1,1.
    ["one byte in all", "", "01", Array(12).fill("10305").join(" ")],
  ])("wraps positions round short keys: %s", (_name, a, b, expected) => {
    expect(computeSafetyNumber(a, b)).toBe(expected);
  });

  it("wraps a list of two bytes the same way as the bytes repeated", () => {
    expect(computeSafetyNumber("", "0a0b")).toBe(safetyGroups(Array(60).fill(0).map((_, i) => (i % 2 === 0 ? 10 : 11))).join(" "));
  });
});

describe("reading pairs of hexadecimal digits", () => {
  it.each([
    // A pair whose first character is no digit is skipped, whatever follows.
    ["0x", [0]],
    ["0x10", [0, 16]],
    [" a", []],
    ["+a", []],
    ["-a", []],
    ["x1", []],
    // A second character that is no digit leaves the first digit's value.
    ["a ", [10]],
    ["a-", [10]],
    ["f", [15]],
    ["FF", [255]],
    ["fF0", [255, 0]],
    ["zz01", [1]],
  ])("%j reads as %j", (text, bytes) => {
    expect(safetyBytes(text)).toEqual(bytes);
  });

  it("stops at 60 bytes", () => {
    expect(safetyBytes("11".repeat(100))).toHaveLength(60);
  });
});

describe("safetyRows", () => {
  it("lays the number out in 4 rows of 3 groups", () => {
    const rows = safetyRows(computeSafetyNumber(KEY_A, KEY_B));
    expect(rows).toHaveLength(4);
    expect(rows.every((row) => row.length === 3)).toBe(true);
    expect(rows.flat().join(" ")).toBe(computeSafetyNumber(KEY_A, KEY_B));
  });
});
