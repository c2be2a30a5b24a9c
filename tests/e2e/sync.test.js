// Conversation sync between real instances through the local discovery
// server: a new device of an identity receives the whole history of the
// first one by change sets (in pages the channel carries), shows it without
// a reload, and sends back what it wrote; another peer connected to the
// user gets what the two share and nothing of the user's conversation with
// a third, and an edit the user made while that peer was away reaches it at
// its next channel, across a restart of the user's own instance.
//
// The history is seeded through the back end's own commands, so the first
// device's interface holds none of it in memory: what reaches the new
// device comes from the database's change set.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, it } from "node:test";
import { PASSWORD, createGroupFromForm, invokeInPage as command, setUpUsers, skipReason, startCluster, unlock, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end sync tests: ${skip}`);

const WAIT_MS = 30_000;
const SYNC_WAIT_MS = 240_000;
const HISTORY = 5_000;
const LONG_EVERY = 100;
const CAROL = "c".repeat(64);

// Ids are ULID texts: a fixed prefix and a counter keep them in order.
const idOf = (i) => `01JSYNCTEST${String(i).padStart(15, "0")}`;

/** A 4,000-character text sealed as the interface seals it: hex of nonce, cipher text and tag. */
const sealedBody = () => randomBytes(12 + 4_000 + 16).toString("hex");

async function openMain(instance) {
  await instance.page.goto(`${instance.origin}/`);
  await instance.page.getByTestId("main-layout").waitFor({ timeout: WAIT_MS });
}

async function seed(page, messages) {
  await page.evaluate(async (list) => {
    for (const message of list) {
      const answer = await (
        await fetch("/invoke/db_add_message", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message }) })
      ).json();
      if (!answer.ok) throw new Error(answer.error);
    }
  }, messages);
}

const stored = async (page) => (await command(page, "db_get_all_messages")).map((m) => ({ id: m.id, body: m.body, encrypted: m.encrypted }));

describe("a new device of the same identity", { skip }, () => {
  let cluster;
  let a1;
  let a2;
  let ownId;
  let history;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [a1, a2] = cluster.instances;
    const username = `ann-${randomBytes(4).toString("hex")}`;
    await a1.page.waitForURL("**/setup");
    await command(a1.page, "setup_identity", { username, password: PASSWORD, displayName: "Ann" });
    ownId = (await command(a1.page, "get_identity_info")).public_key;

    const start = Date.now() - HISTORY * 1000;
    history = Array.from({ length: HISTORY }, (_, i) => {
      const long = i % LONG_EVERY === 7;
      const fromCarol = i % 2 === 0;
      return {
        id: idOf(i),
        senderPeerId: fromCarol ? CAROL : ownId,
        senderName: fromCarol ? "Carol" : "Ann",
        recipientPeerId: fromCarol ? ownId : CAROL,
        body: long ? sealedBody() : `message ${i} of the long history`,
        timestamp: start + i * 1000,
        encrypted: long,
        messageType: "text",
      };
    });
    await seed(a1.page, history);
    await openMain(a1);

    // The second device: same user name and password, so the same identity, a database of its own.
    await a2.page.waitForURL("**/setup");
    await command(a2.page, "setup_identity", { username, password: PASSWORD, displayName: "Ann" });
    assert.equal((await command(a2.page, "get_identity_info")).public_key, ownId);
    assert.notEqual(await command(a2.page, "db_get_site_id"), await command(a1.page, "db_get_site_id"));
    await openMain(a2);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("receives every message with its id and body, long sealed bodies whole, while carol is away", async () => {
    const want = history.map((m) => ({ id: m.id, body: m.body, encrypted: m.encrypted }));
    await until(
      `${HISTORY} messages on the new device`,
      async () => (await command(a2.page, "db_get_all_messages")).length >= HISTORY,
      SYNC_WAIT_MS,
      1_000,
    );
    const got = await stored(a2.page);
    assert.equal(got.length, HISTORY);
    assert.deepEqual(got, want);
    assert.ok(
      got.filter((m) => m.encrypted).every((m) => m.body.length === 2 * (12 + 4_000 + 16)),
      "a long sealed body arrived cut or empty",
    );
    // The change set is far over the channel's limit for one text: it arrived in pages.
  });

  it("shows the newest message without a reload", async () => {
    const newest = history[history.length - 1];
    await a2.page.getByTestId("recent-row").filter({ hasText: "Carol" }).click({ timeout: WAIT_MS });
    await a2.page.getByTestId("direct-chat").waitFor({ timeout: WAIT_MS });
    await a2.page.locator(`[data-message-id="${newest.id}"]`).waitFor({ timeout: WAIT_MS });
  });

  it("sends what it wrote while the first device was stopped once that one is back", async () => {
    await a1.stopBackend();
    const written = {
      id: idOf(HISTORY + 1),
      senderPeerId: ownId,
      senderName: "Ann",
      recipientPeerId: CAROL,
      body: "written on the second device while the first was off",
      timestamp: Date.now(),
      encrypted: false,
      messageType: "text",
    };
    await seed(a2.page, [written]);
    await a1.restartBackend();
    await a1.page.waitForURL("**/unlock", { timeout: WAIT_MS });
    await a1.page.getByPlaceholder("Password", { exact: true }).fill(PASSWORD);
    await a1.page.getByRole("button", { name: "Unlock" }).click();
    await a1.page.getByTestId("main-layout").waitFor({ timeout: WAIT_MS });
    const back = await until(
      "the second device's message on the first",
      async () => (await command(a1.page, "db_get_all_messages")).find((m) => m.id === written.id),
      SYNC_WAIT_MS,
      1_000,
    );
    assert.equal(back.body, written.body);
  });
});

describe("a deletion between two devices of the same identity", { skip }, () => {
  const SMALL = 20;
  let cluster;
  let a1;
  let a2;
  let ownId;
  let history;

  const rowOn = (page, id) => page.getByTestId("direct-chat").locator(`[data-message-id="${id}"]`);
  const idsOn = async (page) => (await command(page, "db_get_all_messages")).map((m) => m.id);
  async function openCarol(page) {
    await page.getByTestId("recent-row").filter({ hasText: "Carol" }).click({ timeout: WAIT_MS });
    await page.getByTestId("direct-chat").waitFor({ timeout: WAIT_MS });
  }
  /** Writes to carol from the open conversation (she is away: it stays queued, and the other device is asked to sync). */
  async function write(page, text) {
    const composer = page.getByLabel("Message Carol", { exact: true });
    await composer.fill(text);
    await composer.press("Enter");
    const row = page.getByTestId("direct-chat").locator("[data-message-id]").filter({ hasText: text });
    await row.waitFor({ timeout: WAIT_MS });
    return row.getAttribute("data-message-id");
  }

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [a1, a2] = cluster.instances;
    const username = `dan-${randomBytes(4).toString("hex")}`;
    await a1.page.waitForURL("**/setup");
    await command(a1.page, "setup_identity", { username, password: PASSWORD, displayName: "Dan" });
    ownId = (await command(a1.page, "get_identity_info")).public_key;
    const start = Date.now() - SMALL * 1000;
    history = Array.from({ length: SMALL }, (_, i) => ({
      id: `01JSYNCDELETE${String(i).padStart(13, "0")}`,
      senderPeerId: i % 2 === 1 ? ownId : CAROL,
      senderName: i % 2 === 1 ? "Dan" : "Carol",
      recipientPeerId: i % 2 === 1 ? CAROL : ownId,
      body: `note ${i} between dan and carol`,
      timestamp: start + i * 1000,
      encrypted: false,
      messageType: "text",
    }));
    await seed(a1.page, history);
    await openMain(a1);
    await a2.page.waitForURL("**/setup");
    await command(a2.page, "setup_identity", { username, password: PASSWORD, displayName: "Dan" });
    await openMain(a2);
    await until(`${SMALL} messages on the second device`, async () => (await idsOn(a2.page)).length >= SMALL, SYNC_WAIT_MS, 500);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("reaches the other device and leaves its screen at once, and stays deleted after restarts and another exchange", async () => {
    const doomed = history[SMALL - 1].id;  // Dan's own, the newest: in view on both screens
    await openCarol(a2.page);
    await rowOn(a2.page, doomed).waitFor({ timeout: WAIT_MS });
    await openCarol(a1.page);
    const mine = rowOn(a1.page, doomed);
    await mine.hover();
    await mine.getByRole("button", { name: "Delete message" }).click();
    await mine.waitFor({ state: "detached", timeout: WAIT_MS });
    await until("the deletion stored on the first device", async () => !(await idsOn(a1.page)).includes(doomed));

    // A message written next asks the other device to sync; the deletion goes with it.
    const next = await write(a1.page, "written after the deletion");
    await until(
      "the deletion and the next message on the second device",
      async () => {
        const ids = await idsOn(a2.page);
        return ids.includes(next) && !ids.includes(doomed);
      },
      SYNC_WAIT_MS,
      500,
    );
    await rowOn(a2.page, doomed).waitFor({ state: "detached", timeout: WAIT_MS });
    assert.ok((await command(a2.page, "db_get_deleted_message_ids")).includes(doomed), "the second device does not block the deleted id");

    // Both restart; at the new channel they exchange again from their bookmarks, then each writes once more.
    await a1.restartBackend();
    await unlock(a1.page);
    await a2.restartBackend();
    await unlock(a2.page);
    await openCarol(a2.page);
    const fromA2 = await write(a2.page, "written on the second device after the restarts");
    await until("the second device's message on the first", async () => (await idsOn(a1.page)).includes(fromA2), SYNC_WAIT_MS, 500);
    await openCarol(a1.page);
    const fromA1 = await write(a1.page, "written on the first device after the restarts");
    await until("the first device's message on the second", async () => (await idsOn(a2.page)).includes(fromA1), SYNC_WAIT_MS, 500);

    for (const [name, page] of [["first", a1.page], ["second", a2.page]]) {
      const ids = await idsOn(page);
      assert.ok(!ids.includes(doomed), `the deleted message is back on the ${name} device`);
      assert.equal(ids.length, SMALL - 1 + 3, `the ${name} device holds ${ids.length} messages`);
      assert.equal(await rowOn(page, doomed).count(), 0, `the ${name} device shows the deleted message`);
    }
    await rowOn(a2.page, history[SMALL - 2].id).waitFor({ timeout: WAIT_MS });
  });
});

describe("another peer connected to the user", { skip }, () => {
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

  it("gets the messages it lacks of the conversation with the user, none with carol, and the user's edit made while it was away", async () => {
    await alice.page.getByTestId("contact-row").filter({ hasText: "bob" }).click();
    await alice.page.getByTestId("direct-chat").waitFor({ timeout: WAIT_MS });
    const composer = alice.page.getByLabel("Message bob", { exact: true });
    await composer.fill("to be edited later");
    await composer.press("Enter");
    const row = alice.page.locator("[data-message-id]").filter({ hasText: "to be edited later" });
    await row.waitFor({ timeout: WAIT_MS });
    const editedId = await row.getAttribute("data-message-id");
    await until("the message at bob", async () => (await command(bob.page, "db_get_all_messages")).some((m) => m.id === editedId));

    // Bob goes away whole: a page left open would keep the channel and take
    // the edit itself. Alice's side still holds the channel as open for a
    // while (it tries ICE restarts): the edit it hands over then is lost,
    // and only the copy kept for bob's next channel reaches him.
    await bob.instance.page.close();
    bob.instance.page = null;
    await bob.instance.stopBackend();
    const mine = alice.page.locator(`[data-message-id="${editedId}"]`);
    await mine.hover();
    await mine.getByRole("button", { name: "Edit message" }).click();
    await mine.getByRole("textbox", { name: "Edit message" }).fill("edited while bob was away");
    await mine.getByRole("textbox", { name: "Edit message" }).press("Enter");
    await mine.getByText("(edited)").waitFor({ timeout: WAIT_MS });

    // History bob never received, and alice's conversation with carol.
    const start = Date.now() - 100_000;
    const row_ = (i, to) => ({
      id: `01JSYNCPEER${to === CAROL ? "C" : "B"}${String(i).padStart(14, "0")}`,
      senderPeerId: alice.id,
      senderName: "alice",
      recipientPeerId: to,
      body: `${to === CAROL ? "for carol" : "for bob"} ${i}`,
      timestamp: start + i * 1000,
      encrypted: false,
      messageType: "text",
    });
    const forBob = Array.from({ length: 30 }, (_, i) => row_(i, bob.id));
    const forCarol = Array.from({ length: 30 }, (_, i) => row_(i, CAROL));
    await seed(alice.page, [...forBob, ...forCarol]);
    // Alice's instance restarts too: the edit waits in its storage, the seeded rows load into memory.
    await alice.instance.restartBackend();
    await unlock(alice.page);

    const bobPage = await bob.instance.restartBackend();
    await unlock(bobPage);
    let atBob = [];
    try {
      await until(
        "the missing messages and the edit at bob",
        async () => {
          atBob = await command(bobPage, "db_get_all_messages");
          const ids = new Set(atBob.map((m) => m.id));
          return forBob.every((m) => ids.has(m.id)) && atBob.find((m) => m.id === editedId)?.edited === true;
        },
        SYNC_WAIT_MS,
        1_000,
      );
    } finally {
      const got = new Set(atBob.map((m) => m.id));
      console.log(`# bob holds ${forBob.filter((m) => got.has(m.id)).length} of ${forBob.length}; edited: ${atBob.find((m) => m.id === editedId)?.edited}`);
    }
    assert.deepEqual(
      atBob.filter((m) => m.senderPeerId === CAROL || m.recipientPeerId === CAROL),
      [],
      "bob received messages of alice's conversation with carol",
    );
  });
});

describe("a group member who was offline", { skip }, () => {
  const GROUP = "Climbers";
  let cluster;
  let alice;
  let bob;
  let carol;
  let groupId;

  const groupChat = (page) => page.getByTestId("group-chat");
  async function openGroup(page) {
    await page.getByTestId("group-row").filter({ hasText: GROUP }).click({ timeout: WAIT_MS });
    await groupChat(page).waitFor({ timeout: WAIT_MS });
  }
  async function post(page, text) {
    const composer = page.getByLabel(`Message ${GROUP}`, { exact: true });
    await composer.fill(text);
    await composer.press("Enter");
    const row = groupChat(page).locator("[data-message-id]").filter({ hasText: text });
    await row.waitFor({ timeout: WAIT_MS });
    return row.getAttribute("data-message-id");
  }
  const idsOn = async (page) => new Set((await command(page, "db_get_all_messages")).map((m) => m.id));
  async function goAway(user) {
    await user.instance.page.close();
    user.instance.page = null;
    await user.instance.stopBackend();
  }

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    [alice, bob, carol] = await setUpUsers(cluster, ["alice", "bob", "carol"], { contacts: true });
    await createGroupFromForm(alice.page, GROUP, ["bob", "carol"]);
    groupId = (await command(alice.page, "db_get_groups")).find((group) => group.name === GROUP)?.id;
    for (const user of [bob, carol]) {
      await until(`the group at ${user.name}`, async () => (await command(user.page, "db_get_groups")).some((g) => g.id === groupId));
    }
  });

  after(async () => {
    await cluster?.stop();
  });

  it("receives the group's messages from another member when it comes back, with the author away", async () => {
    await goAway(carol);
    await openGroup(alice.page);
    const posted = [];
    for (const text of ["meet at the crag at nine", "bring the long rope", "forecast says dry"]) posted.push(await post(alice.page, text));
    await until("alice's posts at bob", async () => {
      const ids = await idsOn(bob.page);
      return posted.every((id) => ids.has(id));
    });
    // The author is gone too: only bob can hand them over.
    await goAway(alice);

    const page = await carol.instance.restartBackend();
    carol.page = page;
    await unlock(page);
    await until(
      "alice's posts at carol, from bob",
      async () => {
        const ids = await idsOn(page);
        return posted.every((id) => ids.has(id));
      },
      SYNC_WAIT_MS,
      500,
    );
    const rows = (await command(page, "db_get_all_messages")).filter((m) => posted.includes(m.id));
    for (const row of rows) {
      assert.equal(row.senderPeerId, alice.id);
      assert.equal(row.recipientPeerId, groupId);
      assert.equal(row.encrypted, true);
    }
    await openGroup(page);
    await groupChat(page).locator("[data-message-id]").filter({ hasText: "forecast says dry" }).waitFor({ timeout: WAIT_MS });
  });
});
