import { describe, expect, it } from "vitest";
import type { HeldMessage } from "../../stores/messages";
import { ListDecryptor, type CacheDeps } from "../chat/decryptedConversation";
import { groupSource, isOwnMessage, memberCountLabel, memberLines, openWithKeys, resolveMemberName, showEmptyText, type NameSources } from "./groupView";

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
const calls: string[] = [];
async function fakeDecrypt(key: string, cipher: string): Promise<string> {
  calls.push(`${key}/${cipher}`);
  const at = cipher.indexOf(":");
  if (cipher.slice(0, at) !== key) throw new Error(`aead::Error (${key})`);
  return cipher.slice(at + 1);
}

function msg(id: string, body: string, encrypted = true, from = BOB): HeldMessage {
  return { id, senderPeerId: from, senderName: "bob", recipientPeerId: GROUP, body, timestamp: 1, encrypted };
}

describe("opening a body with the group's keys", () => {
  it.each([
    ["the current key", ["new", "old"], "new:hi", "hi"],
    ["a retired key when the current one fails", ["new", "old", "oldest"], "old:before the removal", "before the removal"],
    ["the oldest retired key last", ["new", "old", "oldest"], "oldest:first days", "first days"],
  ])("opens with %s", async (_what, keys, body, expected) => {
    await expect(openWithKeys(keys, fakeDecrypt)(msg("01", body))).resolves.toBe(expected);
  });

  it("tries the keys newest first and stops at the first that opens", async () => {
    calls.length = 0;
    await openWithKeys(["k3", "k2", "k1"], fakeDecrypt)(msg("01", "k2:x"));
    expect(calls).toEqual(["k3/k2:x", "k2/k2:x"]);
  });

  it("fails with the last key's error when none opens, and gives null without keys", async () => {
    await expect(openWithKeys(["k2", "k1"], fakeDecrypt)(msg("01", "zz:x"))).rejects.toThrow("aead::Error (k1)");
    expect(openWithKeys([], fakeDecrypt)(msg("01", "zz:x"))).toBeNull();
  });
});

describe("the group's decrypted list", () => {
  function fixture() {
    let list: HeldMessage[] = [];
    const cache = new Map<string, string>();
    const idle: (() => void)[] = [];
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
    const show = (keys: string[], keyVersion: number, id = GROUP) =>
      decryptor.show(`group:${id}`, groupSource(id, keys, () => list, fakeDecrypt), keyVersion);
    const flush = async () => {
      while (idle.length > 0) idle.shift()!();
      for (let i = 0; i < 10; i++) await Promise.resolve();
    };
    return {
      decryptor,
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
    f.show([], 0);
    expect(f.bodies()).toEqual(["k1:sealed", "plain"]);
    expect(f.decryptor.isSettled()).toBe(true);
  });

  it("is not settled while the first run decrypts, so the empty text waits", async () => {
    const f = fixture();
    f.set([msg("01", "k1:hello")]);
    f.show(["k1"], 0);
    expect(f.bodies()).toEqual([]);
    expect(f.decryptor.isSettled()).toBe(false);
    expect(showEmptyText(f.bodies().length, f.decryptor.isSettled())).toBe(false);
    await f.flush();
    expect(f.bodies()).toEqual(["hello"]);
    expect(f.decryptor.isSettled()).toBe(true);
  });

  it("settles on an empty group, which then shows the empty text", async () => {
    const f = fixture();
    f.show(["k1"], 0);
    await f.flush();
    expect(showEmptyText(f.bodies().length, f.decryptor.isSettled())).toBe(true);
  });

  it("decrypts again when a key arrives later and the key version rises", async () => {
    const f = fixture();
    f.set([msg("01", "k1:late key")]);
    f.show([], 0);
    expect(f.bodies()).toEqual(["k1:late key"]);
    f.show(["k1"], 1);
    await f.flush();
    expect(f.bodies()).toEqual(["late key"]);
  });

  it("reads messages from before a rotation with the retired key and later ones with the new key", async () => {
    const f = fixture();
    f.set([msg("01", "k1:before"), msg("02", "k2:after"), msg("03", "k9:foreign")]);
    f.show(["k2", "k1"], 3);
    await f.flush();
    // The one no key opens is kept as stored, the others unaffected.
    expect(f.bodies()).toEqual(["before", "after", "k9:foreign"]);
    expect([...f.cache.keys()]).toEqual(["01", "02"]);
  });

  it("empties and unsettles the list on a change of group", async () => {
    const f = fixture();
    f.set([msg("01", "plain", false)]);
    f.show(["k1"], 0);
    expect(f.bodies()).toEqual(["plain"]);
    f.set([msg("05", "k1:other")]);
    f.show(["k1"], 0, "01JOTHERGROUP0000000000000");
    expect(f.bodies()).toEqual([]);
    expect(f.decryptor.isSettled()).toBe(false);
    await f.flush();
    expect(f.bodies()).toEqual(["other"]);
  });
});
