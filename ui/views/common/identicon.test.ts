import { describe, expect, it } from "vitest";
import { colourText, identiconBytes, identiconCells, identiconColour } from "./identicon";

describe("identicon", () => {
  it.each<[string, number[]]>([
    ["0102030405060708ffff", [1, 2, 3, 4, 5, 6, 7, 8]],
    ["abc", [0xab, 0, 0, 0, 0, 0, 0, 0]],
    ["", [0, 0, 0, 0, 0, 0, 0, 0]],
    ["ff00ff00ff0", [0xff, 0, 0xff, 0, 0xff, 0, 0, 0]],
  ])("bytes of %j", (id, bytes) => {
    expect(identiconBytes(id)).toEqual(bytes);
  });

  it.each<[string, string]>([
    // hue (0x68 + 256 * 0x01) mod 360 = 360 mod 360 = 0
    ["6801000000000000", "hsl(0, 50%, 55%)"],
    // hue (0xff + 256 * 0xff) mod 360 = 65535 mod 360 = 15; 0x1d = 29 -> 79 %; 0x0e = 14 -> 69 %
    ["ffff1d0e00000000", "hsl(15, 79%, 69%)"],
    // 30 mod 30 wraps to 50 %, 15 mod 15 wraps to 55 %
    ["00001e0f", "hsl(0, 50%, 55%)"],
    ["", "hsl(0, 50%, 55%)"],
  ])("colour of %s", (id, colour) => {
    expect(colourText(identiconColour(identiconBytes(id)))).toBe(colour);
  });

  it("an empty id has no cells", () => {
    expect(identiconCells(identiconBytes(""))).toEqual([]);
  });

  it.each<[string, string, [number, number][]]>([
    ["bit 0 is the top-left cell and its mirror", "0000000001", [[0, 0], [0, 4]]],
    ["bit 1 is column 1 and its mirror column 3", "0000000002", [[0, 1], [0, 3]]],
    ["bit 2 is the middle column, not mirrored", "0000000004", [[0, 2]]],
    ["bit 3 starts row 1", "0000000008", [[1, 0], [1, 4]]],
    ["bit 8 (byte 5, bit 0) is row 2 column 2", "000000000001", [[2, 2]]],
    ["bit 14 (byte 5, bit 6) is row 4 column 2", "000000000040", [[4, 2]]],
    ["byte 5's top bit and bytes 6 and 7 are not used", "00000000000080ffff", []],
  ])("%s", (_name, id, cells) => {
    expect(identiconCells(identiconBytes(id))).toEqual(cells);
  });

  it("is symmetric for any id", () => {
    const cells = identiconCells(identiconBytes("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
    const set = new Set(cells.map(([r, c]) => `${r},${c}`));
    for (const [r, c] of cells) expect(set.has(`${r},${4 - c}`)).toBe(true);
  });
});
