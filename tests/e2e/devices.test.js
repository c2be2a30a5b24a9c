// One identity on several devices, through the local discovery server:
// alice and bob each on two devices, carol on one. Contacts, groups and
// reactions made on one device show on the other without a reload; a
// reaction reaches the other members whichever device holds their channels;
// an acceptance reaches whichever device of the asker holds the channel; and
// after a few minutes of life (devices going off and on, messages in every
// direction, a group with a removal) every device of the three users holds
// the same history, while carol holds nothing of alice's conversation with
// bob.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  becomeContacts,
  bringBack,
  createGroupFromForm,
  goOffline,
  invokeInPage as command,
  openDirectChat,
  openGroupChat,
  sendFromComposer,
  setUpDeviceUsers,
  skipReason,
  startCluster,
  storedState,
  until,
} from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end device tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };
const SHOWN_MS = 10_000;
const CONVERGE_MS = 120_000;
const GROUP = "Friends";

const rowById = (page, id) => page.getByTestId("group-chat").locator(`[data-message-id="${id}"]`);

async function react(page, id, emoji) {
  const row = rowById(page, id);
  await row.hover();
  await row.getByRole("button", { name: "React to message" }).click();
  await row.getByRole("button", { name: `React with ${emoji}` }).click();
}

const pairKey = (a, b) => [a, b].sort().join(":");

describe("one identity on several devices", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let carol;
  let a1;
  let a2;
  let b1;
  let b2;
  let c;
  let groupId;
  const posts = {};

  before(async () => {
    cluster = await startCluster({ instances: 5, discovery: true });
    [alice, bob, carol] = await setUpDeviceUsers(cluster, [
      { name: "alice", devices: [0, 1] },
      { name: "bob", devices: [2, 3] },
      { name: "carol", devices: [4] },
    ]);
    [a1, a2] = alice.devices;
    [b1, b2] = bob.devices;
    [c] = carol.devices;
  });

  after(async () => {
    await cluster?.stop();
  });

  it("bob accepting on b1 while a2 is online makes a1 a contact, and both contacts show on a2 and b2 within 10 s", async () => {
    await becomeContacts(a1.page, "alice", b1.page, "bob", bob.id);
    const shown = Date.now();
    await a2.page.getByTestId("contact-row").filter({ hasText: "bob" }).waitFor({ timeout: SHOWN_MS });
    await b2.page.getByTestId("contact-row").filter({ hasText: "alice" }).waitFor({ timeout: SHOWN_MS });
    assert.ok(Date.now() - shown <= SHOWN_MS);
    for (const page of [a1.page, a2.page]) assert.equal((await storedState(page)).contacts[bob.id], "accepted");
    for (const page of [b1.page, b2.page]) assert.equal((await storedState(page)).contacts[alice.id], "accepted");
    // Nobody's request repeats: no device of either lists a request any more.
    for (const device of [a1, a2, b1, b2]) assert.equal(await device.page.getByTestId("request-row").count(), 0);
  });

  it("a group made on a1 while a2 is online shows on a2 with every message, without a reload", async () => {
    await becomeContacts(a1.page, "alice", c.page, "carol", carol.id);
    await becomeContacts(b1.page, "bob", c.page, "carol", carol.id);
    await createGroupFromForm(a1.page, GROUP, ["bob", "carol"]);
    groupId = (await command(a1.page, "db_get_groups")).find((g) => g.name === GROUP).id;
    await openGroupChat(a1.page, GROUP);
    posts.first = await sendFromComposer(a1.page, GROUP, "the first post, from a1");
    await openGroupChat(b1.page, GROUP);
    posts.bob = await sendFromComposer(b1.page, GROUP, "bob answers from b1");
    await openGroupChat(c.page, GROUP);
    posts.carol = await sendFromComposer(c.page, GROUP, "carol is in too");

    await a2.page.getByTestId("group-row").filter({ hasText: GROUP }).waitFor(LONG);
    await openGroupChat(a2.page, GROUP);
    for (const id of Object.values(posts)) await rowById(a2.page, id).getByTestId("message-body").waitFor(LONG);
    assert.equal(await rowById(a2.page, posts.bob).getByTestId("message-body").innerText(), "bob answers from b1");
  });

  it("a reaction on b1 shows on b2 and on the other members' devices", async () => {
    await react(b1.page, posts.first, "🎉");
    for (const device of [b2, a1, a2, c]) {
      await openGroupChat(device.page, GROUP);
      await rowById(device.page, posts.first).getByRole("button", { name: "🎉 reaction (1)" }).waitFor(LONG);
    }
  });

  it("a reaction on b2 shows on b1 and on the other members' devices, whichever of bob's devices holds their channels", async () => {
    await openGroupChat(b2.page, GROUP);
    await react(b2.page, posts.carol, "❤️");
    for (const device of [b1, a1, a2, c]) {
      await openGroupChat(device.page, GROUP);
      await rowById(device.page, posts.carol).getByRole("button", { name: "❤️ reaction (1)" }).waitFor(LONG);
    }
  });

  it("after devices go off and on, with messages in every direction and a removal, every device holds the same", async () => {
    const direct = {};
    // a2 is away while the others write.
    await goOffline(a2.instance);
    await openDirectChat(a1.page, "bob");
    direct.a1 = await sendFromComposer(a1.page, "bob", "a1 writes while a2 is off");
    await openDirectChat(b1.page, "alice");
    direct.b1 = await sendFromComposer(b1.page, "alice", "b1 answers while a2 is off");
    posts.carolAgain = await sendFromComposer(c.page, GROUP, "carol posts while a2 is off");
    await bringBack(a2.instance);

    // b2 is away; alice removes carol, the key rotates, and everyone else writes.
    await goOffline(b2.instance);
    await openDirectChat(a2.page, "bob");
    direct.a2 = await sendFromComposer(a2.page, "bob", "a2 writes to bob");
    await openGroupChat(a1.page, GROUP);
    await a1.page.getByTestId("group-chat").getByRole("button", { name: "Toggle member list" }).click();
    await a1.page.getByTestId("group-chat").getByTestId("member-list").getByRole("button", { name: "Remove carol" }).click();
    await until("carol out of the group on a1", async () => !(await storedState(a1.page)).groups[groupId]?.members.includes(carol.id));
    posts.afterRemoval = await sendFromComposer(a1.page, GROUP, "only alice and bob read this");
    await openGroupChat(b1.page, GROUP);
    posts.bobAgain = await sendFromComposer(b1.page, GROUP, "bob posts while b2 is off");
    await bringBack(b2.instance);

    await openGroupChat(b2.page, GROUP);
    await react(b2.page, posts.afterRemoval, "👍");
    await openDirectChat(a2.page, "carol");
    direct.a2carol = await sendFromComposer(a2.page, "carol", "a2 writes to carol");
    await openDirectChat(c.page, "alice");
    direct.carol = await sendFromComposer(c.page, "alice", "carol writes to alice");

    const aliceBob = pairKey(alice.id, bob.id);
    const aliceCarol = pairKey(alice.id, carol.id);
    const group = `group:${groupId}`;
    const wanted = [direct.a1, direct.b1, direct.a2].sort();
    const devices = [a1, a2, b1, b2];
    let last = null;
    const states = await until(
      "every device of alice and bob to hold the same",
      async () => {
        const all = await Promise.all(devices.map((d) => storedState(d.page)));
        last = all;
        const [first] = all;
        const same = (pick) => all.every((s) => JSON.stringify(pick(s)) === JSON.stringify(pick(first)));
        const held = wanted.every((id) => first.conversations[aliceBob]?.includes(id));
        const ok =
          held &&
          same((s) => s.conversations[aliceBob]) &&
          same((s) => s.conversations[group]) &&
          same((s) => s.groups[groupId]) &&
          same((s) => s.keys[groupId]) &&
          same((s) => s.reactions.filter((r) => (s.conversations[group] ?? []).some((id) => r.startsWith(`${id}|`)))) &&
          JSON.stringify(all[0].conversations) === JSON.stringify(all[1].conversations) &&
          JSON.stringify(all[0].reactions) === JSON.stringify(all[1].reactions) &&
          JSON.stringify(all[2].conversations) === JSON.stringify(all[3].conversations) &&
          JSON.stringify(all[2].reactions) === JSON.stringify(all[3].reactions);
        return ok ? all : null;
      },
      CONVERGE_MS,
      2_000,
    ).catch((err) => {
      // Say what still differs, device by device, so a failure can be read.
      const parts = { aliceBob: (s) => s.conversations[aliceBob], group: (s) => s.conversations[group], members: (s) => s.groups[groupId], key: (s) => s.keys[groupId], reactions: (s) => s.reactions };
      const lines = Object.entries(parts).map(([name, pick]) => `${name}: ${(last ?? []).map((s, i) => `${["a1", "a2", "b1", "b2"][i]}=${JSON.stringify(pick(s) ?? null).slice(0, 300)}`).join(" ")}`);
      throw new Error(`${err.message}; wanted ${JSON.stringify(wanted)}\n${lines.join("\n")}`);
    });
    const [sa1] = states;
    assert.deepEqual(sa1.groups[groupId].members, [alice.id, bob.id].sort());
    assert.ok(sa1.conversations[group].includes(posts.afterRemoval) && sa1.conversations[group].includes(posts.carolAgain));
    assert.ok(sa1.reactions.includes(`${posts.afterRemoval}|${bob.id}|👍`));
    assert.ok(sa1.reactions.includes(`${posts.first}|${bob.id}|🎉`));
    assert.ok(sa1.reactions.includes(`${posts.carol}|${bob.id}|❤️`));
    for (const id of [direct.a2carol, direct.carol]) assert.ok(sa1.conversations[aliceCarol]?.includes(id), `${id} on alice's devices`);

    // Nothing of alice's conversation with bob reaches carol, nor what was posted after her removal.
    const sc = await storedState(c.page);
    assert.equal(sc.conversations[aliceBob], undefined);
    assert.ok(!sc.messages.some((m) => [m.senderPeerId, m.recipientPeerId].sort().join(":") === aliceBob));
    assert.ok(!(sc.conversations[group] ?? []).includes(posts.afterRemoval));
    assert.notEqual(sc.keys[groupId], sa1.keys[groupId]);
    assert.deepEqual(Object.keys(sc.contacts).sort(), [alice.id, bob.id].sort());
  });
});
