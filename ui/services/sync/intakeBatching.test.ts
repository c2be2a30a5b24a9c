// The stores take applied pages behind the applies: a burst of pages from the
// user's other device must leave the stores as page-by-page intake would, a
// failure must not take the other pages' rows with it, and a bookmark moves
// only once its page is stored.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CrChange, MessageRecord, ReactionRecord } from "../../base/records";
import type { PeerMessage } from "../protocol/dispatcher";
import { markChannelVerified } from "../protocol/verifiedChannels";
import { SyncOutbox } from "../../stores/sync/outbox";
import { createMessageStore } from "../../stores/messages/messageStore";
import { createReactionStore } from "../../stores/messages/reactionStore";
import { BOB, ME, fakeMessageCommands, fakeReactionCommands, nthId, row } from "../../stores/messages/testSupport";
import { createSyncedIntake } from "./intake";
import { createSyncCoordinator } from "./syncCoordinator";
import type { SyncConnection, SyncHandlerCtx } from "./syncCoordinator";

const OTHER_SITE = "22".repeat(16);

/** What a page does to the database, and the changes that say so. */
interface Page {
  version: number;
  put?: MessageRecord[];
  edit?: Array<[string, string]>;
  remove?: string[];
  reactions?: ReactionRecord[];
  contacts?: boolean;
  /** The back end refuses a change of this page (the pages before it in the call stay applied). */
  fails?: boolean;
}

function changesOf(page: Page): CrChange[] {
  const c = (table: string, pk: string, cid: string, val: string | null): CrChange => ({
    table,
    pk,
    cid,
    val,
    colVersion: 1,
    dbVersion: page.version,
    siteId: OTHER_SITE,
    cl: 1,
    seq: 0,
  });
  const out: CrChange[] = [];
  for (const m of page.put ?? []) {
    out.push(c("messages", `'${m.id}'`, "sender_peer_id", m.senderPeerId), c("messages", `'${m.id}'`, "recipient_peer_id", m.recipientPeerId));
    out.push(c("messages", `'${m.id}'`, "body", m.body));
  }
  for (const [id, body] of page.edit ?? []) out.push(c("messages", `'${id}'`, "body", body));
  for (const id of page.remove ?? []) out.push(c("messages", `'${id}'`, "", null));
  if (page.reactions) out.push(c("message_reactions", "X'01'", "added_at", "0"));
  if (page.contacts) out.push(c("contacts", "'bob'", "encrypted_data", "X'00'"));
  return out;
}

/** A few turns of the event loop: a read answers after the applies queued behind it. */
const later = () => new Promise<void>((resolve) => setTimeout(resolve, 1));

function setup() {
  const table = new Map<string, MessageRecord>();
  let reactionRows: ReactionRecord[] = [];
  const pages = new Map<number, Page>();
  const sorted = () => [...table.values()].sort((x, y) => (x.id < y.id ? -1 : 1));
  // Reads answer late, with the table as it is then: a back end runs a read
  // queued behind an apply after that apply.
  const commands = fakeMessageCommands({
    dbGetAllMessages: async () => {
      await later();
      return sorted();
    },
    dbGetMessagesSince: async (lastId: string) => {
      await later();
      return sorted().filter((m) => m.id > lastId);
    },
  });
  const reactionCommands = fakeReactionCommands({
    dbGetAllReactions: async () => {
      const rows = [...reactionRows];
      await later();
      return rows;
    },
  });
  const reactions = createReactionStore(reactionCommands);
  const messages = createMessageStore({ commands, reactions });
  const contacts = { takeStoredContacts: vi.fn(async () => {}) };
  // Pages in one call go in one after another, as the back end merges them.
  const applyChanges = vi.fn(async (changes: CrChange[]) => {
    for (const version of new Set(changes.map((c) => c.dbVersion))) {
      const page = pages.get(version)!;
      if (page.fails) throw new Error("failed to apply change: constraint");
      for (const m of page.put ?? []) table.set(m.id, m);
      for (const [id, body] of page.edit ?? []) table.set(id, { ...table.get(id)!, body, edited: true });
      for (const id of page.remove ?? []) table.delete(id);
      if (page.reactions) reactionRows = page.reactions;
    }
    return changes.length;
  });
  const saves = vi.fn(async (_peer: string, _site: string, _version: number) => null);
  // The ids the stores read again one by one, as possibly edited or removed.
  const reread: string[] = [];
  const sync = createSyncCoordinator({
    commands: { dbGetCrSyncStates: async () => [], dbSaveCrSyncState: saves, dbGetChangesSince: async () => [], dbApplyChanges: applyChanges },
    messages: {
      ...messages,
      takeSyncedRecords: (ids, located) => {
        reread.push(...ids);
        return messages.takeSyncedRecords(ids, located);
      },
    },
    groups: { getGroups: () => [], getGroup: () => undefined, getGroupKey: () => undefined },
    outbox: new SyncOutbox(null),
    intake: createSyncedIntake({
      contacts,
      groups: { takeSynced: async () => [], getGroups: () => [] },
      messages,
      reactions,
    }),
    sleep: async () => {},
  });
  const own: SyncConnection = { isOpen: true, send: () => true };
  markChannelVerified(own);
  const ctx: SyncHandlerCtx = {
    connMgr: { get: (peerId) => (peerId === ME ? own : undefined) },
    crSyncMap: new Map([[ME, { siteId: OTHER_SITE, lastSeenVersion: 0 }]]),
    localSiteId: "11".repeat(16),
    localPeerId: ME,
    identityRef: { current: { public_key: ME, fingerprint: "", display_name: "Me" } },
  };
  /** One page as the peer's queue hands it over: the next waits for this handler only. */
  const receive = (page: Page) => {
    pages.set(page.version, page);
    return sync.handleCrSyncResponse(ctx, ME, { type: "cr-sync-response", changes: changesOf(page), dbVersion: 0 } as unknown as PeerMessage);
  };
  const response = (page: Page) => {
    pages.set(page.version, page);
    return { type: "cr-sync-response", changes: changesOf(page), dbVersion: 0 } as unknown as PeerMessage;
  };
  /** Pages as the dispatcher hands them over: each once the handler before it is done, none awaited further. */
  const deliver = async (list: readonly Page[]) => {
    const handler = sync.peerHandlers["cr-sync-response"]!;
    for (const page of list) await handler(ctx as never, ME, response(page));
  };
  const shown = () => ({
    conversation: messages.getConversation(ME, BOB).map((m) => [m.id, m.body]),
    reactions: [nthId(1), nthId(2)].map((id) => reactions.getReactions(id) ?? null),
  });
  const stored = () => sorted().map((m) => [m.id, m.body, m.edited ?? false]);
  return { sync, ctx, receive, deliver, own, shown, stored, commands, contacts, applyChanges, saves, reread };
}

const fromBob = (n: number, body = `body of ${nthId(n)}`) => row(nthId(n), { senderPeerId: BOB, recipientPeerId: ME, body });

// New rows, an edit of a row the burst brought, a reaction, a removal, and a
// row older than the newest held one (the incremental load passes it by).
const HISTORY: Page[] = [
  { version: 1, put: [row(nthId(1)), fromBob(2), row(nthId(3))] },
  { version: 2, edit: [[nthId(2), "edited on the other device"]], put: [row(nthId(5))], reactions: [{ messageId: nthId(1), emoji: "👍", peerId: BOB }] },
  { version: 3, remove: [nthId(3)], put: [fromBob(6)], contacts: true },
  { version: 4, put: [fromBob(4, "late")], reactions: [{ messageId: nthId(1), emoji: "👍", peerId: BOB }, { messageId: nthId(2), emoji: "🎉", peerId: ME }] },
];

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("pages from the user's other device taken into the stores", () => {
  it("a burst ends with the stores page-by-page intake leaves, in fewer passes", async () => {
    const one = setup();
    for (const page of HISTORY) {
      await one.receive(page);
      await one.sync.whenTaken();
    }
    const burst = setup();
    for (const page of HISTORY) await burst.receive(page);
    await burst.sync.whenTaken();

    expect(one.shown().conversation).toEqual([
      [nthId(1), `body of ${nthId(1)}`],
      [nthId(2), "edited on the other device"],
      [nthId(4), "late"],
      [nthId(5), `body of ${nthId(5)}`],
      [nthId(6), `body of ${nthId(6)}`],
    ]);
    expect(one.shown().reactions).toEqual([{ "👍": [BOB] }, { "🎉": [ME] }]);
    expect(burst.shown()).toEqual(one.shown());
    expect(burst.commands.dbGetMessagesSince.mock.calls.length).toBeLessThan(HISTORY.length);
    // A row the burst brought is not read again as if edited after its pass took it.
    expect(one.reread).toEqual([nthId(2), nthId(3), nthId(4)]);
    expect(burst.reread.length).toBeLessThanOrEqual(one.reread.length);
    expect(one.commands.dbGetMessagesSince).toHaveBeenCalledTimes(HISTORY.length);
  });

  it("a page that fails to apply, or a store that fails to read, leaves the other pages' rows shown", async () => {
    const t = setup();
    await t.receive(HISTORY[0]);
    t.applyChanges.mockImplementationOnce(async () => {
      throw new Error("failed to apply change: constraint");
    });
    t.contacts.takeStoredContacts.mockRejectedValueOnce(new Error("bridge closed"));
    // Both arrive while the first page is being taken: one pass takes the two.
    await t.receive(HISTORY[1]);
    await t.receive({ version: 3, put: [fromBob(6)], contacts: true });
    await t.receive(HISTORY[3]);
    await t.sync.whenTaken();
    expect(t.shown().conversation).toEqual([
      [nthId(1), `body of ${nthId(1)}`],
      [nthId(2), `body of ${nthId(2)}`],
      [nthId(3), `body of ${nthId(3)}`],
      [nthId(4), "late"],
      [nthId(6), `body of ${nthId(6)}`],
    ]);
    expect(t.shown().reactions).toEqual([{ "👍": [BOB] }, { "🎉": [ME] }]);
    expect(t.contacts.takeStoredContacts).toHaveBeenCalledTimes(1);
    expect(t.commands.dbGetMessagesSince).toHaveBeenCalledTimes(2);
    // Stays below the failed page, so the next answer brings it again.
    expect(t.ctx.crSyncMap.get(ME)).toMatchObject({ lastSeenVersion: 1 });
  });

  it("a bookmark moves only once its page is stored", async () => {
    const t = setup();
    await t.receive(HISTORY[0]);
    let release = () => {};
    t.applyChanges.mockImplementationOnce(async (changes) => {
      await new Promise<void>((resolve) => (release = resolve));
      return changes.length;
    });
    const second = t.receive(HISTORY[1]);
    await t.sync.whenTaken();
    await later();
    expect(t.saves.mock.calls.map((call) => call[2])).toEqual([1]);
    expect(t.ctx.crSyncMap.get(ME)).toMatchObject({ lastSeenVersion: 1 });
    release();
    await second;
    expect(t.saves.mock.calls.map((call) => call[2])).toEqual([1, 2]);
  });
});

describe("pages that queue up while one applies", () => {
  /** Page by page, each applied and taken before the next comes. */
  async function oneByOne(list: readonly Page[]) {
    const t = setup();
    for (const page of list) {
      await t.receive(page);
      await t.sync.whenTaken();
    }
    return t;
  }

  async function queued(list: readonly Page[]) {
    const t = setup();
    await t.deliver(list);
    await t.sync.whenApplied(ME);
    await t.sync.whenTaken();
    return t;
  }

  it("go to the back end together and leave the rows, the stores and the bookmark of page-by-page applies", async () => {
    const one = await oneByOne(HISTORY);
    const merged = await queued(HISTORY);
    expect(merged.stored()).toEqual(one.stored());
    expect(merged.shown()).toEqual(one.shown());
    expect(merged.ctx.crSyncMap.get(ME)).toMatchObject({ lastSeenVersion: 4 });
    expect(merged.saves.mock.calls.at(-1)?.[2]).toBe(4);
    // Pages that came while one applied went in together, each once and in order.
    const calls = merged.applyChanges.mock.calls.map(([changes]) => changes.map((c) => c.dbVersion));
    expect(calls.length).toBeLessThan(HISTORY.length);
    expect(calls.flat()).toEqual(HISTORY.flatMap((page) => changesOf(page).map((c) => c.dbVersion)));
  });

  it.each([
    ["the first of a call", 2],
    ["inside a call", 3],
    ["the last of a call", 4],
  ])("a page that fails (%s) keeps the bookmark below it and the other pages' rows as page by page", async (_where, failing) => {
    const list = HISTORY.map((page) => (page.version === failing ? { ...page, fails: true } : page));
    const one = await oneByOne(list);
    const merged = await queued(list);
    expect(merged.stored()).toEqual(one.stored());
    expect(merged.shown()).toEqual(one.shown());
    expect(merged.ctx.crSyncMap.get(ME)).toMatchObject({ lastSeenVersion: failing - 1 });
    expect(one.ctx.crSyncMap.get(ME)).toMatchObject({ lastSeenVersion: failing - 1 });
  });

  it("a push from the other device asks from the bookmark of the pages received before it", async () => {
    const t = setup();
    const sent: string[] = [];
    t.own.send = (text: string) => {
      sent.push(text);
      return true;
    };
    let release = () => {};
    t.applyChanges.mockImplementationOnce(async (changes) => {
      await new Promise<void>((resolve) => (release = resolve));
      return changes.length;
    });
    await t.deliver(HISTORY);
    const push = t.sync.peerHandlers["cr-sync-push"]!(t.ctx as never, ME, { type: "cr-sync-push" } as PeerMessage);
    await later();
    expect(sent).toEqual([]);
    release();
    await push;
    expect(sent.map((text) => JSON.parse(text))).toEqual([{ v: 1, type: "cr-sync-request", siteId: t.ctx.localSiteId, sinceVersion: 4 }]);
  });
});
