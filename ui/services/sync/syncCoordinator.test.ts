import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessagePayload, CrChange } from "../../base/records";
import type { MetricName } from "../../base/metrics";
import { MAX_ENCRYPTED_BODY_LENGTH, MAX_SYNC_MESSAGES } from "../protocol/limits";
import type { PeerMessage } from "../protocol/dispatcher";
import { SyncOutbox } from "../../stores/sync/outbox";
import type { SyncBookmark } from "../../stores/sync/bookmarks";
import { CHANGESET_BUDGET, PACE_HIGH_WATER_BYTES, createSyncCoordinator } from "./syncCoordinator";
import type { SyncCommands, SyncConnection, SyncHandlerCtx } from "./syncCoordinator";
import { markChannelVerified } from "../protocol/verifiedChannels";
import type { AuthoredFields } from "../groups/authorship";

// Stands in for the back end's author signatures; the real ones are tested
// against the real back end beside the rule (../groups/authorship.test.ts).
const fakeSignature = (f: AuthoredFields) => `sig:${f.senderPeerId.slice(0, 1)}:${f.id}:${f.conversation}:${f.timestamp}:${f.kind}:${f.body}`;
const fakeAuthorship = {
  signMessageAuthor: async (f: AuthoredFields) => fakeSignature(f),
  verifyMessageAuthor: async (f: AuthoredFields, sig: string) => sig === fakeSignature(f),
};

const ME = "a".repeat(64);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);
const GROUP = "01GROUPGROUPGROUPGROUPGRP0";
const KEYED = "01KEYEDKEYEDKEYEDKEYEDKEY0";
const MY_SITE = "11".repeat(16);
const OTHER_SITE = "22".repeat(16);

class Conn implements SyncConnection {
  isOpen = true;
  bufferedAmount = 0;
  maxMessageSize = 262_144;
  readonly sent: string[] = [];
  send(text: string): boolean {
    if (!this.isOpen) return false;
    this.sent.push(text);
    return true;
  }
  messages(): Array<Record<string, unknown>> {
    return this.sent.map((t) => JSON.parse(t) as Record<string, unknown>);
  }
  ofType(type: string) {
    return this.messages().filter((m) => m.type === type);
  }
}

function chat(id: string, from: string, to: string, body = "hi"): ChatMessagePayload {
  return { id, senderPeerId: from, senderName: "", recipientPeerId: to, body, timestamp: 1, encrypted: false, messageType: "text" } as ChatMessagePayload;
}

function change(dbVersion: number, pk: string, cid: string, val: string | null = "v"): CrChange {
  return { table: "messages", pk: `'${pk}'`, cid, val, colVersion: 1, dbVersion, siteId: OTHER_SITE, cl: 1, seq: 0 };
}

function setup(
  options: { groups?: Array<{ id: string; members: string[] }>; held?: ChatMessagePayload[]; keyed?: string[] } = {},
) {
  const conns = new Map<string, Conn>();
  const held = new Map<string, ChatMessagePayload>((options.held ?? []).map((m) => [m.id, m]));
  const metrics: MetricName[] = [];
  const commands = {
    dbGetCrSyncStates: vi.fn(async () => []),
    dbSaveCrSyncState: vi.fn(async () => null),
    dbGetChangesSince: vi.fn(async (_site: string, _since: number, _limit?: number): Promise<CrChange[]> => []),
    dbApplyChanges: vi.fn(async (_changes: CrChange[]) => 0),
  } satisfies SyncCommands;
  const messages = {
    knownMessageIds: vi.fn((): string[] => [...held.keys()]),
    missingMessages: vi.fn((_a: string, _b: string, known: Iterable<string>): ChatMessagePayload[] => {
      const skip = new Set(known);
      return [...held.values()].filter((m) => !skip.has(m.id));
    }),
    addMessage: vi.fn((m: ChatMessagePayload) => {
      if (held.has(m.id)) return false;
      held.set(m.id, m);
      return true;
    }),
    loadNewMessages: vi.fn(async () => {}),
    // Every touched id counts as one the incremental load would miss, unless a test says otherwise.
    idsBeyondIncrementalLoad: vi.fn((ids: Iterable<string>) => new Set(ids)),
    takeSyncedRecords: vi.fn(async (_ids: ReadonlySet<string>) => {}),
  };
  const groupList = options.groups ?? [];
  const keyed = new Set(options.keyed ?? []);
  const groups = {
    getGroups: () => groupList,
    getGroup: (id: string) => groupList.find((g) => g.id === id),
    getGroupKey: (id: string) => (keyed.has(id) ? "99".repeat(32) : undefined),
  };
  const outbox = new SyncOutbox(null);
  const sync = createSyncCoordinator({
    commands,
    messages,
    groups,
    outbox,
    incrementMetric: (n) => metrics.push(n),
    sleep: () => Promise.resolve(),
    authorship: fakeAuthorship,
  });
  const crSyncMap = new Map<string, SyncBookmark>();
  const ctx: SyncHandlerCtx = {
    connMgr: { get: (peerId) => conns.get(peerId) },
    crSyncMap,
    localSiteId: MY_SITE,
    localPeerId: ME,
    identityRef: { current: { public_key: ME, fingerprint: "", display_name: "Me" } },
  };
  /** A channel; the own device's has proved itself by its key exchange unless told otherwise. */
  const open = (peerId: string, verified = peerId === ME) => {
    const conn = new Conn();
    conns.set(peerId, conn);
    if (verified) markChannelVerified(conn);
    return conn;
  };
  return { sync, ctx, commands, messages, held, metrics, crSyncMap, open, outbox };
}

const msg = (fields: Record<string, unknown>) => fields as PeerMessage;

describe("who gets change sets", () => {
  it.each([
    { name: "own other device, with a site id", peer: ME, site: MY_SITE, sent: "cr-sync-request" },
    { name: "own other device, no site id", peer: ME, site: null, sent: "sync-request" },
    { name: "another peer, with a site id", peer: BOB, site: MY_SITE, sent: "sync-request" },
  ])("startSync: $name asks with a $sent", ({ peer, site, sent }) => {
    const t = setup();
    const conn = t.open(peer);
    t.sync.startSync({ ...t.ctx, localSiteId: site }, peer);
    expect(conn.messages().map((m) => m.type)).toEqual([sent]);
  });

  it("asks a peer with no bookmark from 0 and then holds { '', 0 } for it", () => {
    const t = setup();
    const conn = t.open(ME);
    t.sync.startSync(t.ctx, ME);
    expect(conn.messages()[0]).toEqual({ v: 1, type: "cr-sync-request", siteId: MY_SITE, sinceVersion: 0 });
    expect(t.crSyncMap.get(ME)).toEqual({ siteId: "", lastSeenVersion: 0 });
  });

  // The relay's word that a channel is the user's other device is not
  // enough: change sets carry every conversation.
  it("a channel claiming the user's id exchanges no change set until its key exchange proves it", async () => {
    const t = setup();
    t.commands.dbGetChangesSince.mockResolvedValue([change(1, "m1", "body")]);
    const conn = t.open(ME, false);
    t.sync.startSync(t.ctx, ME);
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", siteId: OTHER_SITE, sinceVersion: 0 }));
    await t.sync.handleCrSyncResponse(t.ctx, ME, msg({ type: "cr-sync-response", changes: [change(1, "m1", "body")], dbVersion: 0 }));
    expect(conn.sent).toEqual([]);
    expect(t.commands.dbGetChangesSince).not.toHaveBeenCalled();
    expect(t.commands.dbApplyChanges).not.toHaveBeenCalled();
    expect(t.metrics).toEqual(["webrtc.rejected", "webrtc.rejected"]);

    markChannelVerified(conn);
    expect(conn.messages().map((m) => m.type)).toEqual(["cr-sync-request"]);
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", siteId: OTHER_SITE, sinceVersion: 0 }));
    await t.sync.idle(ME);
    expect(conn.messages().map((m) => m.type)).toEqual(["cr-sync-request", "cr-sync-response"]);
  });

  it("a new channel to the own device proves itself again", () => {
    const t = setup();
    t.open(ME);
    const again = t.open(ME, false);
    t.sync.startSync(t.ctx, ME);
    expect(again.sent).toEqual([]);
  });

  it("answers another peer's cr-sync-request with a sync-request and hands it no change", async () => {
    const t = setup();
    const conn = t.open(BOB);
    await t.sync.handleCrSyncRequest(t.ctx, BOB, msg({ type: "cr-sync-request", siteId: OTHER_SITE, sinceVersion: 0 }));
    expect(t.commands.dbGetChangesSince).not.toHaveBeenCalled();
    expect(conn.messages()).toEqual([
      { v: 1, type: "sync-request", conversationWith: ME, ranges: [{ after: "", upTo: null, count: 0, digest: "0000000000000000" }] },
    ]);
  });

  it("refuses another peer's cr-sync-response whole and counts it", async () => {
    const t = setup();
    t.crSyncMap.set(BOB, { siteId: OTHER_SITE, lastSeenVersion: 0 });
    await t.sync.handleCrSyncResponse(t.ctx, BOB, msg({ type: "cr-sync-response", changes: [change(1, "m1", "body")] }));
    expect(t.commands.dbApplyChanges).not.toHaveBeenCalled();
    expect(t.crSyncMap.get(BOB)?.lastSeenVersion).toBe(0);
    expect(t.metrics).toEqual(["webrtc.rejected"]);
  });

  it.each([
    { name: "a fractional version", fields: { siteId: OTHER_SITE, sinceVersion: 2.5 }, valid: false },
    { name: "no site id", fields: { sinceVersion: 0 }, valid: false },
    { name: "a negative version", fields: { siteId: OTHER_SITE, sinceVersion: -1 }, valid: true },
  ])("a cr-sync-request with $name", async ({ fields, valid }) => {
    const t = setup();
    t.open(ME);
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", ...fields }));
    expect(t.commands.dbGetChangesSince).toHaveBeenCalledTimes(valid ? 1 : 0);
    expect(t.metrics).toEqual(valid ? [] : ["webrtc.rejected"]);
  });
});

describe("answering the own device", () => {
  it("sends the change set in pages cut at versions, waiting while the channel is full", async () => {
    const t = setup();
    const conn = t.open(ME);
    conn.maxMessageSize = 4_096;
    const changes = Array.from({ length: 120 }, (_, i) => change(Math.floor(i / 3) + 1, `m${Math.floor(i / 3)}`, `c${i % 3}`, "x".repeat(50)));
    t.commands.dbGetChangesSince.mockResolvedValue(changes);
    // The channel drains only after three polls.
    let polls = 0;
    conn.bufferedAmount = PACE_HIGH_WATER_BYTES + 1;
    const sleepingSync = createSyncCoordinator({
      commands: t.commands,
      messages: t.messages,
      groups: { getGroups: () => [], getGroup: () => undefined },
      outbox: t.outbox,
      sleep: async () => {
        if (++polls === 3) conn.bufferedAmount = 0;
      },
    });
    await sleepingSync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", siteId: OTHER_SITE, sinceVersion: 0 }));
    await sleepingSync.idle(ME);
    expect(polls).toBe(3);
    const pages = conn.ofType("cr-sync-response");
    expect(pages.length).toBeGreaterThan(1);
    expect(pages.flatMap((p) => p.changes as CrChange[])).toEqual(changes);
    for (const text of conn.sent) expect(text.length).toBeLessThanOrEqual(4_096);
    for (const [i, page] of pages.entries()) {
      if (i === 0) continue;
      const prev = pages[i - 1].changes as CrChange[];
      expect((page.changes as CrChange[])[0].dbVersion).toBeGreaterThan(prev[prev.length - 1].dbVersion);
    }
  });

  it("reads a long history part by part from the last version of each, the next while this one's pages go out", async () => {
    const t = setup();
    const conn = t.open(ME);
    // 25,000 changes, five to a version: the back end's parts end at a version boundary at or past the limit.
    const all = Array.from({ length: 25_000 }, (_, i) => change(Math.floor(i / 5) + 1, `m${Math.floor(i / 5)}`, `c${i % 5}`, "v"));
    const asked: Array<[number, number | undefined]> = [];
    t.commands.dbGetChangesSince.mockImplementation(async (_site: string, since: number, limit?: number) => {
      asked.push([since, limit]);
      const rest = all.filter((c) => c.dbVersion > since);
      if (limit === undefined || rest.length <= limit) return rest;
      const cut = rest.findIndex((c, i) => i >= limit && c.dbVersion !== rest[i - 1].dbVersion);
      return cut < 0 ? rest : rest.slice(0, cut);
    });
    const sentBefore: number[] = [];
    const send = conn.send.bind(conn);
    conn.send = (text: string) => {
      sentBefore.push(asked.length);
      return send(text);
    };
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", siteId: OTHER_SITE, sinceVersion: 0 }));
    await t.sync.idle(ME);
    // A small first part, so the first page leaves soon, then full ones.
    expect(asked).toEqual([[0, 2_000], [400, 10_000], [2_400, 10_000], [4_400, 10_000]]);
    const pages = conn.ofType("cr-sync-response");
    expect(pages.flatMap((p) => p.changes as CrChange[])).toEqual(all);
    // The first page left before the second part was read, and the second
    // part was asked for before the first part's last page went out.
    expect(sentBefore[0]).toBe(1);
    const firstPartPages = pages.findIndex((p) => (p.changes as CrChange[])[0].dbVersion > 400);
    expect(sentBefore[firstPartPages - 1]).toBe(2);
  });

  it("an empty change set sends nothing", async () => {
    const t = setup();
    const conn = t.open(ME);
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", siteId: OTHER_SITE, sinceVersion: 0 }));
    expect(conn.sent).toEqual([]);
  });

  it("a device announcing another site id is asked again from 0, and that is stored", async () => {
    const t = setup();
    const conn = t.open(ME);
    t.crSyncMap.set(ME, { siteId: OTHER_SITE, lastSeenVersion: 500 });
    const newSite = "33".repeat(16);
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", siteId: newSite, sinceVersion: 0 }));
    expect(t.crSyncMap.get(ME)).toEqual({ siteId: newSite, lastSeenVersion: 0 });
    expect(t.commands.dbSaveCrSyncState).toHaveBeenCalledWith(ME, newSite, 0);
    expect(conn.ofType("cr-sync-request")).toEqual([{ v: 1, type: "cr-sync-request", siteId: MY_SITE, sinceVersion: 0 }]);
  });

  it("falls back to a sync-request when the changes cannot be read", async () => {
    const t = setup();
    const conn = t.open(ME);
    t.commands.dbGetChangesSince.mockRejectedValue(new Error("row read failed"));
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ type: "cr-sync-request", siteId: OTHER_SITE, sinceVersion: 0 }));
    expect(conn.messages().map((m) => m.type)).toEqual(["sync-request"]);
  });
});

describe("applying the own device's changes", () => {
  const apply = async (t: ReturnType<typeof setup>, changes: unknown[]) => {
    if (!t.ctx.connMgr.get(ME)) t.open(ME);
    await t.sync.handleCrSyncResponse(t.ctx, ME, msg({ type: "cr-sync-response", changes, dbVersion: 0 }));
    await t.sync.whenTaken();
    const calls = t.commands.dbApplyChanges.mock.calls as unknown as CrChange[][][];
    return calls[0]?.[0] ?? null;
  };

  it.each([
    { name: "versions 7, 7, 9 leave the bookmark at 9", versions: [7, 7, 9], start: 2, after: 9 },
    { name: "a page after an earlier one moves it on", versions: [12, 13], start: 9, after: 13 },
  ])("bookmark: $name", async ({ versions, start, after }) => {
    const t = setup();
    t.crSyncMap.set(ME, { siteId: OTHER_SITE, lastSeenVersion: start });
    await apply(t, versions.map((v, i) => change(v, `m${i}`, "body")));
    expect(t.crSyncMap.get(ME)?.lastSeenVersion).toBe(after);
    expect(t.commands.dbSaveCrSyncState).toHaveBeenCalledWith(ME, OTHER_SITE, after);
    expect(t.messages.loadNewMessages).toHaveBeenCalledTimes(1);
  });

  // A page that fails to apply must come again: later pages of the same
  // answer may apply, but the bookmark stays below the failed one.
  it("bookmark after a failed page stays below it until a new answer brings it", async () => {
    const t = setup();
    const conn = t.open(ME);
    t.crSyncMap.set(ME, { siteId: OTHER_SITE, lastSeenVersion: 0 });
    t.commands.dbApplyChanges.mockImplementation(async (changes: CrChange[]) => {
      if (changes.some((c) => c.dbVersion === 3)) throw new Error("failed to apply change: constraint");
      return 0;
    });
    const page = (versions: number[]) =>
      t.sync.handleCrSyncResponse(t.ctx, ME, msg({ type: "cr-sync-response", changes: versions.map((v) => change(v, `m${v}`, "body")), dbVersion: 0 }));
    await page([1, 2]);
    expect(t.crSyncMap.get(ME)?.lastSeenVersion).toBe(2);
    await page([3, 4]);
    await page([5, 6]);
    expect(t.crSyncMap.get(ME)?.lastSeenVersion).toBe(2);
    expect(t.commands.dbSaveCrSyncState).toHaveBeenLastCalledWith(ME, OTHER_SITE, 2);
    // The next request asks from 2 again; its pages move the bookmark on once they apply.
    t.sync.startSync(t.ctx, ME);
    expect(conn.ofType("cr-sync-request").at(-1)).toMatchObject({ sinceVersion: 2 });
    t.commands.dbApplyChanges.mockImplementation(async () => 0);
    await page([3, 4, 5, 6]);
    expect(t.crSyncMap.get(ME)?.lastSeenVersion).toBe(6);
  });

  it("the budget keeps a leading run and the bookmark stays below the first version it cut", async () => {
    const t = setup();
    t.crSyncMap.set(ME, { siteId: OTHER_SITE, lastSeenVersion: 0 });
    const big = "x".repeat(20_000);
    const changes = Array.from({ length: 60 }, (_, i) => change(i + 1, `m${i}`, "body", big));
    const applied = await apply(t, changes);
    const perChange = "messages".length + `'m10'`.length + "body".length + big.length + 20;
    const k = Math.floor(CHANGESET_BUDGET / perChange);
    expect(applied?.length).toBe(k);
    expect(t.crSyncMap.get(ME)?.lastSeenVersion).toBe(k);
  });

  it("a response from a peer with no bookmark is applied but records none", async () => {
    const t = setup();
    expect(await apply(t, [change(3, "m1", "body")])).toHaveLength(1);
    expect(t.crSyncMap.has(ME)).toBe(false);
    expect(t.commands.dbSaveCrSyncState).not.toHaveBeenCalled();
  });

  it("a failed apply keeps the bookmark and loads nothing", async () => {
    const t = setup();
    t.crSyncMap.set(ME, { siteId: OTHER_SITE, lastSeenVersion: 4 });
    t.commands.dbApplyChanges.mockRejectedValue(new Error("failed to apply change: constraint"));
    await apply(t, [change(8, "m1", "body")]);
    expect(t.crSyncMap.get(ME)?.lastSeenVersion).toBe(4);
    expect(t.messages.loadNewMessages).not.toHaveBeenCalled();
  });

  it.each([
    { name: "an encrypted body at the longest", cid: "body", length: MAX_ENCRYPTED_BODY_LENGTH, kept: true },
    { name: "a body one character over", cid: "body", length: MAX_ENCRYPTED_BODY_LENGTH + 1, kept: false },
    { name: "another column at 5,000", cid: "sender_name", length: 5_000, kept: true },
    { name: "another column over 5,000", cid: "sender_name", length: 5_001, kept: false },
  ])("val limit: $name", async ({ cid, length, kept }) => {
    const t = setup();
    const changes = [change(1, "row", "timestamp", "5"), change(1, "row", cid, "f".repeat(length)), change(1, "row", "encrypted", "1"), change(2, "other", "body", "ok")];
    const applied = await apply(t, changes);
    // A refused value refuses its whole row; other rows go on.
    expect(applied?.map((c) => c.pk)).toEqual(kept ? ["'row'", "'row'", "'row'", "'other'"] : ["'other'"]);
  });

  it("only the replicated tables, one line per refused change; malformed changes refuse their row silently", async () => {
    const t = setup();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const applied = await apply(t, [
      { ...change(1, "x", "name"), table: "known_keys" },
      change(2, "m1", "body"),
      { ...change(2, "m1", "timestamp"), colVersion: "1" },
      change(3, "m2", "body"),
    ]);
    expect(applied?.map((c) => c.pk)).toEqual(["'m2'"]);
    expect(warn.mock.calls.filter((c) => c.join(" ").includes('rejected change for disallowed table "known_keys"'))).toHaveLength(1);
    warn.mockRestore();
  });

  it("10,001 changes: nothing applied, the bookmark stays", async () => {
    const t = setup();
    t.crSyncMap.set(ME, { siteId: OTHER_SITE, lastSeenVersion: 1 });
    await apply(t, Array.from({ length: 10_001 }, (_, i) => change(i + 2, `m${i}`, "body")));
    expect(t.commands.dbApplyChanges).not.toHaveBeenCalled();
    expect(t.crSyncMap.get(ME)?.lastSeenVersion).toBe(1);
  });

  it("asks the store which touched ids the incremental load misses before it runs, and refreshes only those", async () => {
    const t = setup();
    const order: string[] = [];
    t.messages.idsBeyondIncrementalLoad.mockImplementation((ids: Iterable<string>) => {
      order.push("asked");
      return new Set([...ids].filter((id) => id === "01OLD"));
    });
    t.messages.loadNewMessages.mockImplementation(async () => {
      order.push("loaded");
    });
    await apply(t, [change(1, "01OLD", "body"), change(1, "01OLD", "edited"), change(2, "it''s", "body")]);
    expect(t.messages.idsBeyondIncrementalLoad).toHaveBeenCalledWith(new Set(["01OLD", "it's"]));
    expect(order).toEqual(["asked", "loaded"]);
    expect(t.messages.takeSyncedRecords).toHaveBeenCalledWith(new Set(["01OLD"]), expect.any(Map));

    t.messages.idsBeyondIncrementalLoad.mockReturnValue(new Set());
    t.messages.takeSyncedRecords.mockClear();
    await apply(t, [change(3, "01NEW", "body")]);
    expect(t.messages.takeSyncedRecords).not.toHaveBeenCalled();
  });

  it("hands the store every id a deletion touched, held or not, with the others it misses", async () => {
    const t = setup();
    t.messages.idsBeyondIncrementalLoad.mockImplementation((ids: Iterable<string>) => new Set([...ids].filter((id) => id === "01OLD")));
    const deletion = (dbVersion: number, pk: string): CrChange => ({ ...change(dbVersion, pk, "", null), cl: 2 });
    await apply(t, [change(1, "01OLD", "body"), deletion(2, "01GONE"), change(3, "01NEW", "body"), deletion(4, "it''s")]);
    expect(t.commands.dbApplyChanges).toHaveBeenCalledTimes(1);
    expect(t.commands.dbApplyChanges.mock.calls[0][0].map((c) => c.cid)).toEqual(["body", "", "body", ""]);
    expect(t.messages.takeSyncedRecords).toHaveBeenCalledWith(new Set(["01OLD", "01GONE", "it's"]), expect.any(Map));
  });
});

describe("message-level sync", () => {
  it("answers a sync-request in pages of at most 2,000 records within the size a receiver takes", () => {
    const held = Array.from({ length: 2_500 }, (_, i) => chat(`01M${String(i).padStart(6, "0")}`, BOB, ME));
    const t = setup({ held });
    const conn = t.open(BOB);
    conn.maxMessageSize = 524_288;
    t.sync.handleSyncRequest(t.ctx, BOB, msg({ type: "sync-request", conversationWith: BOB, knownIds: [] }));
    return t.sync.idle(BOB).then(() => {
      const pages = conn.ofType("sync-response");
      expect(pages.flatMap((p) => (p.messages as ChatMessagePayload[]).map((m) => m.id))).toEqual(held.map((m) => m.id));
      expect(pages.length).toBeGreaterThan(1);
      for (const page of pages) expect((page.messages as unknown[]).length).toBeLessThanOrEqual(MAX_SYNC_MESSAGES);
      for (const text of conn.sent) expect(text.length).toBeLessThanOrEqual(524_288);
    });
  });

  it("refuses a sync-request that names a third peer", () => {
    const t = setup({ held: [chat("m1", BOB, ME)] });
    const conn = t.open(BOB);
    t.sync.handleSyncRequest(t.ctx, BOB, msg({ type: "sync-request", conversationWith: CAROL, knownIds: [] }));
    expect(conn.sent).toEqual([]);
    expect(t.metrics).toEqual(["webrtc.rejected"]);
  });

  const signed = (m: ChatMessagePayload) => ({ ...m, signature: fakeSignature({ id: m.id, conversation: m.recipientPeerId, senderPeerId: m.senderPeerId, timestamp: m.timestamp, kind: "chat", body: m.body }) });
  const sealed = (m: ChatMessagePayload) => ({ ...m, encrypted: true });
  it.each([
    { name: "the peer's message to us", from: BOB, m: chat("m1", BOB, ME), kept: true },
    { name: "our message to the peer, handed back by the peer", from: BOB, m: chat("m2", ME, BOB), kept: false },
    { name: "our message, signed by us, relayed by the peer", from: BOB, m: signed(chat("m2", ME, GROUP)), kept: false },
    { name: "our message from our own proved device", from: ME, m: chat("m2", ME, BOB), kept: true },
    { name: "the peer's message to a third peer", from: BOB, m: chat("m3", BOB, CAROL), kept: false },
    { name: "a third peer's message to us", from: BOB, m: chat("m4", CAROL, ME), kept: false },
    { name: "a member's group message from the member itself", from: BOB, m: chat("m5", BOB, GROUP), kept: true },
    { name: "a member's group message relayed with its signature", from: BOB, m: signed(chat("m5", CAROL, GROUP)), kept: true },
    { name: "a member's group message relayed without a signature", from: BOB, m: chat("m5", CAROL, GROUP), kept: false },
    { name: "a relayed message whose signature is of another message", from: BOB, m: { ...signed(chat("m5", CAROL, GROUP)), body: "changed" }, kept: false },
    { name: "a held group's whose author it does not list", from: BOB, m: signed(chat("m6", "d".repeat(64), GROUP)), kept: false },
    { name: "a group not held", from: BOB, m: chat("m7", BOB, "01OTHERGROUPOTHERGROUPOTH0"), kept: false },
    { name: "a plain message in a keyed group, from its author", from: BOB, m: chat("m8", BOB, KEYED), kept: false },
    { name: "a sealed message in a keyed group, from its author", from: BOB, m: sealed(chat("m8", BOB, KEYED)), kept: true },
  ])("sync-response filter: $name", async ({ from, m, kept }) => {
    const t = setup({ groups: [{ id: GROUP, members: [ME, BOB, CAROL] }, { id: KEYED, members: [ME, BOB] }], keyed: [KEYED] });
    t.open(from);
    await t.sync.handleSyncResponse(t.ctx, from, msg({ type: "sync-response", messages: [m] }));
    expect(t.held.has(m.id)).toBe(kept);
    expect(t.metrics).toEqual(kept ? [] : ["sync.dropped"]);
  });

  it("takes nothing of the user's own from a channel claiming the user's id before its key exchange proved it", async () => {
    const t = setup();
    t.open(ME, false);
    await t.sync.handleSyncResponse(t.ctx, ME, msg({ type: "sync-response", messages: [chat("m1", ME, BOB)] }));
    expect(t.held.has("m1")).toBe(false);
  });

  it("a group listing the peer but not us is no shared conversation", () => {
    const t = setup({ groups: [{ id: GROUP, members: [BOB, CAROL] }] });
    const conn = t.open(BOB);
    t.sync.requestMissingMessages(t.ctx, BOB);
    expect(t.messages.knownMessageIds).toHaveBeenCalledWith(ME, BOB, []);
    expect(conn.messages()[0]).toMatchObject({ type: "sync-request", conversationWith: ME });
  });

  it("compares lists only once the stored history is held whole, in both directions", async () => {
    const t = setup({ held: [chat("m1", BOB, ME)] });
    let whole!: () => void;
    const reading = new Promise<void>((resolve) => (whole = resolve));
    const withPages = createSyncCoordinator({
      commands: t.commands,
      messages: { ...t.messages, whenWhole: () => reading },
      groups: { getGroups: () => [], getGroup: () => undefined },
      outbox: new SyncOutbox(null),
      incrementMetric: () => {},
      sleep: () => Promise.resolve(),
    });
    const conn = t.open(BOB);
    withPages.requestMissingMessages(t.ctx, BOB);
    withPages.handleSyncRequest(t.ctx, BOB, msg({ type: "sync-request", conversationWith: BOB, knownIds: [] }));
    await Promise.resolve();
    expect(conn.sent).toEqual([]);
    // An older page comes in before the history is whole: both lists include it.
    t.held.set("m0", chat("m0", ME, BOB));
    whole();
    await reading;
    await withPages.idle(BOB);
    expect(conn.ofType("sync-request")[0].ranges).toMatchObject([{ after: "", upTo: null, count: 2 }]);
    const answered = conn.ofType("sync-response").flatMap((p) => (p.messages as ChatMessagePayload[]).map((m) => m.id));
    expect(answered).toEqual(["m1", "m0"]);
  });

  it("refuses a sync-response of 2,001 messages whole", () => {
    const t = setup();
    t.sync.handleSyncResponse(t.ctx, BOB, msg({ type: "sync-response", messages: Array.from({ length: 2_001 }, (_, i) => chat(`m${i}`, BOB, ME)) }));
    expect(t.messages.addMessage).not.toHaveBeenCalled();
    expect(t.metrics).toEqual(["webrtc.rejected"]);
  });
});

describe("push and waiting edits", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("two pushes 100 ms apart become one, 200 ms after the second; none without the own device", () => {
    const t = setup();
    t.sync.schedulePush(t.ctx);
    expect(vi.getTimerCount()).toBe(0);
    const own = t.open(ME);
    t.sync.schedulePush(t.ctx);
    vi.advanceTimersByTime(100);
    t.sync.schedulePush(t.ctx);
    vi.advanceTimersByTime(199);
    expect(own.sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(own.messages()).toEqual([{ v: 1, type: "cr-sync-push" }]);
  });

  it("retries a start twice, 1,000 and 2,000 ms apart, then gives up", () => {
    const t = setup();
    t.sync.startSync(t.ctx, BOB);
    vi.advanceTimersByTime(1_000);
    expect(vi.getTimerCount()).toBe(1);
    const conn = t.open(BOB);
    vi.advanceTimersByTime(2_000);
    expect(conn.ofType("sync-request")).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("sends the edits and deletions held for a peer when its channel opens, once", () => {
    const t = setup();
    t.outbox.recordEdit(BOB, "m1", "new text", false);
    t.outbox.recordDelete(BOB, "m2");
    t.outbox.recordDelete(CAROL, "m3");
    const conn = t.open(BOB);
    t.sync.startSync(t.ctx, BOB);
    t.sync.startSync(t.ctx, BOB);
    expect(conn.messages().filter((m) => m.type !== "sync-request")).toEqual([
      { type: "message-edit", messageId: "m1", newBody: "new text", encrypted: false, v: 1 },
      { type: "message-deleted", messageIds: ["m2"], v: 1 },
    ]);
    expect(t.outbox.pendingFor(CAROL)).toHaveLength(1);
  });
});

describe("message-level sync by ranges between two peers", () => {
  /** Two coordinators, each with its own held messages, passing their texts to each other until both are quiet. */
  async function exchange(mine: ChatMessagePayload[], theirs: ChatMessagePayload[]) {
    const a = setup({ held: mine });
    const b = setup({ held: theirs });
    b.ctx.localPeerId = BOB;
    b.ctx.identityRef = { current: { public_key: BOB, fingerprint: "", display_name: "Bob" } };
    const toBob = a.open(BOB);
    const toMe = b.open(ME);
    let bytes = 0;
    a.sync.requestMissingMessages(a.ctx, BOB);
    for (let round = 0; round < 20; round++) {
      const fromA = toBob.sent.splice(0);
      const fromB = toMe.sent.splice(0);
      if (fromA.length === 0 && fromB.length === 0) break;
      for (const text of fromA) {
        bytes += text.length;
        await b.sync.peerHandlers[JSON.parse(text).type as "sync-request"]!(b.ctx as never, ME, JSON.parse(text));
      }
      await b.sync.idle(ME);
      for (const text of fromB) {
        bytes += text.length;
        await a.sync.peerHandlers[JSON.parse(text).type as "sync-request"]!(a.ctx as never, BOB, JSON.parse(text));
      }
      await a.sync.idle(BOB);
    }
    return { a, bytes };
  }

  it("a conversation of 6,000 messages catches up after one side missed 100", async () => {
    const history = Array.from({ length: 6_000 }, (_, i) => chat(`01J${String(i).padStart(23, "0")}`, BOB, ME, `m${i}`));
    const { a, bytes } = await exchange(history.slice(0, 5_900), history);
    expect(a.held.size).toBe(6_000);
    expect(a.metrics).toEqual([]);
    // The 100 records, a leaf's worth more and a few ranges: less than the list of ids it replaces.
    const idList = JSON.stringify({ v: 1, type: "sync-request", conversationWith: ME, knownIds: history.slice(0, 5_900).map((m) => m.id) });
    expect(bytes).toBeLessThan(64 * 1024);
    expect(bytes).toBeLessThan(idList.length / 2);
  });

  it("a gap asks the peer again, once in ten seconds", () => {
    vi.useFakeTimers();
    try {
      const t = setup();
      const conn = t.open(BOB);
      t.sync.requestOnGap(t.ctx, BOB);
      t.sync.requestOnGap(t.ctx, BOB);
      expect(conn.ofType("sync-request")).toHaveLength(1);
      vi.advanceTimersByTime(10_000);
      t.sync.requestOnGap(t.ctx, BOB);
      expect(conn.ofType("sync-request")).toHaveLength(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("refuses a request whose ranges are malformed, and answers a peer that still lists its ids", () => {
    const t = setup({ held: [chat("m1", BOB, ME)] });
    const conn = t.open(BOB);
    t.sync.handleSyncRequest(t.ctx, BOB, msg({ type: "sync-request", conversationWith: BOB, ranges: [{ after: 5 }] }));
    expect(t.metrics).toEqual(["webrtc.rejected"]);
    t.sync.handleSyncRequest(t.ctx, BOB, msg({ type: "sync-request", conversationWith: BOB, knownIds: [] }));
    return t.sync.idle(BOB).then(() => expect(conn.ofType("sync-response")).toHaveLength(1));
  });
});
