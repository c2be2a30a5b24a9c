import { describe, expect, it } from "vitest";
import type { CrChange } from "../../base/records";
import { MAX_MESSAGE_SIZE, MAX_SYNC_MESSAGES, utf8ByteLength } from "../protocol/limits";
import { changeResponseText, messageResponseText, pageChanges, pageMessages } from "./pages";

function change(dbVersion: number, seq: number, val = "x"): CrChange {
  return { table: "messages", pk: `'id${dbVersion}'`, cid: `c${seq}`, val, colVersion: 1, dbVersion, siteId: "AB".repeat(16), cl: 1, seq };
}

/** Versions 1..n, `perVersion` changes each. */
function history(n: number, perVersion: number, val = "x"): CrChange[] {
  const out: CrChange[] = [];
  for (let v = 1; v <= n; v++) for (let s = 0; s < perVersion; s++) out.push(change(v, s, val));
  return out;
}

const bytes = (page: CrChange[]) => utf8ByteLength(changeResponseText(page));

describe("pageChanges", () => {
  it("cuts only between versions, each page within the byte limit, losing nothing", () => {
    const changes = history(300, 3, "é".repeat(40));
    const limit = 8_192;
    const { pages, stoppedAt } = pageChanges(changes, limit);
    expect(stoppedAt).toBeNull();
    expect(pages.flat()).toEqual(changes);
    for (const [i, page] of pages.entries()) {
      expect(bytes(page)).toBeLessThanOrEqual(limit);
      if (i > 0) expect(page[0].dbVersion).not.toBe(pages[i - 1][pages[i - 1].length - 1].dbVersion);
    }
    // Full pages: the next version would not have fitted.
    for (const [i, page] of pages.slice(0, -1).entries()) {
      const next = pages[i + 1].filter((c) => c.dbVersion === pages[i + 1][0].dbVersion);
      expect(bytes([...page, ...next])).toBeGreaterThan(limit);
    }
  });

  it.each([
    { name: "exactly at the byte limit: one page", slack: 0, pages: 1 },
    { name: "one byte under the two versions: two pages", slack: -1, pages: 2 },
  ])("$name", ({ slack, pages: expected }) => {
    const changes = history(2, 2);
    const limit = bytes(changes) + slack;
    const { pages } = pageChanges(changes, limit);
    expect(pages).toHaveLength(expected);
    expect(pages.flat()).toEqual(changes);
  });

  it.each([
    { name: "at the change limit", versions: 5, per: 2, max: 10, pages: [10] },
    { name: "one version over the change limit", versions: 6, per: 2, max: 10, pages: [10, 2] },
    { name: "a version that would straddle the limit goes whole to the next page", versions: 4, per: 3, max: 10, pages: [9, 3] },
  ])("count: $name", ({ versions, per, max, pages: sizes }) => {
    const { pages, stoppedAt } = pageChanges(history(versions, per), MAX_MESSAGE_SIZE, max);
    expect(pages.map((p) => p.length)).toEqual(sizes);
    expect(stoppedAt).toBeNull();
  });

  it("stops before a version too large for any page, so no later page moves the bookmark past it", () => {
    const changes = [...history(2, 1), ...[0, 1, 2].map((s) => change(3, s, "y".repeat(400))), change(4, 0)];
    const { pages, stoppedAt } = pageChanges(changes, bytes(changes.slice(0, 3)) + 100);
    expect(stoppedAt).toBe(3);
    expect(pages.flat().map((c) => c.dbVersion)).toEqual([1, 2]);
  });

  it("10,001 changes in one version are never sent in part", () => {
    const { pages, stoppedAt } = pageChanges(history(1, 10_001, ""), Number.MAX_SAFE_INTEGER);
    expect(pages).toEqual([]);
    expect(stoppedAt).toBe(1);
  });
});

describe("pageMessages", () => {
  const message = (i: number) => ({ id: `01J${String(i).padStart(23, "0")}`, senderPeerId: "a", recipientPeerId: "b", senderName: "", body: "hi", timestamp: i });

  it("holds at most MAX_SYNC_MESSAGES records a page", () => {
    const all = Array.from({ length: 4_500 }, (_, i) => message(i));
    const pages = pageMessages(all, MAX_MESSAGE_SIZE);
    expect(pages.map((p) => p.length)).toEqual([MAX_SYNC_MESSAGES, MAX_SYNC_MESSAGES, 500]);
    expect(pages.flat()).toEqual(all);
  });

  it("keeps each page within the byte limit with long bodies", () => {
    const all = Array.from({ length: 60 }, (_, i) => ({ ...message(i), body: "f".repeat(30_056) }));
    const pages = pageMessages(all, 262_144);
    expect(pages.flat()).toEqual(all);
    for (const page of pages) expect(utf8ByteLength(messageResponseText(page))).toBeLessThanOrEqual(262_144);
    expect(pages.length).toBeGreaterThan(1);
  });
});
