import { describe, expect, it } from "vitest";
import { computeWindow } from "./listWindow";

describe("list window", () => {
  it.each([
    { name: "no container", count: 500, viewport: null, range: [0, 500, 0, 0] },
    { name: "exactly 200 rows are built whole", count: 200, viewport: { scrollHeight: 8000, scrollTop: 4000, clientHeight: 400 }, range: [0, 200, 0, 0] },
    // 201 rows of 40 px: first row 0, 10 visible, 20 extra below
    { name: "201 rows at the top", count: 201, viewport: { scrollHeight: 8040, scrollTop: 0, clientHeight: 400 }, range: [0, 30, 0, 171 * 40] },
    // offset 4000 -> first 100; start 80, end 130
    { name: "in the middle", count: 300, viewport: { scrollHeight: 12000, scrollTop: 4000, clientHeight: 400 }, range: [80, 130, 3200, 170 * 40] },
    // 300 rows in 3000 px -> 10 px estimate, held at 24
    { name: "row height held at 24", count: 300, viewport: { scrollHeight: 3000, scrollTop: 240, clientHeight: 240 }, range: [0, 40, 0, 260 * 24] },
    // 300 rows in 60000 px -> 200 px, held at 80; offset 8000 -> first 100
    { name: "row height held at 80", count: 300, viewport: { scrollHeight: 60000, scrollTop: 8000, clientHeight: 800 }, range: [80, 130, 6400, 170 * 80] },
    { name: "at the end", count: 250, viewport: { scrollHeight: 10000, scrollTop: 9600, clientHeight: 400 }, range: [220, 250, 8800, 0] },
    { name: "an offset past the estimate never turns the window inside out", count: 250, viewport: { scrollHeight: 40000, scrollTop: 39000, clientHeight: 400 }, range: [250, 250, 20000, 0] },
    // At its end a list builds its last rows, whatever the offset says.
    // Nothing built yet (a conversation opening): offset 0 is also the end; 25 rows of 24 px visible.
    { name: "opening with no row laid out yet", count: 50_000, viewport: { scrollHeight: 600, scrollTop: 0, clientHeight: 600 }, range: [49_955, 50_000, 49_955 * 24, 0] },
    // Rows taller than the 80 px bound: the offset 39600 names row 495 of 250.
    { name: "at the end with rows taller than the estimate", count: 250, viewport: { scrollHeight: 40000, scrollTop: 39600, clientHeight: 400 }, range: [225, 250, 225 * 80, 0] },
    { name: "just inside the end's slack", count: 250, viewport: { scrollHeight: 10000, scrollTop: 9521, clientHeight: 400 }, range: [220, 250, 8800, 0] },
  ])("$name", ({ count, viewport, range }) => {
    const out = computeWindow(count, viewport);
    expect([out.startIndex, out.endIndex, out.topPad, out.bottomPad]).toEqual(range);
  });

  it("takes another threshold", () => {
    expect(computeWindow(60, { scrollHeight: 2400, scrollTop: 0, clientHeight: 400 }, 50).endIndex).toBe(30);
  });
});
