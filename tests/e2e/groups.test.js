// A group of three new users over the local discovery server, made from the
// new-group form and used through the group view: what each stores is
// ciphertext under the group key while the screens show plain text; replies,
// reactions, edits and deletions reach the others; the creator removes a
// member, who is told (its view says so and offers no composer) and then
// reads nothing sent afterwards; a restart still reads everything from
// before the removal with the retired key; a member who left stays out when
// a member who was offline meanwhile comes back.
//
// Whether a message did not arrive is told by a direct message the sender
// writes after it on the same data channel: the channel keeps its order and
// the receiver handles one peer's messages one at a time, so once the later
// direct message is stored, the earlier one was handled and dropped.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { createGroupFromForm, heldGroupKeys, invokeInPage as command, openDirectChat, openGroupChat, opensWith, setUpUsers, skipReason, startCluster, unlock, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end group tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };
const GROUP = "Friends";

const chat = (page) => page.getByTestId("group-chat");
const rowOf = (page, text) => chat(page).locator("[data-message-id]").filter({ hasText: text });
const rowById = (page, id) => chat(page).locator(`[data-message-id="${id}"]`);
const bodyOf = (page, id) => rowById(page, id).getByTestId("message-body");

/** Posts in the open group; yields the new row's id. */
async function post(page, text) {
  const composer = page.getByLabel(`Message ${GROUP}`, { exact: true });
  await composer.fill(text);
  await composer.press("Enter");
  const row = rowOf(page, text);
  await row.waitFor(LONG);
  return row.getAttribute("data-message-id");
}

async function storedMessage(page, id) {
  const all = await command(page, "db_get_all_messages");
  return all.find((message) => message.id === id);
}

/** Writes `text` to `toName` in a direct conversation and waits until the receiver's back end holds it. */
async function directMarker(from, toName, to, text) {
  const direct = async () =>
    (await command(to.page, "db_get_all_messages")).filter((m) => m.senderPeerId === from.id && m.recipientPeerId === to.id).length;
  const before = await direct();
  await openDirectChat(from.page, toName);
  const composer = from.page.getByLabel(`Message ${toName}`, { exact: true });
  await composer.fill(text);
  await composer.press("Enter");
  await until(`"${text}" stored at ${to.name}`, async () => (await direct()) > before);
}

function watchConsole(page) {
  const lines = [];
  page.on("console", (message) => lines.push(message.text()));
  return lines;
}

describe("a group of three new users", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let carol;
  let groupId;
  const consoles = {};
  const sent = {};

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    [alice, bob, carol] = await setUpUsers(cluster, ["alice", "bob", "carol"], { contacts: true });
    for (const user of [alice, bob, carol]) consoles[user.name] = watchConsole(user.page);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("alice makes it from the new-group form and each of the three shows it with 3 members", async () => {
    // The name field stops at 100 characters.
    await alice.page.getByRole("button", { name: "+ new group" }).click();
    const nameField = alice.page.getByLabel("Group name", { exact: true });
    await nameField.fill("x".repeat(101));
    assert.equal((await nameField.inputValue()).length, 100);
    await alice.page.getByRole("button", { name: "cancel", exact: true }).click();

    await createGroupFromForm(alice.page, GROUP, ["bob", "carol"]);
    groupId = (await command(alice.page, "db_get_groups")).find((group) => group.name === GROUP)?.id;
    assert.match(groupId ?? "", /^[0-9A-HJKMNP-TV-Z]{26}$/);
    for (const user of [alice, bob, carol]) {
      const row = user.page.getByTestId("group-row").filter({ hasText: GROUP });
      await row.waitFor(LONG);
      assert.match(await row.innerText(), /Friends\s*3$/);
      await openGroupChat(user.page, GROUP);
      assert.equal(await chat(user.page).getByRole("button", { name: "Toggle member list" }).innerText(), "3 members");
      // The key came with the invitation: the group reads as encrypted and can be written to.
      await chat(user.page).locator("header").getByText("encrypted", { exact: true }).waitFor(LONG);
      await user.page.getByLabel(`Message ${GROUP}`, { exact: true }).waitFor(LONG);
    }
    const stored = (await command(bob.page, "db_get_groups")).find((group) => group.id === groupId);
    assert.deepEqual([...stored.members].sort(), [alice.id, bob.id, carol.id].sort());
    assert.equal(stored.creatorPeerId, alice.id);
    // The member list follows the group's order: the creator, then the members as ticked.
    await chat(bob.page).getByRole("button", { name: "Toggle member list" }).click();
    assert.deepEqual(await chat(bob.page).getByTestId("member-row").allInnerTexts(), ["alice", "bob", "carol"]);
    await chat(bob.page).getByRole("button", { name: "Toggle member list" }).click();
  });

  it("stores alice's message encrypted at bob and carol and shows it to them as plain text", async () => {
    sent.hello = { text: "hello friends, dinner at eight", id: await post(alice.page, "hello friends, dinner at eight") };
    for (const user of [bob, carol]) {
      const row = await until(`alice's message in ${user.name}'s database`, () => storedMessage(user.page, sent.hello.id));
      assert.equal(row.encrypted, true);
      assert.equal(row.senderPeerId, alice.id);
      assert.equal(row.recipientPeerId, groupId);
      assert.ok(!row.body.includes("dinner"), `${user.name} stored the plain text: ${row.body}`);
      await until(`alice's message as plain text on ${user.name}'s screen`, async () =>
        (await bodyOf(user.page, sent.hello.id).count()) > 0 && (await bodyOf(user.page, sent.hello.id).innerText()) === sent.hello.text,
      );
      assert.equal(await rowById(user.page, sent.hello.id).locator("span.font-semibold").first().innerText(), "alice");
    }
    // The members' receipts reach the row's mark at alice, though the list around it stays as it was.
    await until("the members' receipts on alice's row", async () =>
      ["delivered", "read"].includes(await rowById(alice.page, sent.hello.id).locator("[data-status]").getAttribute("data-status")),
    );
    const atAlice = await storedMessage(alice.page, sent.hello.id);
    assert.equal(atAlice.encrypted, true);
    assert.ok(!atAlice.body.includes("dinner"), "alice stored the plain text");
    await cluster.screenshot(bob.page, "groups-bob");
  });

  it("carries a reply, a reaction, an edit and a deletion to the other two", async () => {
    // Bob replies to alice's message.
    const hello = rowById(bob.page, sent.hello.id);
    await hello.hover();
    await hello.getByRole("button", { name: "Reply to message" }).click();
    assert.match(await bob.page.getByTestId("reply-bar").innerText(), /Replying to alice: hello friends, dinner at eight/);
    sent.reply = { text: "count me in", id: await post(bob.page, "count me in") };
    for (const user of [alice, carol]) {
      const reply = rowById(user.page, sent.reply.id);
      await reply.waitFor(LONG);
      assert.equal(await reply.getByTestId("reply-quote").innerText(), "alice: hello friends, dinner at eight");
    }

    // Carol reacts to it.
    const atCarol = rowById(carol.page, sent.hello.id);
    await atCarol.hover();
    await atCarol.getByRole("button", { name: "React to message" }).click();
    await atCarol.getByRole("button", { name: "React with 🎉" }).click();
    for (const user of [alice, bob]) await rowById(user.page, sent.hello.id).getByRole("button", { name: "🎉 reaction (1)" }).waitFor(LONG);

    // Alice edits it; only her own messages offer the edit.
    assert.equal(await rowById(alice.page, sent.reply.id).getByRole("button", { name: "Edit message" }).count(), 0);
    const mine = rowById(alice.page, sent.hello.id);
    await mine.hover();
    await mine.getByRole("button", { name: "Edit message" }).click();
    await mine.getByRole("textbox", { name: "Edit message" }).fill("hello friends, dinner at nine");
    await mine.getByRole("textbox", { name: "Edit message" }).press("Enter");
    sent.hello.text = "hello friends, dinner at nine";
    for (const user of [bob, carol]) {
      await rowById(user.page, sent.hello.id).getByText("(edited)").waitFor(LONG);
      assert.match(await bodyOf(user.page, sent.hello.id).innerText(), /^hello friends, dinner at nine\s*\(edited\)$/);
      const row = await storedMessage(user.page, sent.hello.id);
      assert.equal(row.encrypted, true);
      assert.ok(!row.body.includes("nine"), `${user.name} stored the edit in plain`);
    }

    // Alice deletes a message of hers.
    const doomed = await post(alice.page, "wrong chat, sorry");
    for (const user of [bob, carol]) await rowById(user.page, doomed).waitFor(LONG);
    await rowById(alice.page, doomed).hover();
    await rowById(alice.page, doomed).getByRole("button", { name: "Delete message" }).click();
    for (const user of [bob, carol]) {
      await rowById(user.page, doomed).waitFor({ state: "detached", ...LONG });
      await until(`the deleted message gone from ${user.name}'s database`, async () => (await storedMessage(user.page, doomed)) === undefined);
    }
    await cluster.screenshot(alice.page, "groups-alice");
  });

  it("shows the remove buttons to the creator only", async () => {
    for (const user of [alice, bob]) {
      await chat(user.page).getByRole("button", { name: "Toggle member list" }).click();
      await chat(user.page).getByTestId("member-list").waitFor(LONG);
    }
    const removeButtons = (page) => chat(page).getByTestId("member-list").getByRole("button", { name: /^Remove / });
    assert.deepEqual(await removeButtons(alice.page).evaluateAll((buttons) => buttons.map((b) => b.getAttribute("aria-label"))), ["Remove bob", "Remove carol"]);
    assert.equal(await removeButtons(bob.page).count(), 0);
    await chat(bob.page).getByRole("button", { name: "Toggle member list" }).click();
  });

  it("after alice removes bob, bob reads nothing sent afterwards and nobody takes his posts", async () => {
    const bobKeysBefore = await heldGroupKeys(bob.page);
    await chat(alice.page).getByRole("button", { name: "Remove bob" }).click();
    assert.equal(await chat(alice.page).getByRole("button", { name: "Toggle member list" }).innerText(), "2 members");
    await until("carol to drop bob from the group", async () =>
      (await chat(carol.page).getByRole("button", { name: "Toggle member list" }).innerText()) === "2 members",
    );
    // Carol takes the new key from the creator's invitation that follows the removal.
    await until("carol to hold the rotated key", async () => (await heldGroupKeys(carol.page)).length >= 2);

    sent.secret = { text: "surprise party for bob on friday", id: await post(alice.page, "surprise party for bob on friday") };
    await until("the secret as plain text at carol", async () =>
      (await bodyOf(carol.page, sent.secret.id).count()) > 0 && (await bodyOf(carol.page, sent.secret.id).innerText()) === sent.secret.text,
    );
    await directMarker(alice, "bob", bob, "see you at the mill");
    assert.equal(await storedMessage(bob.page, sent.secret.id), undefined, "bob stored the message sent after his removal");
    await openGroupChat(bob.page, GROUP);
    assert.equal(await rowById(bob.page, sent.secret.id).count(), 0);
    assert.equal(await bob.page.getByText("surprise party", { exact: false }).count(), 0);
    // Nor could he read it had it reached him: none of his keys opens what alice stored.
    const cipher = (await storedMessage(alice.page, sent.secret.id)).body;
    const bobKeys = await heldGroupKeys(bob.page);
    assert.deepEqual(bobKeys, bobKeysBefore, "bob's keys changed after his removal");
    assert.equal(await opensWith(bob.page, bobKeys, cipher), null, "a key bob holds opens the message sent after his removal");
    assert.equal(await opensWith(carol.page, await heldGroupKeys(carol.page), cipher), sent.secret.text);

    // Bob was told: his view says he was removed, shows the two who remain, and offers no composer.
    await openGroupChat(bob.page, GROUP);
    await chat(bob.page).getByTestId("removed-from-group").waitFor(LONG);
    assert.match(await chat(bob.page).getByTestId("removed-from-group").innerText(), /You were removed from this group/);
    assert.equal(await chat(bob.page).getByRole("button", { name: "Toggle member list" }).innerText(), "2 members");
    assert.equal(await bob.page.getByLabel(`Message ${GROUP}`, { exact: true }).count(), 0);
  });

  it("still reads everything from before the removal after a restart", async () => {
    for (const user of [alice, carol]) {
      await user.instance.restartBackend();
      await unlock(user.page);
      await openGroupChat(user.page, GROUP);
      for (const { id, text } of [sent.hello, sent.reply, sent.secret]) {
        await until(`"${text}" as plain text at ${user.name} after the restart`, async () =>
          (await bodyOf(user.page, id).count()) > 0 && (await bodyOf(user.page, id).innerText()).startsWith(text),
        );
      }
      assert.equal(await chat(user.page).getByRole("button", { name: "Toggle member list" }).innerText(), "2 members");
    }
  });

  it("carol leaves and stays out when bob, offline meanwhile, comes back", async () => {
    // Bob goes away first: leaving the page ends his channels, then his back end stops.
    await bob.page.goto("about:blank");
    await bob.instance.stopBackend();

    await chat(carol.page).getByRole("button", { name: "Toggle member list" }).click();
    await chat(carol.page).getByRole("button", { name: "Leave group" }).click();
    await chat(carol.page).getByText("Leave this group?", { exact: true }).waitFor(LONG);
    await chat(carol.page).getByRole("button", { name: "yes", exact: true }).click();
    await carol.page.getByTestId("idle-screen").waitFor(LONG);
    await carol.page.getByTestId("group-row").waitFor({ state: "detached", ...LONG });
    assert.equal((await command(carol.page, "db_get_groups")).some((group) => group.id === groupId), false);
    await until("alice to drop carol from the group", async () =>
      (await chat(alice.page).getByRole("button", { name: "Toggle member list" }).innerText()) === "1 members",
    );

    // Bob, removed, sends nobody the group; carol stays out once his channels are open again.
    await bob.instance.restartBackend();
    await unlock(bob.page);
    await directMarker(bob, "carol", carol, "back again");
    assert.equal(await carol.page.getByTestId("group-row").count(), 0);
    assert.equal((await command(carol.page, "db_get_groups")).some((group) => group.id === groupId), false);
    await openGroupChat(bob.page, GROUP);
    await chat(bob.page).getByTestId("removed-from-group").waitFor(LONG);
  });

  it("left no uncaught error on any page", () => {
    for (const user of [alice, bob, carol]) assert.deepEqual(user.instance.pageErrors, [], user.name);
  });
});
