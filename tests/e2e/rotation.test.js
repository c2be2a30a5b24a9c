// A rotation as the people around the rotating user live it, over the local
// discovery server: alice rotates on one device while bob is connected,
// carol is away and alice's second device is online. Bob follows at once,
// carol follows when she is back (alice's new id hands her the signed
// rotation), both keep one conversation with alice and the group keeps
// working; alice's other device says that its identity moved and stops;
// alice edits a message sent before the rotation and bob sees the edit.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import {
  createGroupFromForm,
  invokeInPage as command,
  openDirectChat,
  openGroupChat,
  PASSWORD,
  sendFromComposer,
  setUpIdentity,
  setUpUsers,
  skipReason,
  startCluster,
  unlock,
  until,
} from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end rotation tests: ${skip}`);

const WAIT_MS = 45_000;
const LONG = { timeout: WAIT_MS };
const GROUP = "Crew";
const NEW_PASSWORD = "a new horse battery";

const rowOf = (scope, text) => scope.locator("[data-message-id]").filter({ hasText: text });

const openDirect = (page, name) => openDirectChat(page, name, LONG);
const openGroup = (page) => openGroupChat(page, GROUP, LONG);
const send = (page, label, text) => sendFromComposer(page, label, text, LONG);

async function shownBody(scope, text) {
  const body = rowOf(scope, text).first().getByTestId("message-body");
  await body.waitFor(LONG);
  return body.innerText();
}

const contactIds = async (page) => (await command(page, "db_get_contacts")).map((c) => c.peerId);

describe("a rotation that peers and the other device follow", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let carol;
  let alice2;

  before(async () => {
    cluster = await startCluster({ instances: 4, discovery: true });
    [alice, bob, carol] = await setUpUsers(cluster, ["alice", "bob", "carol"], { contacts: true });
    // The same name and password on a fourth instance: alice's second device.
    alice2 = cluster.instances[3];
    await setUpIdentity(alice2.page, "alice");
  });

  after(async () => {
    await cluster?.stop();
  });

  it("bob and carol follow the new id in one conversation, the group goes on, the other device stops", async () => {
    assert.equal((await command(alice2.page, "get_identity_info")).public_key, alice.id);
    await createGroupFromForm(alice.page, GROUP, ["bob", "carol"]);
    for (const peer of [bob, carol]) await peer.page.getByTestId("group-row").filter({ hasText: GROUP }).waitFor(LONG);
    await openDirect(carol.page, "alice");
    await openDirect(bob.page, "alice");
    await openDirect(alice.page, "carol");
    await send(alice.page, "carol", "carol, before the rotation");
    await rowOf(carol.page, "carol, before the rotation").first().waitFor(LONG);
    await openDirect(alice.page, "bob");
    await send(alice.page, "bob", "bob, before the rotation");
    await rowOf(bob.page, "bob, before the rotation").first().waitFor(LONG);

    // Carol goes away (program and window); alice rotates on her first device.
    await carol.instance.stopBackend();
    await carol.page.close();
    carol.instance.page = null;
    await alice.page.getByRole("button", { name: "Settings", exact: true }).click();
    await alice.page.getByTestId("settings-view").waitFor(LONG);
    await alice.page.getByRole("button", { name: "Rotate keypair" }).click();
    await alice.page.getByLabel("Current password", { exact: true }).fill(PASSWORD);
    await alice.page.getByLabel("New username", { exact: true }).fill("alice");
    await alice.page.getByLabel("New password", { exact: true }).fill(NEW_PASSWORD);
    await alice.page.getByLabel("Confirm new password", { exact: true }).fill(NEW_PASSWORD);
    await alice.page.getByRole("button", { name: "Confirm rotation" }).click();
    const newId = await until("the rotated identity", async () => {
      const info = await command(alice.page, "get_identity_info").catch(() => null);
      return info && info.public_key !== alice.id ? info.public_key : null;
    });

    // The other device learns that its identity moved and stops.
    await alice2.page.getByText("This identity's keys were rotated on another device: sign in again with the new password").waitFor(LONG);

    // Bob: one contact, under the new id, and a message right away that alice reads.
    await bob.page.getByText("alice rotated their identity keys", { exact: false }).waitFor(LONG);
    await send(bob.page, "alice", "bob, right after the rotation");
    await until("bob's contact moved", async () => (await contactIds(bob.page)).includes(newId) && !(await contactIds(bob.page)).includes(alice.id));
    // After the reload under the new id.
    await alice.page.waitForFunction((id) => document.querySelector('[data-testid="own-fingerprint"]')?.textContent === id.slice(-6), newId, LONG);
    await openDirect(alice.page, "bob");
    assert.equal(await shownBody(alice.page, "bob, right after the rotation"), "bob, right after the rotation");

    // Alice edits what she sent under the old id; bob sees the edit.
    const mineId = await rowOf(alice.page, "bob, before the rotation").first().getAttribute("data-message-id");
    const mine = alice.page.locator(`[data-message-id="${mineId}"]`);
    await mine.hover();
    await mine.getByRole("button", { name: "Edit message" }).click();
    await mine.getByRole("textbox", { name: "Edit message" }).fill("bob, edited after the rotation");
    await mine.getByRole("textbox", { name: "Edit message" }).press("Enter");
    await rowOf(bob.page, "bob, edited after the rotation").getByText("(edited)").waitFor(LONG);

    // Carol comes back: the new id presents the rotation, and the old conversation goes on.
    await carol.instance.startBackend();
    carol.page = await carol.instance.open();
    await unlock(carol.page);
    await until("carol's contact moved", async () => (await contactIds(carol.page)).includes(newId) && !(await contactIds(carol.page)).includes(alice.id), WAIT_MS);
    await openDirect(carol.page, "alice");
    await carol.page.getByText("alice rotated their identity keys", { exact: false }).waitFor(LONG);
    assert.equal(await shownBody(carol.page, "carol, before the rotation"), "carol, before the rotation");
    await send(carol.page, "alice", "carol, back after the rotation");
    await openDirect(alice.page, "carol");
    assert.equal(await shownBody(alice.page, "carol, back after the rotation"), "carol, back after the rotation");

    // The group works for both under the new id.
    await openGroup(alice.page);
    await send(alice.page, GROUP, "group word after the rotation");
    for (const peer of [bob, carol]) {
      await openGroup(peer.page);
      assert.equal(await shownBody(peer.page, "group word after the rotation"), "group word after the rotation");
    }
    await send(carol.page, GROUP, "carol in the group after");
    assert.equal(await shownBody(alice.page, "carol in the group after"), "carol in the group after");

    // The stopped device rewrote nothing: no group of its names the new id.
    const groups = await command(alice2.page, "db_get_groups").catch(() => []);
    assert.equal(JSON.stringify(groups).includes(newId), false);
  });
});
