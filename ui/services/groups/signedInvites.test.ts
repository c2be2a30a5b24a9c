// The creator's newest signed invitation is what a member follows, from
// whichever peer it comes, and no key older than it is ever used. The
// back end's signatures stand in as a keyed text here; the real ones are
// checked against the real back end in ./authorship.test.ts.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../base/shell";
import type { ChatMessagePayload } from "../../base/records";
import { GroupsStore } from "../../stores/groups";
import type { Group } from "../../stores/groups";
import { GroupInvites } from "../../stores/groups/groupInvites";
import type { SignedInvite } from "../../stores/groups/groupInvites";
import { GroupOutbox } from "../../stores/groups/groupOutbox";
import { BOB, CAROL, FakeConnections, FakeMessageStore, ME, handlerContext, sendContext } from "../messaging/testSupport";
import { installBridge } from "../network/testSupport";
import { captureLogs, metricsSnapshot } from "../protocol/testSupport";
import type { AuthoredFields, AuthorshipBackEnd } from "./authorship";
import { createGroupMessaging } from "./groupMessaging";
import { inviteFields, keyDigest } from "./signedInvites";

const DAVE = "d".repeat(64);
const G = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";
const K1 = "11".repeat(32);
const K2 = "22".repeat(32);
const K3 = "33".repeat(32);
const KEYS = { [BOB]: "0b".repeat(32), [CAROL]: "0c".repeat(32), [DAVE]: "0d".repeat(32), [ME]: "0a".repeat(32) };

const fakeSig = (f: AuthoredFields) => `sig:${f.senderPeerId}:${f.id}:${f.timestamp}:${f.kind}:${f.body}`;
const authorship: AuthorshipBackEnd = {
  signMessageAuthor: async (f) => fakeSig(f),
  verifyMessageAuthor: async (f, sig) => sig === fakeSig(f),
};

// encrypt_for_peer / decrypt_from_peer stand-ins that name the receiver.
const sealedFor = (peerId: string, key: string) => `sealed-for-${peerId.slice(0, 1)}:${key}`;

function memorySettings() {
  const values = new Map<string, string>();
  return {
    values,
    dbGetAppSetting: async (k: string) => values.get(k) ?? null,
    dbSetAppSetting: async (k: string, v: string) => void values.set(k, v),
  };
}

beforeEach(() => {
  const bridge = installBridge([]);
  captureLogs();
  for (const name of ["db_save_group_key", "db_create_group", "db_remove_group_member", "db_delete_group", "db_set_app_setting", "db_get_app_setting"]) {
    bridge.on(name, () => null);
  }
  bridge.on("encrypt_at_rest", (a) => `wrapped:${String(a.plaintextHex)}`);
  bridge.on("generate_group_key", () => K2);
  bridge.on("encrypt_group_message", (a) => `${String(a.keyHex).slice(0, 2)}|${String(a.plaintext)}`);
  bridge.on("decrypt_group_message", (a) => {
    const text = String(a.ciphertextHex);
    if (!text.startsWith(String(a.keyHex).slice(0, 2))) throw new Error("decryption failed");
    return text.slice(3);
  });
  bridge.on("encrypt_for_peer", (a) => sealedFor(String(a.remotePeerId), String(a.plaintext)));
  bridge.on("decrypt_from_peer", (a) => String(a.ciphertextHex).slice(String(a.ciphertextHex).indexOf(":") + 1));
});

afterEach(() => {
  setTransportForTests(null);
  vi.restoreAllMocks();
});

function setup(clock = { now: 1_000 }) {
  const groups = new GroupsStore();
  const messages = new FakeMessageStore();
  const reactions = { hasReaction: () => false, addReaction: () => true, removeReaction: () => true };
  const conns = new FakeConnections();
  const invites = new GroupInvites(memorySettings());
  const outbox = new GroupOutbox(null);
  const gm = createGroupMessaging({ groups, messages, reactions, authorship, invites, groupOutbox: outbox, now: () => clock.now });
  return { groups, messages, conns, gm, invites, outbox, clock };
}
type Fixture = ReturnType<typeof setup>;

async function signed(fields: Partial<SignedInvite> & { key?: string | null }): Promise<SignedInvite> {
  const { key = K1, ...rest } = fields;
  const unsigned = {
    groupId: G,
    name: "Friends",
    creatorPeerId: BOB,
    members: [BOB, ME, CAROL],
    keyDigest: key === null ? "" : await keyDigest(key),
    issuedAt: 100,
    ...rest,
  };
  return { ...unsigned, signature: fakeSig(inviteFields(unsigned)) };
}

/** An invitation as a peer sends it, with the key sealed for the user when given. */
function inviteMessage(invite: SignedInvite, key?: string, from = BOB) {
  const message: Record<string, unknown> = {
    type: "group-invite",
    group: { id: invite.groupId, name: invite.name, members: invite.members, creatorPeerId: invite.creatorPeerId },
    signedInvite: invite,
  };
  if (key) message.encryptedGroupKey = sealedFor(ME, key);
  void from;
  return message;
}

async function receive(t: Fixture, from: string, invite: SignedInvite, key?: string) {
  await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), from, inviteMessage(invite, key, from));
}

/** Holding Bob's group with Carol in it, under K1. */
async function member(t: Fixture) {
  await receive(t, BOB, await signed({}), K1);
  expect(t.groups.getGroupKey(G)).toBe(K1);
}

describe("following the creator's newest invitation", () => {
  it.each([
    { name: "from the creator", from: BOB },
    { name: "handed on by another member", from: DAVE },
    { name: "handed on by the removed member itself", from: CAROL },
    { name: "from the user's own other device", from: ME },
  ])("a removal and its new key, $name", async ({ from }) => {
    const t = setup();
    await member(t);
    await receive(t, from, await signed({ members: [BOB, ME], issuedAt: 200, key: K2 }), K2);
    expect(t.groups.getGroup(G)?.members).toEqual([BOB, ME]);
    expect(t.groups.getGroupKey(G)).toBe(K2);
    expect(t.invites.removedAt(G, CAROL)).toBe(200);
  });

  it.each([
    { name: "an older invitation", invite: () => signed({ members: [BOB, ME, CAROL, DAVE], issuedAt: 150, key: K1 }), key: K1 },
    { name: "the newest invitation again with an older key", invite: () => signed({ members: [BOB, ME], issuedAt: 200, key: K2 }), key: K1 },
    { name: "a key the newest invitation does not name, without any", invite: async () => null, key: K3 },
  ])("changes nothing and keeps the newest key: $name", async ({ invite, key }) => {
    const t = setup();
    await member(t);
    await receive(t, BOB, await signed({ members: [BOB, ME], issuedAt: 200, key: K2 }), K2);
    const got = await invite();
    if (got) await receive(t, CAROL, got, key);
    else await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), BOB, { ...inviteMessage(await signed({ members: [BOB, ME], issuedAt: 200, key: K2 })), encryptedGroupKey: sealedFor(ME, key) });
    expect(t.groups.getGroup(G)?.members).toEqual([BOB, ME]);
    expect(t.groups.getGroupKey(G)).toBe(K2);
  });

  it.each([
    { name: "members changed after signing", forge: (i: SignedInvite) => ({ ...i, members: [BOB, ME, DAVE] }) },
    { name: "signed by a member, not the creator", forge: (i: SignedInvite) => ({ ...i, creatorPeerId: CAROL, signature: fakeSig(inviteFields({ ...i, creatorPeerId: CAROL })) }) },
    { name: "no signature", forge: (i: SignedInvite) => ({ ...i, signature: "" }) },
  ])("refuses an invitation with $name", async ({ forge }) => {
    const t = setup();
    await member(t);
    const count = metricsSnapshot("webrtc.rejected");
    await receive(t, CAROL, forge(await signed({ members: [BOB, ME], issuedAt: 300, key: K3 })), K3);
    expect(count.delta("webrtc.rejected")).toBe(1);
    expect(t.groups.getGroup(G)?.members).toEqual([BOB, ME, CAROL]);
    expect(t.groups.getGroupKey(G)).toBe(K1);
  });

  it("a new group's creator is the one who signed it, whoever hands it over", async () => {
    const t = setup();
    await receive(t, CAROL, await signed({}), K1);
    expect(t.groups.getGroup(G)?.creatorPeerId).toBe(BOB);
    expect(t.groups.getGroupKey(G)).toBe(K1);
  });
});

describe("stale keys are never used", () => {
  it("a member that learnt of a newer key but lacks it seals nothing, and sends again once it has it", async () => {
    const t = setup();
    await member(t);
    const bob = t.conns.open(BOB);
    const carol = t.conns.open(CAROL);
    // The removal came without the key (this device's X25519 key was not known to the sender).
    await receive(t, DAVE, await signed({ members: [BOB, ME], issuedAt: 200, key: K2 }));
    expect(t.groups.getGroupKey(G)).toBe(K1);
    await t.gm.sendGroupMessage(sendContext(t.conns, KEYS), G, "for the group");
    expect([...t.messages.messages.values()]).toEqual([]);
    expect(bob.sent).toEqual([]);
    // The key comes: the next post is sealed under it and reaches nobody removed.
    await receive(t, BOB, await signed({ members: [BOB, ME], issuedAt: 200, key: K2 }), K2);
    await t.gm.sendGroupMessage(sendContext(t.conns, KEYS), G, "now");
    expect(bob.messages().map((m) => (m.message as { body: string }).body)).toEqual(["22|now"]);
    expect(carol.sent).toEqual([]);
  });

  it("a key handed on by a member is taken when the newest invitation names it (not only from the creator)", async () => {
    const t = setup();
    await member(t);
    await receive(t, DAVE, await signed({ members: [BOB, ME, DAVE], issuedAt: 200, key: K2 }));
    await t.gm.handleGroupInvite(handlerContext(t.conns, KEYS), DAVE, {
      ...inviteMessage(await signed({ members: [BOB, ME, DAVE], issuedAt: 200, key: K2 })),
      encryptedGroupKey: sealedFor(ME, K2),
    });
    expect(t.groups.getGroupKey(G)).toBe(K2);
  });

  it("a member hands on no key older than the newest invitation it holds", async () => {
    const t = setup();
    await member(t);
    await receive(t, DAVE, await signed({ members: [BOB, ME, DAVE], issuedAt: 200, key: K2 }));
    const dave = t.conns.open(DAVE);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), DAVE);
    const [invitation] = dave.messages();
    expect(invitation.signedInvite).toMatchObject({ issuedAt: 200 });
    expect(invitation).not.toHaveProperty("encryptedGroupKey");
  });

  it("a post under a key not held asks its poster for the newest invitation, once in a while", async () => {
    const t = setup();
    await member(t);
    const bob = t.conns.open(BOB);
    const post: ChatMessagePayload = { id: "01P1", senderPeerId: BOB, senderName: "", recipientPeerId: G, body: "22|new key", timestamp: 1, encrypted: true };
    await t.gm.checkGroupPost(handlerContext(t.conns, KEYS), BOB, post);
    const second: ChatMessagePayload = { ...post, id: "01P2" };
    await t.gm.checkGroupPost(handlerContext(t.conns, KEYS), BOB, second);
    await t.gm.checkGroupPost(handlerContext(t.conns, KEYS), BOB, { ...post, body: "11|old key" });
    expect(bob.messages()).toEqual([{ type: "group-invite-request", groupId: G, v: 1 }]);
    // Asked, a member answers with the newest invitation.
    const asker = setup();
    asker.groups.addGroup({ id: G, name: "Friends", members: [ME, BOB], creatorPeerId: ME });
    await asker.groups.setGroupKey(G, K2);
    const peer = asker.conns.open(BOB);
    await asker.gm.handleGroupInviteRequest(handlerContext(asker.conns, KEYS), BOB, { groupId: G });
    expect(peer.messages()[0]).toMatchObject({ type: "group-invite", encryptedGroupKey: sealedFor(BOB, K2) });
  });
});

describe("the creator's side", () => {
  async function ownGroup(t: Fixture): Promise<Group> {
    t.conns.open(BOB);
    t.conns.open(CAROL);
    return t.gm.createGroup(sendContext(t.conns, KEYS), "Friends", [BOB, CAROL]);
  }

  it("removing a member signs a newer invitation with the new key, tells the removed member without the key", async () => {
    const t = setup();
    const group = await ownGroup(t);
    const first = t.invites.newest(group.id)!;
    expect(first.members).toEqual([ME, BOB, CAROL]);
    t.clock.now = 5_000;
    await t.gm.removeGroupMember(sendContext(t.conns, KEYS), group.id, CAROL);
    const newest = t.invites.newest(group.id)!;
    expect(newest).toMatchObject({ members: [ME, BOB], issuedAt: 5_000, keyDigest: await keyDigest(K2) });
    const toCarol = t.conns.get(CAROL)!.messages().filter((m) => m.type === "group-invite").at(-1)!;
    expect(toCarol.signedInvite).toEqual(newest);
    expect(toCarol).not.toHaveProperty("encryptedGroupKey");
    const toBob = t.conns.get(BOB)!.messages().filter((m) => m.type === "group-invite").at(-1)!;
    expect(toBob).toMatchObject({ signedInvite: newest, encryptedGroupKey: sealedFor(BOB, K2) });
  });

  it("a removed member offline at the removal is told at its next channel, once", async () => {
    const t = setup();
    const group = await ownGroup(t);
    t.conns.byPeer.delete(CAROL);
    await t.gm.removeGroupMember(sendContext(t.conns, KEYS), group.id, CAROL);
    const carol = t.conns.open(CAROL);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), CAROL);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), CAROL);
    expect(carol.messages().map((m) => (m.signedInvite as SignedInvite).members)).toEqual([[ME, BOB]]);
  });

  it("a creator that missed a member's rotation signs the new id when it next sends its invitation", async () => {
    const t = setup();
    const group = await ownGroup(t);
    await t.groups.replaceMember(CAROL, DAVE);
    t.clock.now = 9_000;
    const dave = t.conns.open(DAVE);
    await t.gm.redistributeGroupKeys(sendContext(t.conns, KEYS), DAVE);
    expect(dave.messages()[0].signedInvite).toMatchObject({ members: [ME, BOB, DAVE], issuedAt: 9_000 });
    expect(t.invites.newest(group.id)?.members).toEqual([ME, BOB, DAVE]);
  });

  it("the creator's other device that learns of a removal tells the removed member, who may be connected to it only", async () => {
    const t = setup();
    // This device is the creator's other one: the user is the creator.
    const mine = await signed({ creatorPeerId: ME, members: [ME, BOB, CAROL] });
    await receive(t, ME, mine, K1);
    const carol = t.conns.open(CAROL);
    await receive(t, ME, await signed({ creatorPeerId: ME, members: [ME, BOB], issuedAt: 200, key: K2 }), K2);
    expect(carol.messages().map((m) => (m.signedInvite as SignedInvite).members)).toEqual([[ME, BOB]]);
    expect(carol.messages()[0]).not.toHaveProperty("encryptedGroupKey");
  });

  it("a removed member's view of the group: the list without it, and it seals nothing", async () => {
    const t = setup();
    await member(t);
    const bob = t.conns.open(BOB);
    await receive(t, BOB, await signed({ members: [BOB, CAROL], issuedAt: 200, key: K2 }), K2);
    expect(t.groups.getGroup(G)?.members).toEqual([BOB, CAROL]);
    expect(t.groups.getGroupKey(G)).toBe(K1);
    await t.gm.sendGroupMessage(sendContext(t.conns, KEYS), G, "still here?");
    expect(bob.sent).toEqual([]);
  });
});
