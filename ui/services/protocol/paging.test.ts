import { describe, expect, it } from "vitest";
import { wire } from "../../stores/session/wire";
import { utf8ByteLength } from "./limits";
import { splitIntoPages } from "./paging";

const receipt = (ids: string[]) => wire({ type: "message-read", messageIds: ids });

describe("splitIntoPages", () => {
  it("fills each page as far as the byte limit allows, in order, losing nothing", () => {
    const ids = Array.from({ length: 5000 }, (_, i) => `01J${String(i).padStart(23, "0")}`);
    const limit = 16_384;
    const pages = splitIntoPages(ids, receipt, limit);
    expect(pages.flat()).toEqual(ids);
    for (const page of pages) expect(utf8ByteLength(receipt(page))).toBeLessThanOrEqual(limit);
    // Full pages: one more id would not have fitted.
    for (const [i, page] of pages.slice(0, -1).entries()) {
      expect(utf8ByteLength(receipt([...page, pages[i + 1][0]]))).toBeGreaterThan(limit);
    }
  });

  it("counts bytes, not characters", () => {
    const names = Array.from({ length: 10 }, () => "€".repeat(100));
    const pages = splitIntoPages(names, (page) => wire({ type: "t", names: page }), 1000);
    for (const page of pages) expect(utf8ByteLength(wire({ type: "t", names: page }))).toBeLessThanOrEqual(1000);
    expect(pages.length).toBeGreaterThan(3);
  });

  it("bounds the number of entries per page", () => {
    const pages = splitIntoPages(["a", "b", "c", "d", "e"], receipt, 1_000_000, { maxItems: 2 });
    expect(pages).toEqual([["a", "b"], ["c", "d"], ["e"]]);
  });

  it("leaves out, and reports, an entry too large for any page", () => {
    const tooLarge: string[] = [];
    const pages = splitIntoPages(["a", "x".repeat(200), "b"], receipt, 100, { onTooLarge: (i) => tooLarge.push(i) });
    expect(pages).toEqual([["a"], ["b"]]);
    expect(tooLarge).toEqual(["x".repeat(200)]);
  });

  it("gives no pages for no entries", () => {
    expect(splitIntoPages([], receipt, 100)).toEqual([]);
  });
});
