import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CrChange, ReactionRecord } from "../../base/records";
import type { PeerMessage } from "../protocol/dispatcher";
import { markChannelVerified } from "../protocol/verifiedChannels";
import { SyncOutbox } from "../../stores/sync/outbox";
import { createReactionStore } from "../../stores/messages/reactionStore";
import { createSyncCoordinator } from "./syncCoordinator";
import type { SyncCommands, SyncConnection, SyncHandlerCtx } from "./syncCoordinator";
import { createSyncedIntake } from "./intake";
import { createReactionForwarding, FORWARD_PER_WINDOW, reactionRowOfPk } from "./reactionForwarding";

const ME = "a".repeat(64);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);
const DAVE = "d".repeat(64);
const GROUP = "01GROUPGROUPGROUPGROUPGRP0";
const MY_SITE = "11".repeat(16);
const OTHER_SITE = "22".repeat(16);

class Conn implements SyncConnection {
  isOpen = true;
  readonly sent: string[] = [];
  send(text: string): boolean {
    this.sent.push(text);
    return true;
  }
  reactions(): unknown[] {
    return this.sent.map((t) => JSON.parse(t) as { type: string }).filter((m) => m.type === "message-reaction");
  }
}

/** A reaction row's key as change sets write it: per column tag 3, a 4-byte length, the UTF-8 bytes. */
function reactionPk(messageId: string, peerId: string, emoji: string): string {
  let hex = "";
  for (const part of [messageId, peerId, emoji]) {
    const bytes = new TextEncoder().encode(part);
    hex += "03" + bytes.length.toString(16).padStart(8, "0");
    for (const b of bytes) hex += b.toString(16).padStart(2, "0");
  }
  return `X'${hex.toUpperCase()}'`;
}

/** One change of a reaction row: `removed` is the row's tombstone. */
function reactionChange(r: ReactionRecord, removed = false): CrChange {
  const pk = reactionPk(r.messageId, r.peerId, r.emoji);
  return removed
    ? { table: "message_reactions", pk, cid: "", val: null, colVersion: 1, dbVersion: 7, siteId: OTHER_SITE, cl: 2, seq: 0 }
    : { table: "message_reactions", pk, cid: "added_at", val: "0", colVersion: 1, dbVersion: 7, siteId: OTHER_SITE, cl: 1, seq: 0 };
}

const react = (messageId: string, peerId: string, emoji = "👍"): ReactionRecord => ({ messageId, peerId, emoji });

/** Messages the user holds: one to bob held in memory, one from bob only stored, one in the group. */
const HELD = new Map([
  ["toBob", { senderPeerId: ME, recipientPeerId: BOB }],
  ["inGroup", { senderPeerId: CAROL, recipientPeerId: GROUP }],
]);
const STORED = new Map([["fromBob", { senderPeerId: BOB, recipientPeerId: ME }]]);

function setup(opts: { members?: string[] } = {}) {
  const members = opts.members ?? [ME, BOB, CAROL, DAVE];
  // The database's reaction rows: what the store reads once the change set applied.
  let stored: ReactionRecord[] = [];
  const store = createReactionStore({
    dbAddReaction: vi.fn(async () => null),
    dbRemoveReaction: vi.fn(async () => null),
    dbGetAllReactions: vi.fn(async () => stored.map((r) => ({ ...r }))),
  } as unknown as Parameters<typeof createReactionStore>[0]);
  const group = { members };
  const groups = {
    getGroups: () => [{ id: GROUP, members }],
    getGroup: (id: string) => (id === GROUP ? group : undefined),
    getGroupKey: () => undefined,
  };
  const sleeps: number[] = [];
  const forwarding = createReactionForwarding({
    messages: { getMessage: (id) => HELD.get(id) },
    storedMessage: async (id) => STORED.get(id) ?? null,
    groups,
    sleep: async (ms) => void sleeps.push(ms),
  });
  const commands = {
    dbGetCrSyncStates: vi.fn(async () => []),
    dbSaveCrSyncState: vi.fn(async () => null),
    dbGetChangesSince: vi.fn(async (): Promise<CrChange[]> => []),
    dbApplyChanges: vi.fn(async (_changes: CrChange[]) => 0),
  } satisfies SyncCommands;
  const messages = {
    knownMessageIds: () => [],
    missingMessages: () => [],
    addMessage: () => true,
    loadNewMessages: async () => {},
    idsBeyondIncrementalLoad: () => new Set<string>(),
    takeSyncedRecords: async () => {},
  };
  const intake = createSyncedIntake({
    contacts: { takeStoredContacts: async () => {} },
    groups: { takeSynced: async () => [], getGroups: groups.getGroups },
    messages: { fileUnderGroups: () => {} },
    reactions: store,
    forwarding,
  });
  const sync = createSyncCoordinator({ commands, messages, groups, outbox: new SyncOutbox(null), intake, sleep: async () => {} });
  const conns = new Map<string, Conn>();
  const ctx: SyncHandlerCtx = {
    connMgr: { get: (peerId) => conns.get(peerId) },
    crSyncMap: new Map(),
    localSiteId: MY_SITE,
    localPeerId: ME,
    identityRef: { current: { public_key: ME, fingerprint: "", display_name: "Me" } },
  };
  const own = new Conn();
  markChannelVerified(own);
  conns.set(ME, own);
  const open = (peerId: string) => {
    const conn = new Conn();
    conns.set(peerId, conn);
    return conn;
  };
  return {
    store,
    sleeps,
    open,
    own,
    /** The database before the change set, as memory holds it. */
    async hold(rows: ReactionRecord[]) {
      stored = rows;
      await store.loadReactions();
    },
    /** The other device's change set: the database holds `after` once it applied. */
    async receive(changes: CrChange[], after: ReactionRecord[]) {
      commands.dbApplyChanges.mockImplementationOnce(async () => {
        stored = after;
        return changes.length;
      });
      await sync.handleCrSyncResponse(ctx, ME, { changes } as unknown as PeerMessage);
      await sync.whenTaken();
      for (const peer of conns.keys()) await forwarding.idle(peer);
    },
  };
}

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

const add = (messageId: string, emoji = "👍") => ({ type: "message-reaction", messageId, emoji, action: "add", v: 1 });
const remove = (messageId: string, emoji = "👍") => ({ type: "message-reaction", messageId, emoji, action: "remove", v: 1 });

describe("the user's reactions made on the other device", () => {
  it.each([
    {
      name: "an own reaction to a direct message goes to the peer over its open channel",
      before: [],
      after: [react("toBob", ME)],
      changes: [reactionChange(react("toBob", ME))],
      sent: { bob: [add("toBob")], carol: [], dave: [] },
    },
    {
      name: "to a message only stored, to the peer who sent it",
      before: [],
      after: [react("fromBob", ME, "🎉")],
      changes: [reactionChange(react("fromBob", ME, "🎉"))],
      sent: { bob: [add("fromBob", "🎉")], carol: [], dave: [] },
    },
    {
      name: "in a group, to each member whose channel is open here (dave's is not)",
      before: [],
      after: [react("inGroup", ME)],
      changes: [reactionChange(react("inGroup", ME))],
      sent: { bob: [add("inGroup")], carol: [add("inGroup")], dave: [] },
    },
    {
      name: "a removal goes on as a removal",
      before: [react("toBob", ME), react("inGroup", ME, "❤️")],
      after: [],
      changes: [reactionChange(react("toBob", ME), true), reactionChange(react("inGroup", ME, "❤️"), true)],
      sent: { bob: [remove("toBob"), remove("inGroup", "❤️")], carol: [remove("inGroup", "❤️")], dave: [] },
    },
    {
      name: "a peer's reaction is never passed on",
      before: [],
      after: [react("toBob", BOB), react("inGroup", CAROL)],
      changes: [reactionChange(react("toBob", BOB)), reactionChange(react("inGroup", CAROL))],
      sent: { bob: [], carol: [], dave: [] },
    },
    {
      name: "a reaction held before the change set is not sent again",
      before: [react("toBob", ME)],
      after: [react("toBob", ME), react("inGroup", ME)],
      changes: [reactionChange(react("toBob", ME)), reactionChange(react("inGroup", ME))],
      sent: { bob: [add("inGroup")], carol: [add("inGroup")], dave: [] },
    },
    {
      // Made here a moment ago and not stored yet when the store read the
      // database back: the change set did not touch it, so it is no removal.
      name: "a row the change set did not touch is not read as the other device's",
      before: [react("toBob", ME, "🔥")],
      after: [react("inGroup", ME)],
      changes: [reactionChange(react("inGroup", ME))],
      sent: { bob: [add("inGroup")], carol: [add("inGroup")], dave: [] },
    },
    {
      name: "a reaction to a message held nowhere goes nowhere",
      before: [],
      after: [react("unknown", ME)],
      changes: [reactionChange(react("unknown", ME))],
      sent: { bob: [], carol: [], dave: [] },
    },
  ])("$name", async ({ before, after, changes, sent }) => {
    const t = setup();
    const conns = { bob: t.open(BOB), carol: t.open(CAROL), dave: t.open(DAVE) };
    conns.dave.isOpen = false;
    await t.hold(before);
    await t.receive(changes, after);
    expect({ bob: conns.bob.reactions(), carol: conns.carol.reactions(), dave: conns.dave.reactions() }).toEqual(sent);
    // The store shows what the other device holds either way.
    expect(t.store.reactionsBy(ME)).toEqual(after.filter((r) => r.peerId === ME).map(({ messageId, emoji }) => ({ messageId, emoji })));
    expect(t.own.reactions()).toEqual([]);
  });

  it("in a group the user is no longer a member of, nothing goes out", async () => {
    const t = setup({ members: [BOB, CAROL] });
    const bob = t.open(BOB);
    await t.hold([]);
    await t.receive([reactionChange(react("inGroup", ME))], [react("inGroup", ME)]);
    expect(bob.reactions()).toEqual([]);
  });

  it("a burst goes out in batches under the receiver's rate limit", async () => {
    const t = setup();
    const bob = t.open(BOB);
    const rows = Array.from({ length: 2 * FORWARD_PER_WINDOW + 1 }, (_, i) => react("toBob", ME, `e${i}`));
    await t.hold([]);
    await t.receive(rows.map((r) => reactionChange(r)), rows);
    expect(bob.reactions()).toEqual(rows.map((r) => add("toBob", r.emoji)));
    // A pause after every batch: the next change set's batch waits for the window too.
    expect(t.sleeps.length).toBe(3);
  });
});

describe("a reaction row's key", () => {
  it.each([
    ["three texts", reactionPk("m1", ME, "👍"), { messageId: "m1", peerId: ME, emoji: "👍" }],
    ["a quote and a separator inside", reactionPk("m'1", "p|q", "❤️"), { messageId: "m'1", peerId: "p|q", emoji: "❤️" }],
    ["a one-column key", "'m1'", null],
    ["two columns", `X'${reactionPk("m1", ME, "x").slice(2, -1).slice(0, 2 * (5 + 2 + 5 + 64))}'`, null],
    ["a length past the end", "X'03000000FF6D31'", null],
    ["an integer column", "X'010000000000000001'", null],
    ["odd hex", "X'030'", null],
  ])("%s", (_name, pk, row) => {
    expect(reactionRowOfPk(pk)).toEqual(row);
  });
});
