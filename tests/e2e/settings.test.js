// The settings pane and the peer-info dialog as new users meet them, over
// the local discovery server: a rotation from the settings view keeps the
// contacts (same order), the group and the earlier conversation readable,
// the peer hears of it, and both go on talking under the new id, directly
// and in the group; switches and the display name survive a restart; "delete
// all" stays deleted after reconnecting; clearing known keys empties them; a
// reset followed by a set-up with the same credentials gives the same key and
// its contacts back; both sides see the same safety number; in a narrow
// window every sidebar control leads somewhere and back.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { createGroupFromForm, invokeInPage as command, PASSWORD, setUpIdentity, setUpUsers, skipReason, startCluster, unlock, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end settings tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };
const GROUP = "Crew";
const NEW_PASSWORD = "a new horse battery";

const rowOf = (scope, text) => scope.locator("[data-message-id]").filter({ hasText: text });

async function openDirect(page, name, testId = "contact-row", header = name) {
  await page.getByTestId(testId).filter({ hasText: name }).first().click();
  await page.getByTestId("direct-chat").waitFor(LONG);
  try {
    await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, header, LONG);
  } catch (err) {
    const shown = await page.getByTestId("peer-name").innerText().catch(() => "(none)");
    throw new Error(`conversation with ${header} not shown (header: ${shown}): ${err.message}`);
  }
}

async function openGroup(page) {
  await page.getByTestId("group-row").filter({ hasText: GROUP }).click();
  await page.getByTestId("group-chat").waitFor(LONG);
}

async function send(page, label, text) {
  const composer = page.getByLabel(`Message ${label}`, { exact: true });
  await composer.fill(text);
  await composer.press("Enter");
  await rowOf(page, text).first().waitFor(LONG);
}

/** The shown body of the row holding `text`, once it is decrypted. */
async function shownBody(scope, text) {
  const body = rowOf(scope, text).first().getByTestId("message-body");
  await body.waitFor(LONG);
  return body.innerText();
}

async function openSettings(page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByTestId("settings-view").waitFor(LONG);
}

const contactsOf = async (page) => (await command(page, "db_get_contacts")).map((c) => `${c.peerId}|${c.addedAt}|${c.status}`);

describe("rotation from the settings view", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let oldId;
  let newId;
  let contactsBefore;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    oldId = alice.id;
  });

  after(async () => {
    await cluster?.stop();
  });

  it("keeps contacts, group and the earlier conversation, and both go on under the new id", async () => {
    // An earlier conversation and a group with a message each way.
    await openDirect(alice.page, "bob");
    await openDirect(bob.page, "alice");
    await send(alice.page, "bob", "said before rotating");
    await rowOf(bob.page, "said before rotating").waitFor(LONG);
    await send(bob.page, "alice", "answered before rotating");
    await rowOf(alice.page, "answered before rotating").waitFor(LONG);
    await createGroupFromForm(alice.page, GROUP, ["bob"]);
    await bob.page.getByTestId("group-row").filter({ hasText: GROUP }).waitFor(LONG);
    await openGroup(alice.page);
    await send(alice.page, GROUP, "group word before");
    await openGroup(bob.page);
    assert.equal(await shownBody(bob.page, "group word before"), "group word before");
    contactsBefore = await contactsOf(alice.page);
    assert.equal(contactsBefore.length, 1);

    // Bob keeps the conversation with alice open to see the notice.
    await openDirect(bob.page, "alice");

    await openSettings(alice.page);
    await alice.page.getByRole("button", { name: "Rotate keypair" }).click();
    await alice.page.getByLabel("Current password", { exact: true }).fill(PASSWORD);
    await alice.page.getByLabel("New username", { exact: true }).fill("  alice2  ");
    await alice.page.getByLabel("New password", { exact: true }).fill(NEW_PASSWORD);
    await alice.page.getByLabel("Confirm new password", { exact: true }).fill(NEW_PASSWORD);
    await alice.page.getByRole("button", { name: "Confirm rotation" }).click();

    newId = await until("the rotated identity", async () => {
      const info = await command(alice.page, "get_identity_info").catch(() => null);
      return info && info.public_key !== oldId ? info.public_key : null;
    });
    await bob.page.getByText("alice rotated their identity keys", { exact: false }).waitFor(LONG);

    // Bob follows at once: right after the notice, before any click, he
    // writes to alice; the new id's key came with the signed notice, so
    // nothing is sealed to the retired key and no key-change warning shows.
    await send(bob.page, "alice", "sent right after the rotation");

    // After the reload: the same contacts in the same order, the group and the earlier conversation as plain text.
    await alice.page.getByTestId("main-layout").waitFor(LONG);
    await alice.page.waitForFunction((id) => document.querySelector('[data-testid="own-fingerprint"]')?.textContent === id.slice(-6), newId, LONG);
    assert.deepEqual(await contactsOf(alice.page), contactsBefore);
    await openDirect(alice.page, "bob");
    assert.equal(await shownBody(alice.page, "said before rotating"), "said before rotating");
    assert.equal(await shownBody(alice.page, "answered before rotating"), "answered before rotating");
    assert.equal(await shownBody(alice.page, "sent right after the rotation"), "sent right after the rotation");
    // The message sent under the old id is the user's own.
    assert.equal(await rowOf(alice.page, "said before rotating").locator(".text-primary").count() > 0, true);
    await openGroup(alice.page);
    assert.equal(await shownBody(alice.page, "group word before"), "group word before");

    // Bob lists alice once, under the new id, online, in one conversation with everything.
    await until("bob's contact moved to the new id", async () => (await command(bob.page, "db_get_contacts")).map((c) => c.peerId).join() === newId);
    assert.equal(await bob.page.getByTestId("contact-row").filter({ hasText: "alice" }).count(), 1);
    assert.equal(await bob.page.getByText("alice's encryption key has changed").count(), 0);
    await openDirect(bob.page, "alice");
    assert.equal(await shownBody(bob.page, "said before rotating"), "said before rotating");

    // Under the new id: directly...
    await openDirect(alice.page, "bob");
    await send(alice.page, "bob", "said after rotating");
    await until("bob stores the message from the new id", async () =>
      (await command(bob.page, "db_get_all_messages")).some((m) => m.senderPeerId === newId && m.recipientPeerId === bob.id),
    );
    assert.equal(await shownBody(bob.page, "said after rotating"), "said after rotating");
    await send(bob.page, "alice", "answered after rotating");
    assert.equal(await shownBody(alice.page, "answered after rotating"), "answered after rotating");

    // ...and in the group, both ways.
    await openGroup(alice.page);
    await send(alice.page, GROUP, "group word after");
    await openGroup(bob.page);
    assert.equal(await shownBody(bob.page, "group word after"), "group word after");
    await send(bob.page, GROUP, "group answer after");
    assert.equal(await shownBody(alice.page, "group answer after"), "group answer after");
  });
});

describe("settings that persist, destructive actions, safety number, narrow window", { skip }, () => {
  let cluster;
  let alice;
  let bob;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
  });

  after(async () => {
    await cluster?.stop();
  });

  it("shows the same safety number on both sides, from the avatar, and closes with Escape", async () => {
    const numberOn = async (page, peer) => {
      await openDirect(page, peer);
      await page.getByRole("button", { name: `View peer info for ${peer}` }).click();
      const dialog = page.getByRole("dialog");
      await dialog.waitFor(LONG);
      assert.equal(await dialog.getAttribute("aria-modal"), "true");
      await dialog.getByRole("button", { name: "Verify Safety Number" }).click();
      const number = (await page.getByTestId("safety-number").innerText()).replace(/\s+/g, " ").trim();
      await page.keyboard.press("Escape"); // back to the peer info
      await page.getByRole("button", { name: "Close peer info" }).waitFor(LONG);
      await page.keyboard.press("Escape");
      await until("the dialog closed", async () => (await page.getByRole("dialog").count()) === 0);
      return number;
    };
    const fromAlice = await numberOn(alice.page, "bob");
    const fromBob = await numberOn(bob.page, "alice");
    assert.match(fromAlice, /^\d{5}( \d{5}){11}$/);
    assert.equal(fromAlice, fromBob);
  });

  it("keeps the display name, theme and notification switches across a restart", async () => {
    await openSettings(alice.page);
    const name = alice.page.getByLabel("Display name", { exact: true });
    await name.fill("   ");
    await alice.page.getByRole("button", { name: "Save" }).click();
    await alice.page.getByText("Name cannot be empty").waitFor(LONG);
    await name.fill("  Alice Liddell  ");
    await alice.page.getByRole("button", { name: "Save" }).click();
    await alice.page.getByText("Saved", { exact: true }).waitFor(LONG);
    await alice.page.getByRole("button", { name: "Switch to light" }).click();
    await alice.page.getByRole("button", { name: "Switch to dark" }).waitFor(LONG);
    assert.equal(await alice.page.evaluate(() => document.documentElement.classList.contains("dark")), false);
    await alice.page.getByLabel("Desktop notifications").uncheck();
    await alice.page.getByLabel("Notification sounds").uncheck();

    await alice.instance.restartBackend();
    await unlock(alice.page);
    assert.equal((await command(alice.page, "get_identity_info")).display_name, "Alice Liddell");
    assert.equal(await alice.page.evaluate(() => document.documentElement.classList.contains("dark")), false);
    await openSettings(alice.page);
    await alice.page.getByRole("button", { name: "Switch to dark" }).waitFor(LONG);
    assert.equal(await alice.page.getByLabel("Desktop notifications").isChecked(), false);
    assert.equal(await alice.page.getByLabel("Notification sounds").isChecked(), false);
    assert.equal(await alice.page.getByLabel("Display name", { exact: true }).inputValue(), "Alice Liddell");
    assert.equal(
      await alice.page.getByTestId("crash-reporting").getByText("Crash reports are stored on this device only. Nothing is sent.").count(),
      1,
    );
  });

  it("keeps deleted messages deleted after reconnecting to the peer", async () => {
    // Alice announces the name saved above since her restart.
    const aliceName = "Alice Liddell";
    await openDirect(alice.page, "bob");
    await openDirect(bob.page, "alice", "contact-row", aliceName);
    await send(bob.page, aliceName, "soon to be forgotten");
    await rowOf(alice.page, "soon to be forgotten").waitFor(LONG);
    const forgotten = await rowOf(alice.page, "soon to be forgotten").getAttribute("data-message-id");
    await openSettings(alice.page);
    await alice.page.getByRole("button", { name: "Delete all messages" }).click();
    await alice.page.getByText("Permanently delete all chat history.").waitFor(LONG);
    await alice.page.getByRole("button", { name: "Confirm", exact: true }).click();
    await until("alice's messages gone", async () => (await command(alice.page, "db_get_all_messages")).length === 0);

    // A restart reconnects to bob, whose conversation still holds the message and syncs.
    await alice.instance.restartBackend();
    await unlock(alice.page);
    await openDirect(alice.page, "bob");
    await send(bob.page, aliceName, "said after the clearing");
    await rowOf(alice.page, "said after the clearing").waitFor(LONG);
    const stored = await command(alice.page, "db_get_all_messages");
    assert.equal(stored.some((m) => m.id === forgotten), false);
    assert.equal((await command(bob.page, "db_get_all_messages")).some((m) => m.id === forgotten), true);
    assert.equal(await rowOf(alice.page, "soon to be forgotten").count(), 0);
  });

  it("empties the known keys, and a reset then set-up with the same credentials gives the key and contacts back", async () => {
    assert.ok((await command(alice.page, "db_get_all_known_keys")).length > 0);
    await openSettings(alice.page);
    await alice.page.getByRole("button", { name: "Delete all known keys" }).click();
    await alice.page.getByRole("button", { name: "Cancel" }).click();
    assert.ok((await command(alice.page, "db_get_all_known_keys")).length > 0);
    await alice.page.getByRole("button", { name: "Delete all known keys" }).click();
    await alice.page.getByRole("button", { name: "Confirm", exact: true }).click();
    await until("known keys emptied", async () => (await command(alice.page, "db_get_all_known_keys")).length === 0);

    const contacts = await contactsOf(alice.page);
    await alice.page.getByRole("button", { name: "Reset identity" }).click();
    await alice.page.getByRole("button", { name: "Confirm reset" }).click();
    await setUpIdentity(alice.page, "alice");
    assert.equal((await command(alice.page, "get_identity_info")).public_key, alice.id);
    assert.deepEqual(await contactsOf(alice.page), contacts);
  });

  it("leads every sidebar control somewhere and back in a window under 640 px", async () => {
    const page = bob.page;
    await page.setViewportSize({ width: 480, height: 640 });
    const layout = page.getByTestId("main-layout");
    await until("the narrow layout", async () => (await layout.getAttribute("data-narrow")) === "true");
    const sidebarOpen = async () => (await layout.getAttribute("data-sidebar-open")) === "true";
    const openSidebar = async () => {
      if (await sidebarOpen()) return;
      await page.getByRole("button", { name: "Open sidebar" }).first().click();
      await until("the sidebar open", sidebarOpen);
    };
    await openSidebar();

    const destinations = [
      ["settings", () => page.getByRole("button", { name: "Settings", exact: true }).click(), "settings-view"],
      ["a server row", () => page.getByTestId("server-group").first().getByRole("button").first().click(), null],
      ["a contact", () => page.getByTestId("contact-row").first().click(), "direct-chat"],
    ];
    for (const [what, go, testId] of destinations) {
      await openSidebar();
      await go();
      await until(`${what} in place of the sidebar`, async () => !(await sidebarOpen()));
      const main = page.locator("main");
      if (testId) await page.getByTestId(testId).waitFor(LONG);
      // Something to see and a way back: never an empty pane.
      assert.ok((await main.innerText()).trim().length > 0, `${what} shows something`);
      await page.getByRole("button", { name: "Open sidebar" }).first().click();
      await until(`the sidebar back from ${what}`, sidebarOpen);
    }
    await page.getByRole("button", { name: "Collapse sidebar" }).click();
    await until("the sidebar collapsed", async () => !(await sidebarOpen()));
    assert.ok((await page.getByRole("button", { name: "Open sidebar" }).count()) > 0);
  });
});
