import { describe, expect, it } from "vitest";
import type { HeldMessage } from "../../stores/messages";
import { ListDecryptor, type CacheDeps } from "../chat/decryptedConversation";
import { GroupsStore, type GroupCommands } from "../../stores/groups/groupsStore";
import {
  CANNOT_READ_YET,
  groupSource,
  isOwnMessage,
  isRemovedFrom,
  memberCountLabel,
  memberLines,
  resolveMemberName,
  shownMessage,
  showEmptyText,
  type NameSources,
} from "./groupView";

const OWN = "a".repeat(64);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);
const DAVE = "d".repeat(64);
const GROUP = "01JGROUPVIEW00000000000000";

describe("resolveMemberName", () => {
  const sources = (over: Partial<NameSources> = {}): NameSources => ({
    ownPeerId: OWN,
    ownDisplayName: "alice",
    peerNames: new Map([[BOB, "bob (online)"]]),
    contactName: (id) => ({ [BOB]: "bob contact", [CAROL]: "carol", [DAVE]: "" })[id],
    displayNameOrUnknown: (id) => (id === DAVE ? "dave from messages" : `Unknown (${id.slice(-6)})`),
    ...over,
  });

  it.each([
    ["the own id gives the identity's name", OWN, "alice"],
    ["the network's peers come before the contact record", BOB, "bob (online)"],
    ["a contact's name when the peers hold none", CAROL, "carol"],
    ["an empty contact name falls through to the message store", DAVE, "dave from messages"],
    ["an unknown id reads as Unknown with its last six digits", "e".repeat(58) + "123456", "Unknown (123456)"],
  ])("%s", (_what, id, expected) => {
    expect(resolveMemberName(id, sources())).toBe(expected);
  });

  it("without an identity the own id is resolved like any other", () => {
    expect(resolveMemberName(OWN, sources({ ownPeerId: null, ownDisplayName: undefined }))).toBe(`Unknown (${OWN.slice(-6)})`);
  });
});

describe("member list", () => {
  const names = (id: string) => id.slice(0, 1);

  it.each([
    ["the creator may remove everyone but themself", OWN, [false, true, true]],
    ["a member who did not create the group removes no one", BOB, [false, false, false]],
    ["a group that records no creator offers removal to no one", undefined, [false, false, false]],
  ])("%s", (_what, creator, removable) => {
    const lines = memberLines({ id: GROUP, name: "Friends", members: [OWN, BOB, CAROL], creatorPeerId: creator }, OWN, names);
    expect(lines.map((line) => line.peerId)).toEqual([OWN, BOB, CAROL]);
    expect(lines.map((line) => line.removable)).toEqual(removable);
    expect(lines.map((line) => line.name)).toEqual(["a", "b", "c"]);
  });

  it("counts one member as '1 members', like any other count", () => {
    expect([1, 3].map(memberCountLabel)).toEqual(["1 members", "3 members"]);
  });

  it("takes only the user's own messages as own, so edit and delete show on those alone", () => {
    expect(isOwnMessage({ senderPeerId: OWN }, OWN)).toBe(true);
    expect(isOwnMessage({ senderPeerId: BOB }, OWN)).toBe(false);
    expect(isOwnMessage({ senderPeerId: OWN }, null)).toBe(false);
  });
});

// A back end that "decrypts" bodies of the form "<key>:<text>" with that key only.
async function fakeDecrypt(key: string, cipher: string): Promise<string> {
  const at = cipher.indexOf(":");
  if (cipher.slice(0, at) !== key) throw new Error(`aead::Error (${key})`);
  return cipher.slice(at + 1);
}

function msg(id: string, body: string, encrypted = true, from = BOB): HeldMessage {
  return { id, senderPeerId: from, senderName: "bob", recipientPeerId: GROUP, body, timestamp: 1, encrypted };
}

describe("the group's decrypted list", () => {
  // The real groups store over a back end that keeps nothing, so its keys,
  // their retirement and its decryption with them are the ones the view uses.
  function fixture() {
    let list: HeldMessage[] = [];
    const cache = new Map<string, string>();
    const idle: (() => void)[] = [];
    const db = {
      encryptAtRest: async (hex: string) => hex,
      dbSaveGroupKey: async () => undefined,
      decryptGroupMessage: fakeDecrypt,
    } as unknown as GroupCommands;
    const store = new GroupsStore(db);
    const deps: CacheDeps = {
      getCachedPlaintext: (m) => cache.get(m.id),
      cachePlaintext: (m, text) => void cache.set(m.id, text),
      whenIdle: (task) => {
        idle.push(task);
        return () => {
          const at = idle.indexOf(task);
          if (at >= 0) idle.splice(at, 1);
        };
      },
    };
    const decryptor = new ListDecryptor(deps);
    const show = (id = GROUP) =>
      decryptor.show(`group:${id}`, groupSource(id, store.getGroupKeys(id).length > 0, () => list, store.decryptGroupBody), store.getVersion());
    const flush = async () => {
      while (idle.length > 0) idle.shift()!();
      for (let i = 0; i < 10; i++) await Promise.resolve();
    };
    return {
      decryptor,
      store,
      show,
      flush,
      cache,
      set: (next: HeldMessage[]) => void (list = next),
      bodies: () => decryptor.getMessages().map((m) => m.body),
    };
  }

  it("shows a keyless group's bodies as stored at once", () => {
    const f = fixture();
    f.set([msg("01", "k1:sealed"), msg("02", "plain", false)]);
    f.show();
    expect(f.bodies()).toEqual(["k1:sealed", "plain"]);
    expect(f.decryptor.isSettled()).toBe(true);
  });

  it("is not settled while the first run decrypts, so the empty text waits", async () => {
    const f = fixture();
    void f.store.setGroupKey(GROUP, "k1");
    f.set([msg("01", "k1:hello")]);
    f.show();
    expect(f.bodies()).toEqual([]);
    expect(f.decryptor.isSettled()).toBe(false);
    expect(showEmptyText(f.bodies().length, f.decryptor.isSettled())).toBe(false);
    await f.flush();
    expect(f.bodies()).toEqual(["hello"]);
    expect(f.decryptor.isSettled()).toBe(true);
  });

  it("settles on an empty group, which then shows the empty text", async () => {
    const f = fixture();
    void f.store.setGroupKey(GROUP, "k1");
    f.show();
    await f.flush();
    expect(showEmptyText(f.bodies().length, f.decryptor.isSettled())).toBe(true);
  });

  it("decrypts again when a key arrives later and the key version rises", async () => {
    const f = fixture();
    f.set([msg("01", "k1:late key")]);
    f.show();
    expect(f.bodies()).toEqual(["k1:late key"]);
    // Setting a key notifies: the view runs again with the store's new version.
    let heard = 0;
    f.store.subscribe(() => heard++);
    void f.store.setGroupKey(GROUP, "k1");
    expect(heard).toBe(1);
    f.show();
    await f.flush();
    expect(f.bodies()).toEqual(["late key"]);
  });

  it("reads messages from before a rotation with the retired key and later ones with the new key", async () => {
    const f = fixture();
    void f.store.setGroupKey(GROUP, "k1");
    void f.store.setGroupKey(GROUP, "k2");
    f.set([msg("01", "k1:before"), msg("02", "k2:after"), msg("03", "k9:foreign")]);
    f.show();
    await f.flush();
    // The one no key opens is kept as stored, the others unaffected.
    expect(f.bodies()).toEqual(["before", "after", "k9:foreign"]);
    expect([...f.cache.keys()]).toEqual(["01", "02"]);
  });

  it("empties and unsettles the list on a change of group", async () => {
    const f = fixture();
    const OTHER = "01JOTHERGROUP0000000000000";
    void f.store.setGroupKey(GROUP, "k1");
    void f.store.setGroupKey(OTHER, "k1");
    f.set([msg("01", "plain", false)]);
    f.show();
    expect(f.bodies()).toEqual(["plain"]);
    f.set([msg("05", "k1:other")]);
    f.show(OTHER);
    expect(f.bodies()).toEqual([]);
    expect(f.decryptor.isSettled()).toBe(false);
    await f.flush();
    expect(f.bodies()).toEqual(["other"]);
  });
});

describe("rows the user cannot read yet, and a removed member", () => {
  const stored = (fields: Partial<HeldMessage>): HeldMessage =>
    ({ id: "m1", senderPeerId: BOB, senderName: "", recipientPeerId: GROUP, body: "c13dbf17aa", timestamp: 1, encrypted: true, ...fields }) as HeldMessage;

  it.each([
    { name: "an encrypted row handed back as stored says it cannot be read yet", row: (m: HeldMessage) => m, shown: CANNOT_READ_YET },
    { name: "an opened row shows its text", row: (m: HeldMessage) => ({ ...m, body: "hello" }), shown: "hello" },
    { name: "a plain row shows as stored", row: (m: HeldMessage) => m, plain: true, shown: "c13dbf17aa" },
    { name: "a row still waiting to be opened stays empty", row: (m: HeldMessage) => ({ ...m, body: "" }), shown: "" },
  ])("$name", ({ row, plain, shown }) => {
    const record = stored({ encrypted: !plain });
    const held = new Map([[record.id, record]]);
    expect(shownMessage(row(record), held).body).toBe(shown);
  });

  it("opens the row once its key arrives: a new run hands an opened copy", async () => {
    const groups = new GroupsStore({
      decryptGroupMessage: async (key: string, cipher: string) => {
        if (key !== "4".repeat(64)) throw new Error("decryption failed");
        return `opened ${cipher}`;
      },
      encryptAtRest: async (hex: string) => hex,
      dbSaveGroupKey: async () => null,
    } as unknown as GroupCommands);
    const record = stored({});
    const held = new Map([[record.id, record]]);
    const open = (m: HeldMessage) => groups.decryptGroupBody(GROUP, m.body).then((body) => ({ ...m, body }), () => m);
    expect(shownMessage(await open(record), held).body).toBe(CANNOT_READ_YET);
    await groups.setGroupKey(GROUP, "4".repeat(64));
    expect(shownMessage(await open(record), held).body).toBe("opened c13dbf17aa");
  });

  it.each([
    { name: "listed", members: [OWN, BOB], removed: true, own: CAROL },
    { name: "left out of the creator's newest list", members: [BOB, CAROL], removed: true, own: OWN },
    { name: "a member", members: [OWN, BOB], removed: false, own: OWN },
    { name: "no identity yet", members: [BOB], removed: false, own: null },
  ])("removed from the group when $name", ({ members, own, removed }) => {
    expect(isRemovedFrom({ members }, own)).toBe(removed);
  });
});
