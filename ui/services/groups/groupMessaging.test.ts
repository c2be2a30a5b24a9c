import { GroupOutbox } from "../../stores/groups/groupOutbox";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { GroupsStore, LEFT_GROUPS_SETTING } from "../../stores/groups";
import type { Group } from "../../stores/groups";
import { BOB, CAROL, FakeConnections, FakeMessageStore, ME, handlerContext, identity, sendContext } from "../messaging/testSupport";
import { installBridge } from "../network/testSupport";
import type { Bridge } from "../network/testSupport";
import { captureLogs, metricsSnapshot } from "../protocol/testSupport";
import type { LogCapture } from "../protocol/testSupport";
import { MessageTooLongError } from "../protocol/validators";
import { createGroupMessaging } from "./groupMessaging";
import type { AuthorshipBackEnd } from "./authorship";

const DAVE = "d".repeat(64);
const G = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";
const K1 = "11".repeat(32);
const K2 = "22".repeat(32);
const K3 = "33".repeat(32);
const BOB_X = "0b".repeat(32);
const CAROL_X = "0c".repeat(32);
const DAVE_X = "0d".repeat(32);
const KEYS = { [BOB]: BOB_X, [CAROL]: CAROL_X, [DAVE]: DAVE_X };

// The stand-in for encrypt_for_peer: names the receiver, so a test sees who
// could open it, and shifts every character, so the plain text is not in it.
const shift = (text: string, by: number) => [...text].map((c) => String.fromCharCode(c.charCodeAt(0) + by)).join("");
const sealedFor = (peerId: string, plaintext: string) => `sealed-for-${peerId.slice(0, 1)}:${shift(plaintext, 1)}`;
const opened = (sealed: string) => shift(sealed.slice(sealed.indexOf(":") + 1), -1);

let bridge: Bridge;
let logs: LogCapture;
let nextKey: string;

beforeEach(() => {
  bridge = installBridge([]);
  logs = captureLogs();
  nextKey = K1;
  for (const name of ["db_save_group_key", "db_create_group", "db_remove_group_member", "db_delete_group", "db_set_app_setting"]) {
    bridge.on(name, () => null);
  }
  bridge.on("db_get_app_setting", () => null);
  bridge.on("encrypt_at_rest", (a) => `wrapped:${String(a.plaintextHex)}`);
  bridge.on("generate_group_key", () => nextKey);
  bridge.on("encrypt_group_message", (a) => `${String(a.keyHex).slice(0, 2)}|${String(a.plaintext)}`);
  bridge.on("encrypt_for_peer", (a) => sealedFor(String(a.remotePeerId), String(a.plaintext)));
  bridge.on("decrypt_from_peer", (a) => opened(String(a.ciphertextHex)));
});

afterEach(() => {
  setTransportForTests(null);
  vi.restoreAllMocks();
});

function setup(authorship?: AuthorshipBackEnd) {
  const groups = new GroupsStore();
  const messages = new FakeMessageStore();
  const reactionTable = new Set<string>();
  const reactions = {
    hasReaction: (m: string, e: string, p: string) => reactionTable.has(`${m}|${e}|${p}`),
    addReaction: vi.fn((m: string, e: string, p: string) => !reactionTable.has(`${m}|${e}|${p}`) && !!reactionTable.add(`${m}|${e}|${p}`)),
    removeReaction: vi.fn((m: string, e: string, p: string) => reactionTable.delete(`${m}|${e}|${p}`)),
  };
  const conns = new FakeConnections();
  const outbox = new GroupOutbox(null);
  const gm = createGroupMessaging({ groups, messages, reactions, groupOutbox: outbox, authorship });
  return { groups, messages, reactions, conns, gm, outbox };
}

type Fixture = ReturnType<typeof setup>;

/** A held group made by `creator` with these members, and its key. */
async function holding(t: Fixture, members: string[], creator: string | null = ME, key: string | null = K1): Promise<Group> {
  const group: Group = { id: G, name: "Friends", members };
  if (creator !== null) group.creatorPeerId = creator;
  t.groups.addGroup(group);
  if (key) await t.groups.setGroupKey(G, key);
  return t.groups.getGroup(G)!;
}

function invitation(fields: Record<string, unknown> = {}, group: Record<string, unknown> = {}) {
  return {
    type: "group-invite",
    group: { id: G, name: "Friends", members: [BOB, ME, CAROL], creatorPeerId: BOB, ...group },
    ...fields,
  };
}

describe("creating a group", () => {
  it("keeps the own id first and each member once, and invites each open member in order with its key sealed for it", async () => {
    const t = setup();
    const bob = t.conns.open(BOB);
    const carol = t.conns.open(CAROL);
    const group = await t.gm.createGroup(sendContext(t.conns, { [BOB]: BOB_X }), "Friends", [BOB, CAROL, BOB]);
    expect(group.members).toEqual([ME, BOB, CAROL]);
    expect(group.creatorPeerId).toBe(ME);
    expect(bob.messages()).toEqual([
      { type: "group-invite", group: { id: group.id, name: "Friends", members: [ME, BOB, CAROL], creatorPeerId: ME }, encryptedGroupKey: sealedFor(BOB, K1), v: 1 },
    ]);
    // Carol's key is not known yet: she gets the group and nothing in plain.
    expect(carol.messages()).toEqual([
      { type: "group-invite", group: { id: group.id, name: "Friends", members: [ME, BOB, CAROL], creatorPeerId: ME }, v: 1 },
    ]);
    expect([...bob.sent, ...carol.sent].join("")).not.toContain(K1);
  });

  it.each([
    ["no identity", null, "Friends", "no identity"],
    ["an empty name", identity(), "", "invalid group name"],
    ["a name of 101 characters", identity(), "n".repeat(101), "invalid group name"],
  ])("fails with %s", async (_label, who, name, error) => {
    const t = setup();
    await expect(t.gm.createGroup(sendContext(t.conns, {}, who), name, [BOB])).rejects.toThrow(error);
    expect(t.groups.getGroups()).toEqual([]);
  });

  it("takes a name of exactly 100 characters", async () => {
    const t = setup();
    const group = await t.gm.createGroup(sendContext(t.conns), "n".repeat(100), [BOB]);
    expect(t.groups.getGroup(group.id)?.name).toHaveLength(100);
  });
});

describe("sending in a group", () => {
  it("seals the text with the group key, holds it and sends it to every open member but oneself", async () => {
    const t = setup();
    await holding(t, [ME, BOB, CAROL]);
    const bob = t.conns.open(BOB);
    const me = t.conns.open(ME);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "hello all", "01REPLY");
    const [held] = t.messages.messages.values();
    expect(held).toMatchObject({ recipientPeerId: G, body: "11|hello all", encrypted: true, replyTo: "01REPLY" });
    expect(bob.messages()).toEqual([{ type: "chat", message: held, v: 1 }]);
    expect(me.sent).toEqual([]);
    expect(t.messages.level(held.id)).toBe("sent");
  });

  it("a message with no member reachable stays queued", async () => {
    const t = setup();
    await holding(t, [ME, BOB]);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "anyone?");
    const [held] = t.messages.messages.values();
    expect(t.messages.level(held.id)).toBe("queued");
  });

  type Refusal = [string, (t: Fixture) => Promise<unknown>, string | null];
  it.each<Refusal>([
    ["a member holding no key yet", (t) => holding(t, [ME, BOB], ME, null), "no key for group 01HZX3K8... yet — message not sent"],
    ["a user no longer among the members", (t) => holding(t, [BOB, CAROL], BOB), null],
    ["a group not held", async () => {}, null],
    [
      "a failed encryption",
      async (t) => {
        await holding(t, [ME, BOB]);
        bridge.fail("encrypt_group_message", "invalid key");
      },
      "group encryption failed — message not sent:",
    ],
  ])("sends and holds nothing for %s", async (_label, arrange, logged) => {
    const t = setup();
    await arrange(t);
    const bob = t.conns.open(BOB);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "secret");
    expect(t.messages.messages.size).toBe(0);
    expect(bob.sent).toEqual([]);
    if (logged) expect(logs.lines.some((l) => String(l.args[0]).startsWith(logged))).toBe(true);
  });

  it("a text of 5,001 characters throws and leaves the store unchanged; 5,000 go out", async () => {
    const t = setup();
    await holding(t, [ME, BOB]);
    await expect(t.gm.sendGroupMessage(sendContext(t.conns), G, "x".repeat(5001))).rejects.toBeInstanceOf(MessageTooLongError);
    expect(t.messages.messages.size).toBe(0);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "x".repeat(5000));
    expect(t.messages.messages.size).toBe(1);
  });

  it("edits only the user's own messages, sealed, and refuses an edit over 5,000 characters", async () => {
    const t = setup();
    await holding(t, [ME, BOB]);
    const bob = t.conns.open(BOB);
    const mine = t.messages.createMessage(ME, "Me", G, "11|old", true);
    const theirs = t.messages.createMessage(BOB, "Bob", G, "11|bob's", true);
    t.messages.addMessage(mine);
    t.messages.addMessage(theirs);
    await t.gm.sendGroupEditMessage(sendContext(t.conns), G, theirs.id, "rewritten");
    await expect(t.gm.sendGroupEditMessage(sendContext(t.conns), G, mine.id, "y".repeat(5001))).rejects.toBeInstanceOf(MessageTooLongError);
    await t.gm.sendGroupEditMessage(sendContext(t.conns), G, mine.id, "new");
    expect(t.messages.editMessage.mock.calls).toEqual([[mine.id, "11|new", true]]);
    expect(bob.messages()).toEqual([{ type: "message-edit", messageId: mine.id, newBody: "11|new", encrypted: true, v: 1 }]);
  });

  it("the user's edits and deletions wait for each member's next channel, open now or not", async () => {
    const t = setup();
    await holding(t, [ME, BOB, CAROL]);
    const bob = t.conns.open(BOB);
    const mine = t.messages.createMessage(ME, "Me", G, "11|old", true);
    const theirs = t.messages.createMessage(BOB, "Bob", G, "11|bob's", true);
    t.messages.addMessage(mine);
    t.messages.addMessage(theirs);
    await t.gm.sendGroupEditMessage(sendContext(t.conns), G, mine.id, "new");
    expect(bob.messages()).toHaveLength(1);
    for (const member of [BOB, CAROL]) {
      expect(t.outbox.pendingFor(member).map((e) => [e.kind, e.messageId, JSON.parse(e.text).newBody])).toEqual([["edit", mine.id, "11|new"]]);
    }
    expect(t.outbox.pendingFor(ME)).toEqual([]);

    await t.gm.sendGroupDeleteMessage(sendContext(t.conns), G, mine.id);
    await t.gm.sendGroupDeleteMessage(sendContext(t.conns), G, theirs.id);
    // The deletion makes the waiting edit moot; a deletion of another's message waits for nobody.
    for (const member of [BOB, CAROL]) {
      expect(t.outbox.pendingFor(member).map((e) => [e.kind, e.messageId])).toEqual([["delete", mine.id]]);
    }
  });

  it("the user's post, edit and deletion carry the user's signature over what was sent", async () => {
    const signed: Array<Record<string, unknown>> = [];
    const t = setup({
      signMessageAuthor: async (f) => {
        signed.push({ ...f });
        return `sig-of-${f.kind}`;
      },
      verifyMessageAuthor: async () => false,
    });
    await holding(t, [ME, BOB]);
    const bob = t.conns.open(BOB);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "hello");
    const [post] = t.messages.messages.values();
    await t.gm.sendGroupEditMessage(sendContext(t.conns), G, post.id, "hello again");
    await t.gm.sendGroupDeleteMessage(sendContext(t.conns), G, post.id);
    const [chat, edit, deletion] = bob.messages();
    expect((chat.message as Record<string, unknown>).signature).toBe("sig-of-chat");
    expect(signed[0]).toEqual({ id: post.id, conversation: G, senderPeerId: ME, timestamp: post.timestamp, kind: "chat", body: "11|hello" });
    expect(edit).toMatchObject({ type: "message-edit", newBody: "11|hello again", signature: "sig-of-edit-message", editedAt: signed[1].timestamp });
    expect(signed[1]).toMatchObject({ id: post.id, conversation: G, kind: "edit-message", body: "11|hello again" });
    expect(deletion).toMatchObject({ type: "message-deleted", messageIds: [post.id], signature: "sig-of-delete-message" });
    expect(signed[2]).toMatchObject({ id: post.id, conversation: G, kind: "delete-message", body: "" });
  });

  it("a post and an edit are sealed and signed in one back-end call; the post reaches the members before it is stored, its text kept", async () => {
    const sealed: Array<[string, string, Record<string, unknown>]> = [];
    const signedApart: unknown[] = [];
    const t = setup({
      signMessageAuthor: async (f) => {
        signedApart.push(f);
        return "sig-apart";
      },
      verifyMessageAuthor: async () => false,
      sealGroupMessage: async (key, text, fields) => {
        sealed.push([key, text, { ...fields }]);
        return { body: `sealed:${text}`, signature: `sig-of-${fields.kind}` };
      },
    });
    await holding(t, [ME, BOB, CAROL]);
    const bob = t.conns.open(BOB);
    const carol = t.conns.open(CAROL);
    const handedBeforeStored: number[] = [];
    const add = t.messages.addMessage.bind(t.messages);
    vi.spyOn(t.messages, "addMessage").mockImplementation((m) => {
      handedBeforeStored.push(bob.sent.length, carol.sent.length);
      return add(m);
    });
    const cachePlaintext = vi.fn();
    Object.assign(t.messages, { cachePlaintext });

    await t.gm.sendGroupMessage(sendContext(t.conns), G, "hello all");
    const [held] = t.messages.messages.values();
    expect(sealed).toEqual([[K1, "hello all", { id: held.id, conversation: G, senderPeerId: ME, timestamp: held.timestamp, kind: "chat" }]]);
    expect(held).toMatchObject({ body: "sealed:hello all", signature: "sig-of-chat", encrypted: true });
    expect(bob.messages()).toEqual([{ type: "chat", message: held, v: 1 }]);
    expect(carol.messages()).toEqual([{ type: "chat", message: held, v: 1 }]);
    expect(handedBeforeStored).toEqual([1, 1]);
    expect(cachePlaintext).toHaveBeenCalledWith(held, "hello all");
    expect(t.messages.level(held.id)).toBe("sent");

    await t.gm.sendGroupEditMessage(sendContext(t.conns), G, held.id, "hello again");
    expect(sealed[1]).toEqual([K1, "hello again", { id: held.id, conversation: G, senderPeerId: ME, timestamp: expect.any(Number), kind: "edit-message" }]);
    expect(bob.messages()[1]).toMatchObject({ type: "message-edit", newBody: "sealed:hello again", signature: "sig-of-edit-message", editedAt: sealed[1][2].timestamp });
    // Neither went through the two calls.
    expect(signedApart).toEqual([]);
    expect(bridge.called("encrypt_group_message")).toEqual([]);
  });

  it.each([
    ["a back end without the one call", undefined],
    [
      "a one call that fails",
      async () => {
        throw new Error("command seal_group_message not found");
      },
    ],
  ])("with %s, a post is sealed and then signed over the same fields", async (_label, sealGroupMessage) => {
    const signed: Array<Record<string, unknown>> = [];
    const t = setup({
      signMessageAuthor: async (f) => {
        signed.push({ ...f });
        return "sig-apart";
      },
      verifyMessageAuthor: async () => false,
      ...(sealGroupMessage ? { sealGroupMessage } : {}),
    });
    await holding(t, [ME, BOB]);
    const bob = t.conns.open(BOB);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "hello");
    const [held] = t.messages.messages.values();
    expect(signed).toEqual([{ id: held.id, conversation: G, senderPeerId: ME, timestamp: held.timestamp, kind: "chat", body: "11|hello" }]);
    expect(bob.messages()[0].message).toMatchObject({ body: "11|hello", signature: "sig-apart" });
  });

  it("a post goes out unsigned when the back end cannot sign it", async () => {
    const t = setup();
    await holding(t, [ME, BOB]);
    const bob = t.conns.open(BOB);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "hello");
    expect(bob.messages()[0].message).not.toHaveProperty("signature");
  });

  it("reactions toggle and deletions go to the members", async () => {
    const t = setup();
    t.groups.addGroup({ id: G, name: "Friends", members: [ME, BOB] });
    const bob = t.conns.open(BOB);
    t.gm.sendGroupReaction(sendContext(t.conns), G, "01M", "👍");
    t.gm.sendGroupReaction(sendContext(t.conns), G, "01M", "👍");
    await t.gm.sendGroupDeleteMessage(sendContext(t.conns), G, "01M");
    expect(bob.messages().map((m) => m.action ?? m.type)).toEqual(["add", "remove", "message-deleted"]);
  });
});

describe("what waits for each member", () => {
  it("a post waits for every member, goes at each member's next channel after its invitation, until the member took it", async () => {
    const t = setup();
    await holding(t, [ME, BOB, CAROL]);
    const bob = t.conns.open(BOB);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "hello");
    const [post] = t.messages.messages.values();
    expect(bob.messages().map((m) => m.type)).toEqual(["chat"]);
    expect(t.outbox.pendingFor(BOB).map((e) => e.messageId)).toEqual([post.id]);
    expect(t.outbox.pendingFor(CAROL).map((e) => e.messageId)).toEqual([post.id]);

    // Carol comes online: the invitation with the key first, then the post.
    const carol = t.conns.open(CAROL);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), CAROL);
    expect(carol.messages().map((m) => m.type)).toEqual(["group-invite", "chat"]);
    expect((carol.messages()[1].message as { id: string }).id).toBe(post.id);

    // Carol's receipt ends her wait; Bob's channel that looked open may not have delivered.
    t.outbox.taken(CAROL, [post.id]);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), CAROL);
    expect(carol.messages().filter((m) => m.type === "chat")).toHaveLength(1);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), BOB);
    expect(bob.messages().filter((m) => m.type === "chat")).toHaveLength(2);
  });

  it("a reaction and an edit go once at the member's next channel", async () => {
    const t = setup();
    await holding(t, [ME, BOB]);
    const mine = t.messages.createMessage(ME, "Me", G, "11|old", true);
    t.messages.addMessage(mine);
    t.gm.sendGroupReaction(sendContext(t.conns), G, mine.id, "👍");
    await t.gm.sendGroupEditMessage(sendContext(t.conns), G, mine.id, "new");
    const bob = t.conns.open(BOB);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), BOB);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), BOB);
    expect(bob.messages().map((m) => m.type)).toEqual(["group-invite", "message-reaction", "message-edit", "group-invite"]);
  });

  it.each([
    { name: "removed by the user", act: (t: Fixture) => t.gm.removeGroupMember(sendContext(t.conns), G, CAROL) },
    { name: "gone by its own leave", act: (t: Fixture) => t.gm.handleGroupLeave(CAROL, { groupId: G }) },
  ])("nothing waits any more for a member $name, and nothing goes to it", async ({ act }) => {
    const t = setup();
    await holding(t, [ME, BOB, CAROL]);
    await t.gm.sendGroupMessage(sendContext(t.conns), G, "before");
    await act(t);
    expect(t.outbox.pendingFor(CAROL)).toEqual([]);
    const carol = t.conns.open(CAROL);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), CAROL);
    t.gm.flushGroupOutbox(sendContext(t.conns, KEYS), CAROL);
    expect(carol.sent).toEqual([]);
  });

  it("an entry for a member the group no longer lists is dropped, not sent", async () => {
    const t = setup();
    await holding(t, [ME, BOB]);
    t.outbox.record({ peerId: CAROL, groupId: G, kind: "chat", messageId: "m1", text: "stale" });
    const carol = t.conns.open(CAROL);
    t.gm.flushGroupOutbox(sendContext(t.conns), CAROL);
    expect(carol.sent).toEqual([]);
    expect(t.outbox.size).toBe(0);
  });

  it("the peers dialled for groups: every co-member of the groups the user is in", async () => {
    const t = setup();
    t.groups.addGroup({ id: G, name: "A", members: [ME, BOB, CAROL] });
    t.groups.addGroup({ id: "01HZX3K8Q9M2N4P6R8T0V2W4Y7", name: "B", members: [ME, DAVE, BOB] });
    t.groups.addGroup({ id: "01HZX3K8Q9M2N4P6R8T0V2W4Y8", name: "C", members: ["e".repeat(64), BOB] });
    expect(t.gm.coMemberIds(ME).sort()).toEqual([BOB, CAROL, DAVE].sort());
  });
});

describe("removing a member", () => {
  it("the creator rotates the key; the removed peer gets neither the notice nor the new key", async () => {
    const t = setup();
    await holding(t, [ME, BOB, CAROL]);
    const bob = t.conns.open(BOB);
    const carol = t.conns.open(CAROL);
    nextKey = K2;
    const seen = vi.fn();
    t.groups.subscribe(seen);
    const removing = t.gm.removeGroupMember(sendContext(t.conns, KEYS), G, BOB);
    // Gone from the list before the first wait, so a message sent meanwhile skips Bob.
    expect(t.groups.getGroup(G)?.members).toEqual([ME, CAROL]);
    await removing;
    expect(t.groups.getGroupKeys(G)).toEqual([K2, K1]);
    expect(bob.sent).toEqual([]);
    expect(carol.messages()).toEqual([
      { type: "group-member-removed", groupId: G, removedPeerId: BOB, v: 1 },
      { type: "group-invite", group: { id: G, name: "Friends", members: [ME, CAROL], creatorPeerId: ME }, encryptedGroupKey: sealedFor(CAROL, K2), v: 1 },
    ]);
    expect(logs.find("info", "rotated group key after removing bbbbbbbb...")).toHaveLength(1);
  });

  it("a member who is not the creator removes no one", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], BOB);
    const carol = t.conns.open(CAROL);
    await t.gm.removeGroupMember(sendContext(t.conns, KEYS), G, CAROL);
    expect(t.groups.getGroup(G)?.members).toEqual([BOB, ME, CAROL]);
    expect(t.groups.getGroupKey(G)).toBe(K1);
    expect(carol.sent).toEqual([]);
    expect(bridge.called("generate_group_key")).toEqual([]);
  });

  it("a failed rotation keeps the old key and still tells the others", async () => {
    const t = setup();
    await holding(t, [ME, BOB, CAROL]);
    const carol = t.conns.open(CAROL);
    bridge.fail("generate_group_key", "no identity");
    await t.gm.removeGroupMember(sendContext(t.conns, KEYS), G, BOB);
    expect(t.groups.getGroupKey(G)).toBe(K1);
    expect(carol.messages().map((m) => m.type)).toEqual(["group-member-removed", "group-invite"]);
    expect(logs.find("warn", "failed to rotate group key:")).toHaveLength(1);
  });
});

describe("leaving and re-sending keys", () => {
  it("leaving tells the members, remembers the group as left and forgets it", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], BOB);
    const bob = t.conns.open(BOB);
    await t.gm.leaveGroup(sendContext(t.conns), G);
    expect(bob.messages()).toEqual([{ type: "group-leave", groupId: G, v: 1 }]);
    expect(t.groups.hasGroup(G)).toBe(false);
    expect(t.groups.hasLeft(G)).toBe(true);
    expect(bridge.called("db_set_app_setting")).toEqual([{ key: LEFT_GROUPS_SETTING, value: JSON.stringify([G]) }]);
    expect(bridge.called("db_delete_group")).toEqual([{ id: G }]);
  });

  it("re-sends every group shared with the peer, keyed or not, and nothing over a closed channel", async () => {
    const t = setup();
    await holding(t, [ME, BOB]);
    const other = "01HZX3K8Q9M2N4P6R8T0V2W4Y7";
    const keyless = "01HZX3K8Q9M2N4P6R8T0V2W4Y8";
    t.groups.addGroup({ id: other, name: "Others", members: [ME, CAROL] });
    t.groups.addGroup({ id: keyless, name: "Keyless", members: [ME, BOB] });
    const bob = t.conns.open(BOB);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), BOB);
    expect(bob.messages().map((m) => [(m.group as Group).id, m.encryptedGroupKey])).toEqual([
      [G, sealedFor(BOB, K1)],
      [keyless, undefined],
    ]);
    bob.isOpen = false;
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), BOB);
    expect(bob.sent).toHaveLength(2);
  });
});

describe("receiving an invitation", () => {
  const forged: Array<[string, Record<string, unknown>]> = [
    ["an id that is a peer id", { id: BOB }],
    ["an id that is no ULID", { id: "01GROUPGROUPGROUPGROUPGRP0" }],
    ["no id", { id: undefined }],
    ["an empty name", { name: "" }],
    ["a name of 101 characters", { name: "n".repeat(101) }],
    ["a name that is no text", { name: 7 }],
    ["members that are no list", { members: "everyone" }],
    ["257 members", { members: [BOB, ME, ...Array.from({ length: 255 }, (_, i) => i.toString(16).padStart(64, "e"))] }],
    ["a member that is no text", { members: [BOB, ME, 3] }],
    ["a member in upper case", { members: [BOB, ME, CAROL.toUpperCase()] }],
    ["a member of 63 digits", { members: [BOB, ME, "c".repeat(63)] }],
    ["the user left out", { members: [BOB, CAROL] }],
    ["the sender left out", { members: [ME, CAROL] }],
    ["a creator that is no text", { creatorPeerId: 5 }],
  ];
  it.each(forged)("rejects and counts one with %s", async (_label, group) => {
    const t = setup();
    const count = metricsSnapshot("webrtc.rejected");
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, invitation({ encryptedGroupKey: sealedFor(ME, K1) }, group));
    expect(count.delta("webrtc.rejected")).toBe(1);
    expect(logs.find("warn", "rejected invalid group invite from")[0].args).toEqual(["rejected invalid group invite from", "bbbbbbbb"]);
    expect(t.groups.getGroups()).toEqual([]);
    expect(bridge.called("db_create_group")).toEqual([]);
  });

  // Anyone could write any creator into the field: a group appearing as made
  // by the user, with members the sender chose, would follow that sender.
  it.each([
    { name: "names the sender", creator: BOB, taken: true },
    { name: "names no creator (the sender is taken)", creator: undefined, taken: true },
    { name: "names the user", creator: ME, taken: false },
    { name: "names another member", creator: CAROL, taken: false },
  ])("a new group's invitation that $name", async ({ creator, taken }) => {
    const t = setup();
    const count = metricsSnapshot("webrtc.rejected");
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, invitation({ encryptedGroupKey: sealedFor(ME, K1) }, { creatorPeerId: creator }));
    expect(t.groups.getGroup(G)?.creatorPeerId).toBe(taken ? BOB : undefined);
    expect(t.groups.getGroupKey(G)).toBe(taken ? K1 : undefined);
    expect(count.delta("webrtc.rejected")).toBe(taken ? 0 : 1);
    expect(bridge.called("db_create_group").map((c) => c.creatorPeerId)).toEqual(taken ? [BOB] : []);
  });

  it("takes 256 members", async () => {
    const t = setup();
    const members = [BOB, ME, ...Array.from({ length: 254 }, (_, i) => i.toString(16).padStart(64, "e"))];
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, invitation({}, { members }));
    expect(t.groups.getGroup(G)?.members).toHaveLength(256);
  });

  it("holds a new group as it came, stores it, and takes its sealed key", async () => {
    const t = setup();
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, invitation({ encryptedGroupKey: sealedFor(ME, K1) }));
    expect(t.groups.getGroup(G)).toEqual({ id: G, name: "Friends", members: [BOB, ME, CAROL], creatorPeerId: BOB });
    expect(bridge.called("db_create_group")).toEqual([{ id: G, name: "Friends", members: [BOB, ME, CAROL], creatorPeerId: BOB }]);
    expect(bridge.called("decrypt_from_peer")).toEqual([{ remoteX25519PublicHex: BOB_X, remotePeerId: BOB, ciphertextHex: sealedFor(ME, K1) }]);
    expect(t.groups.getGroupKey(G)).toBe(K1);
    expect(logs.find("info", "received group key for Friends")).toHaveLength(1);
  });

  it.each([
    ["64 digits", K1],
    ["63 digits", "1".repeat(63)],
  ])("refuses and counts a plain group key of %s; the group stays without key", async (_label, plain) => {
    const t = setup();
    const count = metricsSnapshot("webrtc.rejected");
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, invitation({ groupKey: plain }));
    expect(count.delta("webrtc.rejected")).toBe(1);
    expect(logs.find("warn", "rejected plain group key from bbbbbbbb...")).toHaveLength(1);
    expect(t.groups.hasGroup(G)).toBe(true);
    expect(t.groups.getGroupKey(G)).toBeUndefined();
  });

  it.each([
    ["a sealed key that opens to 63 digits", "1".repeat(63), true],
    ["a sealed key that does not open", null, false],
  ])("takes no key from %s", async (_label, opened, counted) => {
    const t = setup();
    if (opened === null) bridge.fail("decrypt_from_peer", "decryption failed");
    else bridge.on("decrypt_from_peer", () => opened);
    const count = metricsSnapshot("webrtc.rejected");
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, invitation({ encryptedGroupKey: "sealed" }));
    expect(t.groups.getGroupKey(G)).toBeUndefined();
    expect(count.delta("webrtc.rejected")).toBe(counted ? 1 : 0);
  });

  it("holds the group without a key while the sender's key is unknown", async () => {
    const t = setup();
    await t.gm.handleGroupInvite(handlerContext(t.conns, {}), BOB, invitation({ encryptedGroupKey: sealedFor(ME, K1) }));
    expect(t.groups.hasGroup(G)).toBe(true);
    expect(t.groups.getGroupKey(G)).toBeUndefined();
    expect(bridge.called("decrypt_from_peer")).toEqual([]);
  });

  // Held: Friends, created by Bob, members Bob, the user, Carol, Dave; current key K1, K3 retired before it.
  type KeyCase = [string, string, string, string | undefined, string];
  it.each<KeyCase>([
    ["a new key from the creator is taken", BOB, K2, K2, "received group key for Friends"],
    ["a new key from another member is refused", CAROL, K2, K1, "rejected group key from cccccccc... — not the creator of Friends"],
    ["a retired key, even from the creator, is refused", BOB, K3, K1, "rejected retired group key from bbbbbbbb... for Friends"],
  ])("%s", async (_label, sender, offered, kept, logged) => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL, DAVE], BOB, K3);
    await t.groups.setGroupKey(G, K1);
    await t.gm.handleGroupInvite(
      handlerContext(t.conns, KEYS),
      sender,
      invitation({ encryptedGroupKey: sealedFor(ME, offered) }, { members: [BOB, ME, CAROL, DAVE] }),
    );
    expect(t.groups.getGroupKey(G)).toBe(kept);
    expect(logs.lines.some((l) => String(l.args[0]) === logged)).toBe(true);
  });

  it.each([
    ["a group with a creator, from a member who is not the creator", BOB],
    ["a group recorded without a creator, from any member", null],
  ])("a first key is taken in %s", async (_label, creator) => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], creator, null);
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), CAROL, invitation({ encryptedGroupKey: sealedFor(ME, K2) }));
    expect(t.groups.getGroupKey(G)).toBe(K2);
  });

  it("without a recorded creator any member may replace the key", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], null, K1);
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), CAROL, invitation({ encryptedGroupKey: sealedFor(ME, K2) }));
    expect(t.groups.getGroupKeys(G)).toEqual([K2, K1]);
  });

  it("a key from a sender who is not among the held members is refused; the group stays", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], BOB, null);
    await t.gm.handleGroupInvite(
      handlerContext(t.conns, KEYS),
      DAVE,
      invitation({ encryptedGroupKey: sealedFor(ME, K2) }, { members: [BOB, ME, CAROL, DAVE] }),
    );
    expect(t.groups.getGroupKey(G)).toBeUndefined();
    expect(t.groups.getGroup(G)?.members).toEqual([BOB, ME, CAROL]);
    expect(logs.find("warn", "rejected group key from dddddddd... — not a member of Friends")).toHaveLength(1);
  });

  it("an invitation for a held group from a member changes neither its name nor its members", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], BOB);
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), CAROL, invitation({}, { name: "Renamed", members: [CAROL, ME] }));
    expect(t.groups.getGroup(G)).toEqual({ id: G, name: "Friends", members: [BOB, ME, CAROL], creatorPeerId: BOB });
    expect(bridge.called("db_remove_group_member")).toEqual([]);
  });

  it("the creator's invitation drops the members it omits before its new key is taken; it adds none and keeps the name", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], BOB);
    const membersWhenKeyed: string[][] = [];
    t.groups.subscribe(() => {
      if (t.groups.getGroupKey(G) === K2) membersWhenKeyed.push([...t.groups.getGroup(G)!.members]);
    });
    await t.gm.handleGroupInvite(
      handlerContext(t.conns, KEYS),
      BOB,
      invitation({ encryptedGroupKey: sealedFor(ME, K2) }, { name: "Renamed", members: [BOB, ME, DAVE] }),
    );
    expect(t.groups.getGroup(G)).toEqual({ id: G, name: "Friends", members: [BOB, ME], creatorPeerId: BOB });
    expect(bridge.called("db_remove_group_member")).toEqual([{ groupId: G, peerId: CAROL }]);
    expect(membersWhenKeyed[0]).toEqual([BOB, ME]);
  });

  it("an invitation to a group the user left is refused and answered with group-leave", async () => {
    const t = setup();
    await t.groups.markLeft(G);
    const bob = t.conns.open(BOB);
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, invitation({ encryptedGroupKey: sealedFor(ME, K1) }));
    expect(t.groups.hasGroup(G)).toBe(false);
    expect(bob.messages()).toEqual([{ type: "group-leave", groupId: G, v: 1 }]);
    expect(bridge.called("decrypt_from_peer")).toEqual([]);
  });
});

describe("removals and leaves received", () => {
  type RemovalCase = [string, string | null, string, Record<string, unknown>, string[], number];
  it.each<RemovalCase>([
    ["from the creator removes the member", BOB, BOB, { groupId: G, removedPeerId: CAROL }, [BOB, ME], 0],
    ["from a member who is not the creator is rejected and counted", BOB, CAROL, { groupId: G, removedPeerId: BOB }, [BOB, ME, CAROL], 1],
    ["from a member of a group without creator removes the member", null, CAROL, { groupId: G, removedPeerId: BOB }, [ME, CAROL], 0],
    ["from a non-member of a group without creator is rejected", null, DAVE, { groupId: G, removedPeerId: BOB }, [BOB, ME, CAROL], 1],
    ["without a removed peer is rejected", BOB, BOB, { groupId: G }, [BOB, ME, CAROL], 1],
    ["with an empty group id is rejected", BOB, BOB, { groupId: "", removedPeerId: CAROL }, [BOB, ME, CAROL], 1],
  ])("a removal %s", async (_label, creator, sender, message, members, rejected) => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], creator);
    const count = metricsSnapshot("webrtc.rejected");
    t.gm.handleGroupMemberRemoved(sender, { type: "group-member-removed", ...message });
    expect(t.groups.getGroup(G)?.members).toEqual(members);
    expect(count.delta("webrtc.rejected")).toBe(rejected);
  });

  it("the creator's refusal names the sender", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], BOB);
    t.gm.handleGroupMemberRemoved(CAROL, { type: "group-member-removed", groupId: G, removedPeerId: BOB });
    expect(logs.find("warn", "rejected group-member-removed from cccccccc... — not the group creator")).toHaveLength(1);
  });

  it("a leave removes its sender only, whatever else it says", async () => {
    const t = setup();
    await holding(t, [BOB, ME, CAROL], BOB);
    t.gm.handleGroupLeave(CAROL, { type: "group-leave", groupId: G, removedPeerId: BOB, peerId: BOB });
    expect(t.groups.getGroup(G)?.members).toEqual([BOB, ME]);
    expect(logs.find("info", "cccccccc... left group 01HZX3K8...")).toHaveLength(1);
  });

  it("a leave without a group id is rejected and counted", () => {
    const t = setup();
    const count = metricsSnapshot("webrtc.rejected");
    t.gm.handleGroupLeave(CAROL, { type: "group-leave", groupId: 3 });
    expect(count.delta("webrtc.rejected")).toBe(1);
  });
});

describe("the handlers registered with the dispatcher", () => {
  it("covers the four group types, and the invitation is awaited", async () => {
    const t = setup();
    expect(Object.keys(t.gm.peerHandlers)).toEqual(["group-invite", "group-member-removed", "group-leave", "group-invite-request"]);
    const result = t.gm.peerHandlers["group-invite"]!(handlerContext(t.conns, KEYS) as never, BOB, invitation({ encryptedGroupKey: sealedFor(ME, K1) }) as never);
    expect(result).toBeInstanceOf(Promise);
    await result;
    expect(t.groups.getGroupKey(G)).toBe(K1);
  });
});
