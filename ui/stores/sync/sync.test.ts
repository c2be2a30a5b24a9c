import { describe, expect, it, vi } from "vitest";
import { loadBookmarks, noteSiteId, saveBookmark } from "./bookmarks";
import type { BookmarkMap } from "./bookmarks";
import { OUTBOX_KEY, SyncOutbox } from "./outbox";
import type { OutboxStorage } from "./outbox";

class MemoryStorage implements OutboxStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
}

describe("noteSiteId", () => {
  it.each([
    { name: "a peer seen for the first time", held: undefined, announced: "S1", after: { siteId: "S1", lastSeenVersion: 0 }, reset: false },
    { name: "the same site again keeps its place", held: { siteId: "S1", lastSeenVersion: 40 }, announced: "S1", after: { siteId: "S1", lastSeenVersion: 40 }, reset: false },
    { name: "the same site in other letter case", held: { siteId: "ab12", lastSeenVersion: 40 }, announced: "AB12", after: { siteId: "AB12", lastSeenVersion: 40 }, reset: false },
    { name: "another site starts again from 0", held: { siteId: "S1", lastSeenVersion: 40 }, announced: "S2", after: { siteId: "S2", lastSeenVersion: 0 }, reset: true },
    { name: "a site learnt for a bookmark that had none", held: { siteId: "", lastSeenVersion: 40 }, announced: "S2", after: { siteId: "S2", lastSeenVersion: 40 }, reset: false },
    { name: "another site at 0 is no reset", held: { siteId: "S1", lastSeenVersion: 0 }, announced: "S2", after: { siteId: "S2", lastSeenVersion: 0 }, reset: false },
  ])("$name", ({ held, announced, after, reset }) => {
    const map: BookmarkMap = new Map();
    if (held) map.set("peer", { ...held });
    const result = noteSiteId(map, "peer", announced);
    expect(result.reset).toBe(reset);
    expect(map.get("peer")).toEqual(after);
    expect(result.bookmark).toBe(map.get("peer"));
  });
});

describe("stored bookmarks", () => {
  it("load the stored rows and keep the map as it was when the command fails", async () => {
    const map: BookmarkMap = new Map([["kept", { siteId: "K", lastSeenVersion: 1 }]]);
    await loadBookmarks(map, {
      dbGetCrSyncStates: async () => [{ peerId: "p", siteId: "S", lastSeenVersion: 9 }],
      dbSaveCrSyncState: vi.fn(),
    });
    expect(map.get("p")).toEqual({ siteId: "S", lastSeenVersion: 9 });

    await loadBookmarks(map, { dbGetCrSyncStates: () => Promise.reject(new Error("locked")), dbSaveCrSyncState: vi.fn() });
    expect([...map.keys()]).toEqual(["kept", "p"]);
  });

  it("save with the peer, its site and version, and a failure does not escape", async () => {
    const save = vi.fn().mockRejectedValue(new Error("disk full"));
    saveBookmark("p", { siteId: "", lastSeenVersion: 3 }, { dbGetCrSyncStates: vi.fn(), dbSaveCrSyncState: save });
    await Promise.resolve();
    expect(save).toHaveBeenCalledWith("p", "", 3);
  });
});

describe("SyncOutbox", () => {
  it("keeps what waits across a restart, per peer", () => {
    const storage = new MemoryStorage();
    const before = new SyncOutbox(storage);
    before.recordEdit("bob", "m1", "cipher", true);
    before.recordDelete("carol", "m2");

    const after = new SyncOutbox(storage);
    expect(after.pendingFor("bob")).toEqual([{ peerId: "bob", kind: "edit", messageId: "m1", newBody: "cipher", encrypted: true }]);
    expect(after.pendingFor("carol")).toEqual([{ peerId: "carol", kind: "delete", messageId: "m2" }]);

    after.remove(after.pendingFor("bob"));
    expect(new SyncOutbox(storage).pendingFor("bob")).toEqual([]);
    expect(new SyncOutbox(storage).size).toBe(1);
  });

  it.each([
    { name: "a second edit replaces the first", steps: [["edit", "v1"], ["edit", "v2"]], left: [{ kind: "edit", newBody: "v2" }] },
    { name: "a deletion replaces the edits", steps: [["edit", "v1"], ["delete"]], left: [{ kind: "delete" }] },
    { name: "an edit after the deletion is not kept", steps: [["delete"], ["edit", "v3"]], left: [{ kind: "delete" }] },
  ])("$name", ({ steps, left }) => {
    const outbox = new SyncOutbox(new MemoryStorage());
    for (const [kind, body] of steps) {
      if (kind === "edit") outbox.recordEdit("bob", "m1", body as string, false);
      else outbox.recordDelete("bob", "m1");
    }
    expect(outbox.pendingFor("bob")).toMatchObject(left);
  });

  it("reads nothing from unreadable or foreign storage", () => {
    for (const stored of ["{", "{}", JSON.stringify([{ peerId: "", kind: "delete", messageId: "m" }, { kind: "edit" }, 5])]) {
      const storage = new MemoryStorage();
      storage.setItem(OUTBOX_KEY, stored);
      expect(new SyncOutbox(storage).size).toBe(0);
    }
  });
});
