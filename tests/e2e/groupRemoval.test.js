// A removal made on the creator's second device: alice's two devices (same
// identity), bob and carol. Alice's first device makes the group; the second
// holds it from the first. With bob away, the second device removes carol;
// then it goes away too. Bob, back later, learns the removal from alice's
// first device, seals nothing carol can open and sends her nothing, and
// carol, who was told, reads in her view that she was removed.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { PASSWORD, becomeContacts, createGroupFromForm, heldGroupKeys, invokeInPage as command, openGroupChat, opensWith, setUpIdentity, skipReason, startCluster, unlock, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end group removal tests: ${skip}`);

const LONG = { timeout: 30_000 };
const GROUP = "Choir";

const chat = (page) => page.getByTestId("group-chat");

async function away(instance) {
  await instance.page.goto("about:blank");
  await instance.stopBackend();
}

describe("a removal made on the creator's second device", { skip }, () => {
  let cluster;
  let a1;
  let a2;
  let bob;
  let carol;
  let groupId;
  const ids = {};

  before(async () => {
    cluster = await startCluster({ instances: 4, discovery: true });
    [a1, a2, bob, carol] = cluster.instances;
    await Promise.all([setUpIdentity(a1.page, "alice"), setUpIdentity(bob.page, "bob"), setUpIdentity(carol.page, "carol")]);
    for (const [key, instance] of [["alice", a1], ["bob", bob], ["carol", carol]]) {
      ids[key] = (await command(instance.page, "get_identity_info")).public_key;
    }
    await becomeContacts(a1.page, "alice", bob.page, "bob", ids.bob);
    await becomeContacts(a1.page, "alice", carol.page, "carol", ids.carol);
    await createGroupFromForm(a1.page, GROUP, ["bob", "carol"]);
    groupId = (await command(a1.page, "db_get_groups")).find((g) => g.name === GROUP).id;
    for (const instance of [bob, carol]) await until("the group key at a member", async () => (await heldGroupKeys(instance.page)).length > 0);

    // The second device: same user name and password, so the same identity.
    await setUpIdentity(a2.page, "alice", { password: PASSWORD });
    assert.equal((await command(a2.page, "get_identity_info")).public_key, ids.alice);
    await until("the group and its key on alice's second device", async () =>
      (await command(a2.page, "db_get_groups")).some((g) => g.id === groupId) && (await heldGroupKeys(a2.page)).length > 0,
    );
  });

  after(async () => {
    await cluster?.stop();
  });

  it("bob, back after the removal, seals nothing carol can open, and carol's view says she was removed", async () => {
    const carolKeysBefore = await heldGroupKeys(carol.page);
    await away(bob);

    await openGroupChat(a2.page, GROUP);
    await chat(a2.page).getByRole("button", { name: "Toggle member list" }).click();
    await chat(a2.page).getByRole("button", { name: "Remove carol" }).click();
    await until("the removal on alice's first device", async () => {
      const group = (await command(a1.page, "db_get_groups")).find((g) => g.id === groupId);
      return group !== undefined && !group.members.includes(ids.carol);
    });
    await openGroupChat(carol.page, GROUP);
    await chat(carol.page).getByTestId("removed-from-group").waitFor(LONG);
    assert.equal(await carol.page.getByLabel(`Message ${GROUP}`, { exact: true }).count(), 0);
    await away(a2);

    // Bob comes back: alice's first device is the one to tell him.
    await bob.restartBackend();
    await unlock(bob.page);
    await until("bob to drop carol", async () => {
      const group = (await command(bob.page, "db_get_groups")).find((g) => g.id === groupId);
      return group !== undefined && !group.members.includes(ids.carol);
    });
    await openGroupChat(bob.page, GROUP);
    const composer = bob.page.getByLabel(`Message ${GROUP}`, { exact: true });
    await composer.waitFor(LONG);
    await composer.fill("just the two of us now");
    await composer.press("Enter");
    const row = chat(bob.page).locator("[data-message-id]").filter({ hasText: "just the two of us now" });
    await row.waitFor(LONG);
    const id = await row.getAttribute("data-message-id");
    const atBob = (await command(bob.page, "db_get_all_messages")).find((m) => m.id === id);
    await until("bob's post at alice", async () => (await command(a1.page, "db_get_all_messages")).some((m) => m.id === id));

    // Sealed under the new key: none of carol's keys opens it, and she was sent nothing.
    assert.equal(atBob.encrypted, true);
    const carolKeys = await heldGroupKeys(carol.page);
    assert.deepEqual(carolKeys, carolKeysBefore, "carol took a key after her removal");
    assert.equal(await opensWith(carol.page, carolKeys, atBob.body), null, "a key carol holds opens bob's post");
    assert.equal((await command(carol.page, "db_get_all_messages")).some((m) => m.id === id), false);
    assert.equal(await opensWith(a1.page, await heldGroupKeys(a1.page), atBob.body), "just the two of us now");
  });
});
