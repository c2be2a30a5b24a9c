import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CrChange } from "../../base/records";
import type { PeerMessage } from "../protocol/dispatcher";
import { markChannelVerified } from "../protocol/verifiedChannels";
import { SyncOutbox } from "../../stores/sync/outbox";
import { createSyncCoordinator, whatChanged } from "./syncCoordinator";
import type { SyncCommands, SyncConnection, SyncHandlerCtx, SyncedTable } from "./syncCoordinator";
import { createSyncedIntake } from "./intake";
import { isReplicatedWrite, pushOnLocalChange } from "./localChanges";

const ME = "a".repeat(64);
const BOB = "b".repeat(64);
const MY_SITE = "11".repeat(16);
const OTHER_SITE = "22".repeat(16);

class Conn implements SyncConnection {
  isOpen = true;
  readonly sent: string[] = [];
  send(text: string): boolean {
    this.sent.push(text);
    return true;
  }
  types(): string[] {
    return this.sent.map((t) => (JSON.parse(t) as { type: string }).type);
  }
}

function change(table: string, pk: string, cid: string, val: string | null = "v", dbVersion = 1): CrChange {
  return { table, pk, cid, val, colVersion: 1, dbVersion, siteId: OTHER_SITE, cl: cid === "" ? 2 : 1, seq: 0 };
}

function setup() {
  const conns = new Map<string, Conn>();
  const commands = {
    dbGetCrSyncStates: vi.fn(async () => []),
    dbSaveCrSyncState: vi.fn(async () => null),
    dbGetChangesSince: vi.fn(async (): Promise<CrChange[]> => [change("contacts", "'bob'", "encrypted_data", "X'00'")]),
    dbApplyChanges: vi.fn(async (_changes: CrChange[]) => 0),
  } satisfies SyncCommands;
  const messages = {
    knownMessageIds: vi.fn((): string[] => []),
    missingMessages: vi.fn(() => []),
    addMessage: vi.fn(() => true),
    loadNewMessages: vi.fn(async () => {}),
    idsBeyondIncrementalLoad: vi.fn((ids: Iterable<string>) => new Set(ids)),
    takeSyncedRecords: vi.fn(async (_ids: ReadonlySet<string>, _located?: ReadonlyMap<string, readonly [string, string]>) => {}),
  };
  const groups = { getGroups: () => [], getGroup: () => undefined, getGroupKey: () => undefined };
  const intake = { takeSyncedTables: vi.fn(async (_tables: ReadonlySet<SyncedTable>) => {}) };
  const sync = createSyncCoordinator({ commands, messages, groups, outbox: new SyncOutbox(null), intake, sleep: async () => {} });
  const ctx: SyncHandlerCtx = {
    connMgr: { get: (peerId) => conns.get(peerId) },
    crSyncMap: new Map(),
    localSiteId: MY_SITE,
    localPeerId: ME,
    identityRef: { current: { public_key: ME, fingerprint: "", display_name: "Me" } },
  };
  const open = (peerId: string) => {
    const conn = new Conn();
    conns.set(peerId, conn);
    if (peerId === ME) markChannelVerified(conn);
    return conn;
  };
  return { sync, ctx, commands, messages, intake, open };
}

const msg = (fields: Record<string, unknown>) => fields as PeerMessage;

describe("what an applied change set means for the stores", () => {
  it.each([
    {
      name: "a new message with both ends",
      changes: [change("messages", "'m1'", "sender_peer_id", BOB), change("messages", "'m1'", "recipient_peer_id", ME)],
      touched: ["m1"],
      deleted: [],
      located: [["m1", [BOB, ME]]],
      tables: [],
    },
    { name: "an edit of a body only", changes: [change("messages", "'m1'", "body")], touched: ["m1"], deleted: [], located: [], tables: [] },
    { name: "a message's tombstone", changes: [change("messages", "'m1'", "", null)], touched: ["m1"], deleted: ["m1"], located: [], tables: [] },
    { name: "an id blocklisted there", changes: [change("deleted_messages", "'m2'", "deleted_at", "5")], touched: ["m2"], deleted: ["m2"], located: [], tables: [] },
    { name: "a blocklist row pruned there", changes: [change("deleted_messages", "'m2'", "", null)], touched: ["m2"], deleted: [], located: [], tables: [] },
    // A contact's key is a peer id, never a message id.
    { name: "a contact", changes: [change("contacts", "'bob'", "encrypted_data", "X'00'")], touched: [], deleted: [], located: [], tables: ["contacts"] },
    { name: "a removed contact", changes: [change("contacts", "'bob'", "", null)], touched: [], deleted: [], located: [], tables: ["contacts"] },
    {
      name: "a group, its members and key",
      changes: [change("groups", "'g'", "name"), change("group_members", "X'01'", "added_at", "0"), change("group_keys", "'g'", "symmetric_key")],
      touched: [],
      deleted: [],
      located: [],
      tables: ["groups", "group_members", "group_keys"],
    },
    { name: "a reaction", changes: [change("message_reactions", "X'01'", "added_at", "0")], touched: [], deleted: [], located: [], tables: ["message_reactions"] },
    { name: "a left group", changes: [change("left_groups", "'g'", "left_at", "1")], touched: [], deleted: [], located: [], tables: ["left_groups"] },
  ])("$name", ({ changes, touched, deleted, located, tables }) => {
    const summary = whatChanged(changes);
    expect([...summary.touched]).toEqual(touched);
    expect([...summary.deleted]).toEqual(deleted);
    expect([...summary.located]).toEqual(located);
    expect([...summary.tables]).toEqual(tables);
  });
});

describe("rows of the other replicated tables", () => {
  it("are applied and handed to the stores at once; a local table's change is refused", async () => {
    const t = setup();
    const conn = t.open(ME);
    t.sync.startSync(t.ctx, ME);
    expect(conn.types()).toEqual(["cr-sync-request"]);
    await t.sync.handleCrSyncResponse(
      t.ctx,
      ME,
      msg({
        changes: [
          change("contacts", "'bob'", "encrypted_data", "X'00'"),
          change("known_keys", "'bob'", "x25519_public", "k"),
          change("message_reactions", "X'01'", "added_at", "0"),
        ],
      }),
    );
    await t.sync.whenTaken();
    expect(t.commands.dbApplyChanges.mock.calls[0][0].map((c) => c.table)).toEqual(["contacts", "message_reactions"]);
    expect([...t.intake.takeSyncedTables.mock.calls[0][0]]).toEqual(["contacts", "message_reactions"]);
  });

  it("are never exported to a peer that is not one of the user's devices", async () => {
    const t = setup();
    const bob = t.open(BOB);
    await t.sync.handleCrSyncRequest(t.ctx, BOB, msg({ siteId: OTHER_SITE, sinceVersion: 0 }));
    expect(t.commands.dbGetChangesSince).not.toHaveBeenCalled();
    expect(bob.types()).not.toContain("cr-sync-response");
    // The same request from the own device is answered with the change set.
    const own = t.open(ME);
    await t.sync.handleCrSyncRequest(t.ctx, ME, msg({ siteId: OTHER_SITE, sinceVersion: 0 }));
    await t.sync.idle(ME);
    expect(t.commands.dbGetChangesSince).toHaveBeenCalledTimes(1);
    expect(own.types()).toContain("cr-sync-response");
  });

  it("and the rows a message change set touched are read by their conversation", async () => {
    const t = setup();
    t.open(ME);
    await t.sync.handleCrSyncResponse(
      t.ctx,
      ME,
      msg({ changes: [change("messages", "'m1'", "sender_peer_id", BOB), change("messages", "'m1'", "recipient_peer_id", ME)] }),
    );
    await t.sync.whenTaken();
    const [ids, located] = t.messages.takeSyncedRecords.mock.calls[0];
    expect([...ids]).toEqual(["m1"]);
    expect(located?.get("m1")).toEqual([BOB, ME]);
  });
});

describe("the user's messages written on the other device", () => {
  it.each([
    { name: "a direct message to bob", to: "bob", from: "me", nudged: ["bob"] },
    { name: "a group post", to: "group", from: "me", nudged: ["bob", "carol"] },
    { name: "bob's message to the user", to: "me", from: "bob", nudged: [] },
  ] as const)("$name: the peers it is for are asked to ask this device", async ({ to, from, nudged }) => {
    const CAROL = "c".repeat(64);
    const GROUP = "01GROUPGROUPGROUPGROUPGRP0";
    const ids = { me: ME, bob: BOB, carol: CAROL, group: GROUP } as const;
    const t = setup();
    const conns = { own: t.open(ME), bob: t.open(BOB), carol: t.open(CAROL) };
    const groupAware = createSyncCoordinator({
      commands: t.commands,
      messages: t.messages,
      groups: {
        getGroups: () => [{ id: GROUP, members: [ME, BOB, CAROL] }],
        getGroup: (id: string) => (id === GROUP ? { members: [ME, BOB, CAROL] } : undefined),
        getGroupKey: () => undefined,
      },
      outbox: new SyncOutbox(null),
      sleep: async () => {},
    });
    await groupAware.handleCrSyncResponse(
      t.ctx,
      ME,
      msg({ changes: [change("messages", "'m1'", "sender_peer_id", ids[from]), change("messages", "'m1'", "recipient_peer_id", ids[to])] }),
    );
    await groupAware.whenTaken();
    const pushed = (["bob", "carol"] as const).filter((p) => conns[p].types().includes("cr-sync-push"));
    expect(pushed).toEqual(nudged);
    expect(conns.own.types()).not.toContain("cr-sync-push");
  });
});

describe("the push to the user's other device", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["a message stored", "db_add_message", { message: {} }, true],
    ["an edit", "db_edit_message", { id: "m" }, true],
    ["a deletion", "db_delete_single_message", { id: "m" }, true],
    ["a conversation cleared", "db_delete_messages_for_peer", { peerId1: ME, peerId2: BOB }, true],
    ["a delivery mark", "db_mark_delivered", { id: "m", status: 2 }, true],
    ["receipts in a batch", "db_mark_delivered_batch", { ids: ["m"], status: 3 }, true],
    ["a reaction", "db_add_reaction", { messageId: "m", emoji: "x", peerId: ME }, true],
    ["a reaction taken back", "db_remove_reaction", { messageId: "m", emoji: "x", peerId: ME }, true],
    ["a contact made", "db_add_contact", { peerId: BOB }, true],
    ["a request answered", "db_update_contact_status", { peerId: BOB, status: "accepted" }, true],
    ["a contact removed", "db_remove_contact", { peerId: BOB }, true],
    ["a group made", "db_create_group", { id: "g" }, true],
    ["a member removed", "db_remove_group_member", { groupId: "g", peerId: BOB }, true],
    ["a group deleted", "db_delete_group", { id: "g" }, true],
    ["a group key", "db_save_group_key", { groupId: "g", symmetricKey: "k" }, true],
    ["a group left", "db_set_app_setting", { key: "left_groups", value: "[]" }, true],
    ["blocklist pruned", "db_prune_deleted_ids", { maxKeep: 10 }, true],
    ["another setting", "db_set_app_setting", { key: "theme", value: "dark" }, false],
    ["a change set applied", "db_apply_changes", { changes: [] }, false],
    ["a read", "db_get_contacts", undefined, false],
    ["the search index", "db_index_message", { message: {} }, false],
    ["a known key", "db_save_known_key", { peerId: BOB, x25519Public: "k" }, false],
    ["a bookmark", "db_save_cr_sync_state", { peerId: ME, siteId: "", lastSeenVersion: 1 }, false],
  ])("%s (%s): pushed %s", async (_name, command, args, pushed) => {
    const t = setup();
    const own = t.open(ME);
    const observe = pushOnLocalChange(() => t.sync.schedulePush(t.ctx));
    expect(isReplicatedWrite(command, args)).toBe(pushed);
    observe(command, args);
    await vi.advanceTimersByTimeAsync(200);
    expect(own.types()).toEqual(pushed ? ["cr-sync-push"] : []);
  });

  it("a burst of local changes is one push, 200 ms after the last", async () => {
    const t = setup();
    const own = t.open(ME);
    const observe = pushOnLocalChange(() => t.sync.schedulePush(t.ctx));
    observe("db_add_reaction", {});
    await vi.advanceTimersByTimeAsync(150);
    observe("db_save_group_key", {});
    await vi.advanceTimersByTimeAsync(150);
    expect(own.types()).toEqual([]);
    await vi.advanceTimersByTimeAsync(50);
    expect(own.types()).toEqual(["cr-sync-push"]);
  });

  it("a device that receives a push asks for the changes at once", () => {
    const t = setup();
    const own = t.open(ME);
    t.sync.handleCrSyncPush(t.ctx, ME);
    expect(own.types()).toEqual(["cr-sync-request"]);
  });
});

describe("the stores take the synced rows", () => {
  it.each([
    { tables: ["contacts"], calls: ["contacts"] },
    { tables: ["group_keys"], calls: ["groups", "file"] },
    { tables: ["left_groups", "groups"], calls: ["groups", "file"] },
    { tables: ["message_reactions"], calls: ["reactions"] },
    { tables: ["contacts", "group_members", "message_reactions"], calls: ["contacts", "groups", "file", "reactions"] },
  ] as Array<{ tables: SyncedTable[]; calls: string[] }>)("$tables", async ({ tables, calls }) => {
    const seen: string[] = [];
    const intake = createSyncedIntake({
      contacts: { takeStoredContacts: async () => void seen.push("contacts") },
      groups: { takeSynced: async () => (seen.push("groups"), []), getGroups: () => [{ id: "g" }] },
      messages: { fileUnderGroups: () => void seen.push("file") },
      reactions: { takeStoredReactions: async () => void seen.push("reactions") },
    });
    await intake.takeSyncedTables(new Set(tables));
    expect(seen).toEqual(calls);
  });
});
