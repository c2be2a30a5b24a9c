import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { GroupKeyRecord, GroupRecord } from "../../base/records";
import { CommandError, setTransportForTests } from "../../base/shell";
import { installBridge } from "../../services/network/testSupport";
import type { Bridge } from "../../services/network/testSupport";
import { captureLogs } from "../../services/protocol/testSupport";
import type { LogCapture } from "../../services/protocol/testSupport";
import { GroupsStore, LEFT_GROUPS_SETTING, retiredKeyRowId } from "./groupsStore";
import { isGroupId } from "./ids";

const ME = "a".repeat(64);
const BOB = "b".repeat(64);
const G1 = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";
const G2 = "01HZX3K8Q9M2N4P6R8T0V2W4Y7";
const K1 = "11".repeat(32);
const K2 = "22".repeat(32);
const K3 = "33".repeat(32);

// The stand-in at-rest wrapping: visible in the rows, reversible, and a bare
// 64-digit key comes back unchanged, as the back end's does.
const wrap = (key: string) => `ee${key}ee`;
function unwrap(text: string): string {
  if (text.length === 68 && text.startsWith("ee") && text.endsWith("ee")) return text.slice(2, 66);
  if (text.length === 64) return text;
  throw new CommandError("decrypt_at_rest", "decryption failed");
}

function record(id: string, fields: Partial<GroupRecord> = {}): GroupRecord {
  return { id, name: `name of ${id.slice(-2)}`, createdAt: 1_700_000_000, members: [ME, BOB], creatorPeerId: ME, ...fields };
}

let events: string[];
let bridge: Bridge;
let logs: LogCapture;
let rows: GroupKeyRecord[];
let groupsInDb: GroupRecord[];
let setting: string | null;

/** The key rows as the database would hold them after the recorded saves and deletions. */
function storedRows(): Map<string, string> {
  const out = new Map(rows.map((r) => [r.groupId, r.symmetricKey]));
  for (const c of bridge.calls) {
    if (c.command === "db_save_group_key") out.set(String(c.args.groupId), String(c.args.symmetricKey));
    if (c.command === "db_delete_group") out.delete(String(c.args.id));
  }
  return out;
}

beforeEach(() => {
  events = [];
  bridge = installBridge(events);
  logs = captureLogs();
  rows = [];
  groupsInDb = [];
  setting = null;
  bridge.on("db_get_groups", () => groupsInDb);
  bridge.on("db_get_all_group_keys", () => rows);
  bridge.on("db_get_app_setting", (a) => (a.key === LEFT_GROUPS_SETTING ? setting : null));
  bridge.on("db_set_app_setting", () => null);
  bridge.on("db_save_group_key", () => null);
  bridge.on("db_create_group", () => null);
  bridge.on("db_remove_group_member", () => null);
  bridge.on("db_delete_group", () => null);
  bridge.on("encrypt_at_rest", (a) => wrap(String(a.plaintextHex)));
  bridge.on("decrypt_at_rest", (a) => unwrap(String(a.ciphertextHex)));
  bridge.on("generate_group_key", () => K1);
  bridge.on("decrypt_group_message", (a) => {
    const [key, plain] = String(a.ciphertextHex).split("|");
    if (key !== a.keyHex) throw new CommandError("decrypt_group_message", "decryption failed");
    return plain;
  });
});

afterEach(() => {
  setTransportForTests(null);
  vi.restoreAllMocks();
});

/** A store that loads what a previous one stored. */
async function reload(): Promise<GroupsStore> {
  rows = [...storedRows()].map(([groupId, symmetricKey]) => ({ groupId, symmetricKey }));
  bridge.calls.length = 0;
  const store = new GroupsStore();
  await store.loadGroups();
  return store;
}

describe("loading", () => {
  it("holds the stored groups in order, dropping an empty creator and the groups the user left", async () => {
    groupsInDb = [record(G1, { creatorPeerId: "" }), record(G2)];
    setting = JSON.stringify(["01HZX3K8Q9M2N4P6R8T0V2W4Y8", G2]);
    const store = new GroupsStore();
    const seen = vi.fn();
    store.subscribe(seen);
    await store.loadGroups();
    expect(store.getGroups()).toEqual([{ id: G1, name: "name of Y6", members: [ME, BOB], createdAt: 1_700_000_000 }]);
    expect(store.hasLeft(G2)).toBe(true);
    expect(store.hasGroup(G2)).toBe(false);
    expect(seen).toHaveBeenCalled();
    expect(logs.find("info", "loaded 1 groups")).toHaveLength(1);
  });

  type KeyCase = [string, GroupKeyRecord[], Record<string, string | undefined>, string[]];
  it.each<KeyCase>([
    ["a wrapped key is unwrapped", [{ groupId: G1, symmetricKey: wrap(K1) }], { [G1]: K1 }, []],
    ["a bare key is wrapped and stored again", [{ groupId: G1, symmetricKey: K1 }], { [G1]: K1 }, [G1]],
    [
      "an unreadable key is skipped and the later ones still load",
      [
        { groupId: G1, symmetricKey: "0badc0de" },
        { groupId: G2, symmetricKey: wrap(K2) },
      ],
      { [G1]: undefined, [G2]: K2 },
      [],
    ],
    [
      "a key that unwraps to something other than a key is skipped",
      [
        { groupId: G1, symmetricKey: `ee${"zz".repeat(32)}ee` },
        { groupId: G2, symmetricKey: wrap(K2) },
      ],
      { [G1]: undefined, [G2]: K2 },
      [],
    ],
    ["a key of a group not held is held all the same", [{ groupId: G2, symmetricKey: wrap(K2) }], { [G2]: K2 }, []],
  ])("%s", async (_label, stored, expected, rewrapped) => {
    groupsInDb = [record(G1)];
    rows = stored;
    const store = new GroupsStore();
    await store.loadGroups();
    for (const [id, key] of Object.entries(expected)) expect(store.getGroupKey(id)).toBe(key);
    expect(bridge.called("db_save_group_key")).toEqual(rewrapped.map((id) => ({ groupId: id, symmetricKey: wrap(K1) })));
    const skipped = stored.length - Object.values(expected).filter((k) => k !== undefined).length;
    expect(logs.find("warn", "skipping unreadable group key for")).toHaveLength(skipped);
  });

  it("a failed group listing is logged and the keys still load; a failed key listing is logged", async () => {
    bridge.fail("db_get_groups", "query failed");
    rows = [{ groupId: G1, symmetricKey: wrap(K1) }];
    const store = new GroupsStore();
    await store.loadGroups();
    expect(logs.find("warn", "failed to load groups:")).toHaveLength(1);
    expect(store.getGroupKey(G1)).toBe(K1);

    bridge.fail("db_get_all_group_keys", "query failed");
    await new GroupsStore().loadGroups();
    expect(logs.find("warn", "failed to load group keys:")).toHaveLength(1);
  });

  it("an unreadable left-groups setting is logged and the groups still load", async () => {
    setting = "{not json";
    groupsInDb = [record(G1)];
    const store = new GroupsStore();
    await store.loadGroups();
    expect(logs.find("warn", "failed to load left groups:")).toHaveLength(1);
    expect(store.hasGroup(G1)).toBe(true);
  });
});

describe("keys and their history", () => {
  it("setting a key notifies, wraps it at rest and retires the key it replaces", async () => {
    const store = new GroupsStore();
    store.addGroup({ id: G1, name: "Friends", members: [ME, BOB], creatorPeerId: ME });
    await store.setGroupKey(G1, K1);
    const seen = vi.fn();
    store.subscribe(seen);
    const setting2 = store.setGroupKey(G1, K2);
    // Held and told at once, before any back-end answer.
    expect(store.getGroupKey(G1)).toBe(K2);
    expect(seen).toHaveBeenCalledTimes(1);
    await setting2;
    expect(store.getGroupKeys(G1)).toEqual([K2, K1]);
    expect(bridge.called("db_save_group_key")).toEqual([
      { groupId: G1, symmetricKey: wrap(K1) },
      { groupId: retiredKeyRowId(G1, 1), symmetricKey: wrap(K1) },
      { groupId: G1, symmetricKey: wrap(K2) },
    ]);
  });

  it("the current key again, or a retired key, changes nothing", async () => {
    const store = new GroupsStore();
    await store.setGroupKey(G1, K1);
    await store.setGroupKey(G1, K2);
    const saves = bridge.called("db_save_group_key").length;
    const seen = vi.fn();
    store.subscribe(seen);
    await store.setGroupKey(G1, K2);
    await store.setGroupKey(G1, K1.toUpperCase());
    expect(store.getGroupKeys(G1)).toEqual([K2, K1]);
    expect(seen).not.toHaveBeenCalled();
    expect(bridge.called("db_save_group_key")).toHaveLength(saves);
  });

  it("after two rotations and a reload every key reads, newest first, and bodies decrypt with any of them", async () => {
    groupsInDb = [record(G1)];
    const first = new GroupsStore();
    await first.loadGroups();
    await first.setGroupKey(G1, K1);
    await first.setGroupKey(G1, K2);
    await first.setGroupKey(G1, K3);

    const store = await reload();
    expect(store.getGroupKey(G1)).toBe(K3);
    expect(store.getGroupKeys(G1)).toEqual([K3, K2, K1]);
    expect(store.isRetiredKey(G1, K1)).toBe(true);
    await expect(store.decryptGroupBody(G1, `${K1}|before the first removal`)).resolves.toBe("before the first removal");
    await expect(store.decryptGroupBody(G1, `${K3}|now`)).resolves.toBe("now");
    await expect(store.decryptGroupBody(G1, `${"44".repeat(32)}|other`)).rejects.toThrow("decryption failed");
    await expect(store.decryptGroupBody(G2, `${K1}|x`)).rejects.toThrow("no group key");
    // The current key is tried first, then the retired ones, newest first.
    const tried = bridge.called("decrypt_group_message").filter((a) => String(a.ciphertextHex).endsWith("before the first removal"));
    expect(tried.map((a) => a.keyHex)).toEqual([K3, K2, K1]);

    // A further rotation after the reload does not overwrite a retired row.
    await store.setGroupKey(G1, "55".repeat(32));
    expect(bridge.called("db_save_group_key")[0]).toEqual({ groupId: retiredKeyRowId(G1, 3), symmetricKey: wrap(K3) });
  });

  it("callers asking for one body while it is being decrypted share one call; a later ask decrypts again", async () => {
    groupsInDb = [record(G1)];
    const store = new GroupsStore();
    await store.loadGroups();
    await store.setGroupKey(G1, K2);
    await store.setGroupKey(G1, K3);
    const calls = () => bridge.called("decrypt_group_message").length;

    // Its key check, its notification and the view, at once: one decryption each body (the retired key's too).
    const before = calls();
    const texts = await Promise.all([
      store.decryptGroupBody(G1, `${K2}|older`),
      store.decryptGroupBody(G1, `${K2}|older`),
      store.decryptGroupBody(G1, `${K3}|newer`),
      store.decryptGroupBody(G1, `${K2}|older`),
    ]);
    expect(texts).toEqual(["older", "older", "newer", "older"]);
    expect(calls() - before).toBe(3); // K3 then K2 for the older body, K3 for the newer one

    // A failure reaches every waiting caller, and nothing is kept once settled.
    const failing = [store.decryptGroupBody(G1, `${"44".repeat(32)}|x`), store.decryptGroupBody(G1, `${"44".repeat(32)}|x`)];
    for (const f of failing) await expect(f).rejects.toThrow("decryption failed");
    const settled = calls();
    await expect(store.decryptGroupBody(G1, `${K3}|newer`)).resolves.toBe("newer");
    expect(calls() - settled).toBe(1);
    // The same body in another group is another decryption.
    await expect(store.decryptGroupBody(G2, `${K3}|newer`)).rejects.toThrow("no group key");
  });

  it("writes land in the order asked, so a slow first save cannot overwrite the newer key", async () => {
    let release: () => void = () => {};
    const slow = new Promise<void>((resolve) => (release = resolve));
    let first = true;
    bridge.on("encrypt_at_rest", async (a) => {
      if (first) {
        first = false;
        await slow;
      }
      return wrap(String(a.plaintextHex));
    });
    const store = new GroupsStore();
    const one = store.setGroupKey(G1, K1);
    const two = store.setGroupKey(G1, K2);
    release();
    await Promise.all([one, two]);
    expect(storedRows().get(G1)).toBe(wrap(K2));
  });

  it("a failed save is logged and the key stays held", async () => {
    bridge.fail("db_save_group_key", "save group key failed");
    const store = new GroupsStore();
    await store.setGroupKey(G1, K1);
    expect(store.getGroupKey(G1)).toBe(K1);
    expect(logs.find("error", "failed to persist group key:")).toHaveLength(1);
  });
});

describe("creating, removing, deleting and leaving", () => {
  it("a new group has a ULID, its key wrapped at rest, and is stored with its creator", async () => {
    const store = new GroupsStore();
    const seen = vi.fn(() => expect(store.getGroupKey(store.getGroups()[0].id)).toBe(K1));
    store.subscribe(seen);
    const group = await store.createLocalGroup("Friends", [ME, BOB], ME);
    expect(isGroupId(group.id)).toBe(true);
    expect(group).toEqual({ id: group.id, name: "Friends", members: [ME, BOB], creatorPeerId: ME });
    expect(seen).toHaveBeenCalledTimes(1);
    expect(bridge.called("db_save_group_key")).toEqual([{ groupId: group.id, symmetricKey: wrap(K1) }]);
    expect(bridge.called("db_create_group")).toEqual([{ id: group.id, name: "Friends", members: [ME, BOB], creatorPeerId: ME }]);
  });

  it("a group whose key could not be made goes on without one", async () => {
    bridge.fail("generate_group_key", "no identity");
    const store = new GroupsStore();
    const group = await store.createLocalGroup("Friends", [ME, BOB], ME);
    expect(store.hasGroup(group.id)).toBe(true);
    expect(store.getGroupKey(group.id)).toBeUndefined();
    expect(logs.find("warn", "failed to generate group key:")).toHaveLength(1);
  });

  it("removing a member changes the list and notifies before the first wait", () => {
    const store = new GroupsStore();
    store.addGroup({ id: G1, name: "Friends", members: [ME, BOB], creatorPeerId: ME });
    const before = store.getGroups();
    void store.removeMember(G1, BOB);
    expect(store.getGroup(G1)?.members).toEqual([ME]);
    expect(store.getGroups()).not.toBe(before);
    void store.removeMember(G2, BOB);
    expect(store.getGroups()).toHaveLength(1);
  });

  it("deleting a group deletes its retired keys too", async () => {
    groupsInDb = [record(G1)];
    const first = new GroupsStore();
    await first.loadGroups();
    await first.setGroupKey(G1, K1);
    await first.setGroupKey(G1, K2);
    const store = await reload();
    await store.deleteGroup(G1);
    expect(bridge.called("db_delete_group")).toEqual([{ id: G1 }, { id: retiredKeyRowId(G1, 1) }]);
    expect(store.getGroupKeys(G1)).toEqual([]);
    expect([...storedRows().keys()]).toEqual([]);
  });

  it("a group left stays left after a restart, even when its deletion was not stored", async () => {
    groupsInDb = [record(G1), record(G2)];
    const store = new GroupsStore();
    await store.loadGroups();
    await store.markLeft(G1);
    expect(bridge.called("db_set_app_setting")).toEqual([{ key: LEFT_GROUPS_SETTING, value: JSON.stringify([G1]) }]);
    setting = JSON.stringify([G1]);
    const again = await reload();
    expect(again.hasLeft(G1)).toBe(true);
    expect(again.getGroups().map((g) => g.id)).toEqual([G2]);
  });

  it("creator and membership questions", () => {
    const store = new GroupsStore();
    store.addGroup({ id: G1, name: "Friends", members: [ME, BOB], creatorPeerId: ME });
    store.addGroup({ id: G2, name: "Old", members: [ME, BOB] });
    expect([store.isCreator(G1, ME), store.isCreator(G1, BOB), store.isCreator(G2, ME)]).toEqual([true, false, false]);
    expect([store.isMember(G1, BOB), store.isMember(G1, "c".repeat(64)), store.isMember("x", ME)]).toEqual([true, false, false]);
    expect(store.addGroup({ id: G1, name: "Renamed", members: [ME] })).toBe(false);
    expect(store.getGroup(G1)?.name).toBe("Friends");
  });
});

describe("rows from the user's other devices", () => {
  it("a group made there appears with its key, one removed there goes, a member removed there leaves the list", async () => {
    groupsInDb = [record(G1, { members: [ME, BOB, "c".repeat(64)] })];
    rows = [{ groupId: G1, symmetricKey: wrap(K1) }];
    const store = new GroupsStore();
    await store.loadGroups();
    const seen = vi.fn();
    store.subscribe(seen);
    // There: a member of G1 removed, G2 made.
    groupsInDb = [record(G1), record(G2)];
    rows = [
      { groupId: G1, symmetricKey: wrap(K1) },
      { groupId: G2, symmetricKey: wrap(K2) },
    ];
    expect(await store.takeSynced()).toEqual([G2]);
    expect(store.getGroup(G1)?.members).toEqual([ME, BOB]);
    expect(store.getGroupKey(G2)).toBe(K2);
    expect(seen).toHaveBeenCalled();
    // There: G1 deleted.
    groupsInDb = [record(G2)];
    await store.takeSynced();
    expect(store.hasGroup(G1)).toBe(false);
    // Nothing is written back.
    expect(bridge.calls.filter((c) => c.command.startsWith("db_") && !c.command.startsWith("db_get"))).toEqual([]);
  });

  it("a key rotated there becomes current here and the old one still opens what it sealed", async () => {
    groupsInDb = [record(G1)];
    rows = [{ groupId: G1, symmetricKey: wrap(K1) }];
    const store = new GroupsStore();
    await store.loadGroups();
    rows = [
      { groupId: G1, symmetricKey: wrap(K2) },
      { groupId: retiredKeyRowId(G1, 1), symmetricKey: wrap(K1) },
    ];
    await store.takeSynced();
    expect(store.getGroupKeys(G1)).toEqual([K2, K1]);
    expect(await store.decryptGroupBody(G1, `${K1}|sealed before`)).toBe("sealed before");
    expect(store.isRetiredKey(G1, K1)).toBe(true);
  });

  it("a group made here while a sync runs stays; one left there goes and stays left", async () => {
    let finishCreate: () => void = () => {};
    bridge.on(
      "db_create_group",
      () =>
        new Promise<null>((resolve) => {
          finishCreate = () => {
            groupsInDb.push(record(G2));
            resolve(null);
          };
        }),
    );
    groupsInDb = [record(G1)];
    const store = new GroupsStore(undefined, () => G2);
    await store.loadGroups();
    const making = store.createLocalGroup("new", [ME, BOB], ME);
    await vi.waitFor(() => expect(bridge.calls.some((c) => c.command === "db_create_group")).toBe(true));
    setting = JSON.stringify([G1]);
    const sync = store.takeSynced();
    finishCreate();
    await making;
    await sync;
    expect(store.hasGroup(G2)).toBe(true);
    expect(store.hasGroup(G1)).toBe(false);
    expect(store.hasLeft(G1)).toBe(true);
  });
});
