// Direct messages between two real instances that became contacts through
// the interface: what the receiver stores is ciphertext, the receipts the
// sender sees as the receiver gets and opens it, a message written while the
// peer is away and delivered once it is back, edits and deletions of the
// sender's message forged by the receiver, and the desktop notification that
// only an unfocused window raises.
//
// Two init scripts stand in for what a test cannot reach otherwise: a probe
// that keeps the page's own data channels (to send what no button sends),
// and, on the receiver, a recorder in place of the notification interface
// with a window focus the test sets.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { becomeContacts, connectionProbe, invokeInPage as command, setUpIdentity, skipReason, startCluster, unlock, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end messaging tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };

// Runs in the receiver's page before the interface loads. The notification
// interface records instead of showing, and says it is allowed so the
// service never asks. The window's focus is whatever the test last set;
// each look at it is counted, so the test knows when the service has decided.
// Sounds are off: the sound looks at the focus too, and only the
// notification's looks are to be counted.
function notificationRecorder() {
  window.__notifications = [];
  window.__focused = true;
  window.__focusChecks = 0;
  class RecordingNotification {
    constructor(title, options) {
      window.__notifications.push({ title, body: options?.body });
    }
    static get permission() {
      return "granted";
    }
    static requestPermission() {
      return Promise.resolve("granted");
    }
  }
  Object.defineProperty(window, "Notification", { value: RecordingNotification, configurable: true, writable: true });
  Object.defineProperty(document, "hasFocus", {
    configurable: true,
    value: () => {
      window.__focusChecks += 1;
      return window.__focused;
    },
  });
  try {
    localStorage.setItem("corvalin:sounds", "false");
  } catch {
    // A page without an origin of its own (about:blank) has no storage and no interface either.
  }
}

const rowOf = (page, text) => page.locator("[data-message-id]").filter({ hasText: text });
const rowById = (page, id) => page.locator(`[data-message-id="${id}"]`);

async function send(page, peerName, text) {
  const composer = page.getByLabel(`Message ${peerName}`, { exact: true });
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

async function openConversation(page, name) {
  await page.getByTestId("contact-row").filter({ hasText: name }).click();
  await page.getByTestId("direct-chat").waitFor(LONG);
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, LONG);
}

describe("direct messages between two new users", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let aliceId;
  let bobId;
  const aliceConsole = [];
  const first = { text: "meet me at the old mill at nine", id: null };

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = cluster.instances;
    for (const instance of cluster.instances) await instance.context.addInitScript(connectionProbe);
    await bob.context.addInitScript(notificationRecorder);
    alice.page.on("console", (message) => aliceConsole.push(message.text()));
    // The scripts apply from the next load on.
    await Promise.all(cluster.instances.map((instance) => instance.page.reload()));
    await Promise.all([setUpIdentity(alice.page, "alice"), setUpIdentity(bob.page, "bob")]);
    aliceId = (await command(alice.page, "get_identity_info")).public_key;
    bobId = (await command(bob.page, "get_identity_info")).public_key;

    await becomeContacts(alice.page, "alice", bob.page, "bob", bobId);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("stores alice's message as ciphertext at bob and reports delivered, then read once he opens it", async () => {
    await openConversation(alice.page, "bob");
    // Encryption needs bob's key: the header says so once it is held.
    await alice.page.getByTestId("direct-chat").locator("header").getByText("encrypted", { exact: true }).waitFor(LONG);

    first.id = await send(alice.page, "bob", first.text);
    // Bob has not opened the conversation, so it is delivered and not yet read.
    await rowById(alice.page, first.id).getByLabel("Delivered to peer").waitFor(LONG);
    assert.equal(await rowById(alice.page, first.id).getByLabel("Read by recipient").count(), 0);

    const atBob = await until("the message in bob's database", () => storedMessage(bob.page, first.id));
    assert.equal(atBob.encrypted, true);
    assert.equal(atBob.senderPeerId, aliceId);
    assert.equal(atBob.recipientPeerId, bobId);
    assert.notEqual(atBob.body, first.text);
    assert.ok(!atBob.body.includes("old mill"), `bob stored the plain text: ${atBob.body}`);
    const atAlice = await storedMessage(alice.page, first.id);
    assert.equal(atAlice.encrypted, true);
    assert.ok(!atAlice.body.includes("old mill"), "alice stored the plain text");

    // Opening the conversation is what reports it read, and bob's screen
    // shows the plain text his database does not hold.
    await openConversation(bob.page, "alice");
    await until("alice's message decrypted on bob's screen", async () =>
      (await rowById(bob.page, first.id).getByTestId("message-body").count()) > 0 &&
      (await rowById(bob.page, first.id).getByTestId("message-body").innerText()) === first.text,
    );
    await rowById(alice.page, first.id).getByLabel("Read by recipient").waitFor(LONG);
    assert.equal(await rowById(alice.page, first.id).locator("[data-status]").getAttribute("data-status"), "read");
  });

  it("refuses an edit and a deletion of alice's message that bob forges on the channel", async () => {
    const beforeForgery = await storedMessage(alice.page, first.id);
    aliceConsole.length = 0;
    const sent = await bob.page.evaluate((id) => {
      const channel = window.__channels.find((c) => c.label === "data" && c.readyState === "open");
      if (!channel) return false;
      channel.send(JSON.stringify({ type: "message-edit", messageId: id, newBody: "forged by bob", encrypted: false, v: 1 }));
      channel.send(JSON.stringify({ type: "message-deleted", messageIds: [id], v: 1 }));
      return true;
    }, first.id);
    assert.ok(sent, "bob's page holds no open data channel");

    const short = bobId.slice(0, 8);
    await until("alice to refuse both", () =>
      aliceConsole.some((line) => line.includes(`rejected message-edit from ${short}`)) &&
      aliceConsole.some((line) => line.includes(`rejected message-deleted from ${short}`)),
    );
    const row = rowById(alice.page, first.id);
    assert.equal(await row.getByTestId("message-body").innerText(), first.text);
    assert.equal(await row.getByText("(edited)").count(), 0);
    assert.equal(await alice.page.getByText("forged by bob").count(), 0);
    assert.deepEqual(await storedMessage(alice.page, first.id), beforeForgery);

    // The same way in, an edit of bob's own message is applied: what was refused above was the sender rule.
    const composer = bob.page.getByLabel("Message alice", { exact: true });
    await composer.fill("my own words");
    await composer.press("Enter");
    const ownRow = alice.page.locator("[data-message-id]").filter({ hasText: "my own words" });
    await ownRow.waitFor(LONG);
    const ownId = await ownRow.getAttribute("data-message-id");
    await bob.page.evaluate((id) => {
      const channel = window.__channels.find((c) => c.label === "data" && c.readyState === "open");
      channel.send(JSON.stringify({ type: "message-edit", messageId: id, newBody: "my own words, corrected", encrypted: false, v: 1 }));
    }, ownId);
    await rowById(alice.page, ownId).getByText("(edited)").waitFor(LONG);
    assert.match(await rowById(alice.page, ownId).getByTestId("message-body").innerText(), /^my own words, corrected\s*\(edited\)$/);
    assert.equal(await rowById(alice.page, first.id).getByTestId("message-body").innerText(), first.text);
  });

  it("raises a notification at bob only while his window is not focused", async () => {
    const focusChecks = () => bob.page.evaluate(() => window.__focusChecks);
    const fromAlice = () => bob.page.evaluate(() => window.__notifications.filter((n) => n.title === "alice"));

    await bob.page.evaluate(() => {
      window.__focused = true;
    });
    const before = await focusChecks();
    const focusedText = "are you there?";
    const focusedId = await send(alice.page, "bob", focusedText);
    await until("the message in bob's database", () => storedMessage(bob.page, focusedId));
    // Once the service has looked at the focus it has decided for this message.
    await until("the notification service to look at bob's focus", async () => (await focusChecks()) > before);
    assert.deepEqual(await fromAlice(), []);

    await bob.page.evaluate(() => {
      window.__focused = false;
    });
    const awayText = "ping while you are away";
    await send(alice.page, "bob", awayText);
    const shown = await until("a notification at bob", async () => {
      const list = await fromAlice();
      return list.length > 0 ? list : null;
    });
    assert.deepEqual(shown, [{ title: "alice", body: awayText }]);
    await bob.page.evaluate(() => {
      window.__focused = true;
    });
  });

  it("queues a message while bob is away and delivers it when he is back", async () => {
    // Leaving the page ends bob's peer connection and discovery socket; then his back end stops.
    await bob.page.goto("about:blank");
    await bob.stopBackend();
    await alice.page.waitForFunction(
      () => document.querySelector('[data-testid="direct-chat"] header [data-connected]')?.dataset.connected === "false",
      null,
      LONG,
    );

    const text = "left this for you while you were out";
    const id = await send(alice.page, "bob", text);
    await rowById(alice.page, id).getByLabel("Queued — peer is offline").waitFor(LONG);

    await bob.restartBackend();
    await unlock(bob.page);

    const atBob = await until("the queued message in bob's database", () => storedMessage(bob.page, id));
    assert.equal(atBob.encrypted, true);
    assert.ok(!atBob.body.includes("while you were out"), "bob stored the plain text");
    await rowById(alice.page, id).getByLabel(/^(Delivered to peer|Read by recipient)$/).waitFor(LONG);

    await openConversation(bob.page, "alice");
    await rowById(alice.page, id).getByLabel("Read by recipient").waitFor(LONG);
  });

  it("left no uncaught error on alice's page", () => {
    assert.deepEqual(alice.pageErrors, []);
  });
});
