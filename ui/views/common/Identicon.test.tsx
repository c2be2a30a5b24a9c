import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { colourText, IDENTICON_GRID, identiconBytes, identiconCells, identiconColour } from "./identicon";
import { Identicon } from "./Identicon";

/** The squares a path of `M x y h w v w h -w z` steps draws, as [x, y, side]. */
function squaresOf(d: string): number[][] {
  const squares: number[][] = [];
  const step = /M(-?[\d.]+) (-?[\d.]+)h(-?[\d.]+)v(-?[\d.]+)h(-?[\d.]+)z/gy;
  let match: RegExpExecArray | null;
  let end = 0;
  while ((match = step.exec(d)) !== null) {
    const [x, y, right, down, left] = match.slice(1).map(Number);
    expect([down, left]).toEqual([right, -right]);
    squares.push([x, y, right]);
    end = step.lastIndex;
  }
  expect(end).toBe(d.length);
  return squares;
}

describe("the avatar", () => {
  it.each<[string, number]>([
    ["0000000001", 20],
    ["00000000ff7f", 24],
    ["a1b2c3d4e5f60718", 32],
    ["0102030405060708", 25],
  ])("of %s at %i px fills exactly the grid's set cells in the id's colour", (id, size) => {
    const markup = renderToStaticMarkup(createElement(Identicon, { publicKey: id, size }));
    const cell = size / IDENTICON_GRID;
    const bytes = identiconBytes(id);
    const wanted = identiconCells(bytes).map(([row, column]) => [column * cell, row * cell, cell]);
    const path = /<path d="([^"]*)" fill="([^"]*)"/.exec(markup);
    expect(path).not.toBeNull();
    expect(squaresOf(path![1])).toEqual(wanted);
    expect(path![2]).toBe(colourText(identiconColour(bytes)));
  });

  it("of an id with no set cells draws the ground alone", () => {
    const markup = renderToStaticMarkup(createElement(Identicon, { publicKey: "", size: 20 }));
    expect(markup).toContain("<rect");
    expect(markup).not.toContain("<path");
  });
});
