// Group delivery between members who are not each other's contacts: alice
// is a contact of bob and of carol, bob and carol only share her group.
// Their posts reach each other live, and a member that was offline gets
// every post once back, even when the group's creator is away by then (a
// post relayed by another member is taken with its author's signature).

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { becomeContacts, createGroupFromForm, invokeInPage as command, setUpUsers, skipReason, startCluster, unlock, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end group delivery tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };
const GROUP = "Walkers";

const chat = (page) => page.getByTestId("group-chat");
const rowOf = (page, text) => chat(page).locator("[data-message-id]").filter({ hasText: text });

async function openGroup(page) {
  await page.getByTestId("group-row").filter({ hasText: GROUP }).click();
  await chat(page).waitFor(LONG);
}

/** Posts in the open group; yields the new row's id. */
async function post(page, text) {
  const composer = page.getByLabel(`Message ${GROUP}`, { exact: true });
  await composer.waitFor(LONG);
  await composer.fill(text);
  await composer.press("Enter");
  const row = rowOf(page, text);
  await row.waitFor(LONG);
  return row.getAttribute("data-message-id");
}

async function stored(page, id) {
  return (await command(page, "db_get_all_messages")).find((message) => message.id === id);
}

describe("a group whose members are not all contacts", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let carol;

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    [alice, bob, carol] = await setUpUsers(cluster, ["alice", "bob", "carol"]);
    await becomeContacts(alice.page, "alice", bob.page, "bob", bob.id);
    await becomeContacts(alice.page, "alice", carol.page, "carol", carol.id);
    await createGroupFromForm(alice.page, GROUP, ["bob", "carol"]);
    for (const user of [alice, bob, carol]) {
      await user.page.getByTestId("group-row").filter({ hasText: GROUP }).waitFor(LONG);
      await openGroup(user.page);
      await user.page.getByLabel(`Message ${GROUP}`, { exact: true }).waitFor(LONG);
    }
  });

  after(async () => {
    await cluster?.stop();
  });

  it("bob's post is at carol within 5 s and carol's at bob, though they are no contacts of each other", async () => {
    const fromBob = await post(bob.page, "bob here, anyone up for a walk?");
    await until("bob's post stored at carol", () => stored(carol.page, fromBob), 5_000, 100);
    await rowOf(carol.page, "bob here, anyone up for a walk?").waitFor({ timeout: 5_000 });
    const fromCarol = await post(carol.page, "carol: yes, at ten");
    await until("carol's post stored at bob", () => stored(bob.page, fromCarol), 5_000, 100);
    await rowOf(bob.page, "carol: yes, at ten").waitFor({ timeout: 5_000 });
    // Being dialled made nobody a contact.
    const contactIds = async (page) => (await command(page, "db_get_contacts")).map((c) => c.peerId);
    assert.equal((await contactIds(bob.page)).includes(carol.id), false);
    assert.equal((await contactIds(carol.page)).includes(bob.id), false);
  });

  it("carol, offline while alice and bob post, gets every post when back while alice is away", async () => {
    await carol.page.goto("about:blank");
    await carol.instance.stopBackend();
    const posts = [];
    posts.push(await post(alice.page, "alice 1: the route is up the hill"));
    posts.push(await post(bob.page, "bob 1: bring water"));
    posts.push(await post(alice.page, "alice 2: meet at the bridge"));
    posts.push(await post(bob.page, "bob 2: and a map"));
    for (const id of posts) await until("each post stored at bob and alice", async () => (await stored(bob.page, id)) && (await stored(alice.page, id)));

    await alice.page.goto("about:blank");
    await alice.instance.stopBackend();
    await carol.instance.restartBackend();
    await unlock(carol.page);
    for (const id of posts) await until(`post ${id} stored at carol`, () => stored(carol.page, id), WAIT_MS);
    await openGroup(carol.page);
    for (const text of ["alice 1: the route is up the hill", "bob 1: bring water", "alice 2: meet at the bridge", "bob 2: and a map"]) {
      await rowOf(carol.page, text).waitFor(LONG);
    }
  });

  it("left no uncaught error on any page", () => {
    for (const user of [bob, carol]) assert.deepEqual(user.instance.pageErrors, [], user.name);
  });
});
