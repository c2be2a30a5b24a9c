// Nobody posts in another's name through the message-level sync: bob hands
// alice forged "sync-response" records over his real data channel (the user
// as their sender; carol as sender without a signature; a plain message in
// the keyed group) and none of them is stored, while a post of carol's that
// bob relays with carol's own signature is taken.
//
// Whether a forged record was dropped is told by a direct message bob writes
// after it on the same data channel: the channel keeps its order and alice
// handles one peer's messages one at a time.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { becomeContacts, connectionProbe, createGroupFromForm, invokeInPage as command, setUpIdentity, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end forgery tests: ${skip}`);

const LONG = { timeout: 30_000 };
const GROUP = "Ledger";

const ulid = (n) => `01JFAKE${String(n).padStart(19, "0")}`;

describe("forged sync answers", { skip }, () => {
  let cluster;
  const users = {};
  let groupId;

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    await cluster.instances[1].context.addInitScript(connectionProbe);
    await cluster.instances[1].page.reload();
    const names = ["alice", "bob", "carol"];
    await Promise.all(names.map((name, i) => setUpIdentity(cluster.instances[i].page, name)));
    for (const [i, name] of names.entries()) {
      const page = cluster.instances[i].page;
      users[name] = { name, page, id: (await command(page, "get_identity_info")).public_key };
    }
    const { alice, bob, carol } = users;
    await becomeContacts(alice.page, "alice", bob.page, "bob", bob.id);
    await becomeContacts(alice.page, "alice", carol.page, "carol", carol.id);
    await createGroupFromForm(alice.page, GROUP, ["bob", "carol"]);
    groupId = (await command(alice.page, "db_get_groups")).find((g) => g.name === GROUP).id;
    for (const user of [bob, carol]) await until(`${user.name} holds the group key`, async () => (await command(user.page, "db_get_all_group_keys")).length > 0);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("stores none of the forged records and takes carol's post that bob relays with her signature", async () => {
    const { alice, bob, carol } = users;
    const now = Date.now();
    // Carol seals and signs a post but does not send it; bob relays it.
    const [row] = await command(carol.page, "db_get_all_group_keys");
    const keyHex = await command(carol.page, "decrypt_at_rest", { ciphertextHex: row.symmetricKey });
    const sealed = await command(carol.page, "encrypt_group_message", { keyHex, plaintext: "carol's post, relayed by bob" });
    const carols = { id: ulid(4), senderPeerId: carol.id, senderName: "carol", recipientPeerId: groupId, body: sealed, timestamp: now, encrypted: true, messageType: "text" };
    const signature = await command(carol.page, "sign_message_author", {
      id: carols.id,
      conversation: groupId,
      senderPeerId: carol.id,
      timestamp: now,
      kind: "chat",
      body: sealed,
    });
    const forged = [
      { id: ulid(1), senderPeerId: alice.id, senderName: "alice", recipientPeerId: bob.id, body: "alice owes bob a fortune", timestamp: now, encrypted: false, messageType: "text" },
      { id: ulid(2), senderPeerId: carol.id, senderName: "carol", recipientPeerId: groupId, body: sealed, timestamp: now, encrypted: true, messageType: "text" },
      { id: ulid(3), senderPeerId: bob.id, senderName: "bob", recipientPeerId: groupId, body: "plain in a keyed group", timestamp: now, encrypted: false, messageType: "text" },
      { ...carols, signature },
    ];
    const sent = await bob.page.evaluate((messages) => {
      let count = 0;
      for (const channel of window.__channels) {
        if (channel.label !== "data" || channel.readyState !== "open") continue;
        channel.send(JSON.stringify({ v: 1, type: "sync-response", messages }));
        count++;
      }
      return count;
    }, forged);
    assert.ok(sent >= 1, "bob has no open channel");

    // Bob writes to alice on the same channel afterwards: once stored, the forged answer was handled.
    await bob.page.getByTestId("contact-row").filter({ hasText: "alice" }).click();
    const composer = bob.page.getByLabel("Message alice", { exact: true });
    await composer.fill("that was not me");
    await composer.press("Enter");
    await until("bob's direct message stored at alice", async () =>
      (await command(alice.page, "db_get_all_messages")).some((m) => m.senderPeerId === bob.id && m.body !== "" && m.recipientPeerId === alice.id),
    );
    const held = new Map((await command(alice.page, "db_get_all_messages")).map((m) => [m.id, m]));
    assert.equal(held.has(ulid(1)), false, "a record naming alice as its sender was stored");
    assert.equal(held.has(ulid(2)), false, "carol's record without a signature was stored");
    assert.equal(held.has(ulid(3)), false, "a plain record in the keyed group was stored");
    assert.equal(held.get(ulid(4))?.senderPeerId, carol.id, "carol's signed post relayed by bob was not taken");
    assert.equal(held.get(ulid(4))?.signature, signature);

    await alice.page.getByTestId("group-row").filter({ hasText: GROUP }).click();
    await alice.page.getByTestId("group-chat").locator("[data-message-id]").filter({ hasText: "carol's post, relayed by bob" }).waitFor(LONG);
    assert.equal(await alice.page.getByText("alice owes bob a fortune").count(), 0);
  });
});
