import { describe, expect, it, vi } from "vitest";
import type { GroupRecord } from "../../base/records";
import { GroupsStore, replaceInGroup, ROTATED_MEMBERS_SETTING, type GroupCommands } from "./groupsStore";

const ME = "a".repeat(64);
const OLD = "b".repeat(64);
const NEW = "c".repeat(64);
const CAROL = "d".repeat(64);

function commands(groups: GroupRecord[], settings: Record<string, string> = {}) {
  const calls: string[] = [];
  const db: GroupCommands = {
    dbGetGroups: async () => groups,
    dbGetAllGroupKeys: async () => [],
    dbSaveGroupKey: async () => null,
    dbCreateGroup: async (id, _name, members, creator) => void calls.push(`create ${id} ${members.join(",")} ${creator}`),
    dbRemoveGroupMember: async (id, peer) => void calls.push(`remove ${id} ${peer}`),
    dbDeleteGroup: async () => null,
    dbGetAppSetting: async (key) => settings[key] ?? null,
    dbSetAppSetting: vi.fn(async (key: string, value: string) => {
      settings[key] = value;
    }),
    generateGroupKey: async () => "11".repeat(32),
    encryptAtRest: async (t) => t,
    decryptAtRest: async (t) => t,
    decryptGroupMessage: async () => "",
  };
  return { db, calls, settings };
}

const record = (id: string, members: string[], creatorPeerId: string): GroupRecord => ({ id, name: id, createdAt: 1, members, creatorPeerId });

describe("replaceInGroup", () => {
  it.each([
    ["a listed member", [ME, OLD, CAROL], ME, [ME, NEW, CAROL], ME],
    ["the creator", [OLD, ME], OLD, [NEW, ME], NEW],
    ["both ids already listed", [OLD, NEW, ME], ME, [NEW, ME], ME],
  ])("puts the new id in place of %s", (_name, members, creator, expectedMembers, expectedCreator) => {
    const out = replaceInGroup({ id: "g", name: "g", members, creatorPeerId: creator }, OLD, NEW);
    expect(out.members).toEqual(expectedMembers);
    expect(out.creatorPeerId).toBe(expectedCreator);
  });

  it("leaves a group without the old id as it is", () => {
    const group = { id: "g", name: "g", members: [ME, CAROL], creatorPeerId: ME };
    expect(replaceInGroup(group, OLD, NEW)).toBe(group);
  });
});

describe("GroupsStore.replaceMember", () => {
  it("makes the new id a member (and creator) of every group that had the old one, and stores it", async () => {
    const { db, calls, settings } = commands([record("g1", [ME, OLD], OLD), record("g2", [ME, CAROL], ME)]);
    const store = new GroupsStore(db);
    await store.loadGroups();
    const heard = vi.fn();
    store.subscribe(heard);
    await store.replaceMember(OLD, NEW);
    expect(heard).toHaveBeenCalled();
    expect(store.isMember("g1", NEW)).toBe(true);
    expect(store.isMember("g1", OLD)).toBe(false);
    expect(store.isCreator("g1", NEW)).toBe(true);
    expect(store.getGroup("g2")?.members).toEqual([ME, CAROL]);
    // The new id is stored before the old one goes; the other group is untouched.
    expect(calls).toEqual([`create g1 ${NEW} ${NEW}`, `remove g1 ${OLD}`]);
    expect(JSON.parse(settings[ROTATED_MEMBERS_SETTING])).toEqual({ [OLD]: NEW });
  });

  it("applies remembered rotations at the next start, the stored creator included", async () => {
    const { db } = commands([record("g1", [ME, OLD], OLD)], { [ROTATED_MEMBERS_SETTING]: JSON.stringify({ [OLD]: NEW, junk: 3 }) });
    const store = new GroupsStore(db);
    await store.loadGroups();
    expect(store.getGroup("g1")?.members).toEqual([ME, NEW]);
    expect(store.isCreator("g1", NEW)).toBe(true);
  });
});
