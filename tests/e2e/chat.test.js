// The chat screens against a real back end: message bodies that try to be
// markup, list windowing, the debounced search, the composer's keys and
// counter, the Add Contact check, clearing a conversation, and the narrow
// layout. Messages are seeded through the back end's own commands from the
// page, then the page reloads so the message store loads them the way it
// does at every start.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { becomeContacts, invokeInPage as invoke, setUpIdentity, skipReason, startCluster } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end chat tests: ${skip}`);

const WAIT = { timeout: 15_000 };

const hexId = (char) => char.repeat(64);
const XSS_PEER = hexId("b");
const WHOLE_PEER = hexId("c");
const WINDOWED_PEER = hexId("d");
const SEARCH_PEER = hexId("e");

// Message ids are ULID texts; a fixed prefix and a counter keep them in order.
let seq = 0;
const nextId = () => `01JCHATTEST${String(++seq).padStart(15, "0")}`;


/** Stores messages from `peerId` (named `name`) to the own id; optionally indexes them for search. */
async function seedMessages(page, ownId, peerId, name, bodies, { index = false } = {}) {
  const start = Date.now() - bodies.length * 1000;
  const messages = bodies.map((body, i) => ({
    id: nextId(),
    senderPeerId: peerId,
    senderName: name,
    recipientPeerId: ownId,
    body,
    timestamp: start + i * 1000,
    encrypted: false,
    messageType: "text",
  }));
  await page.evaluate(
    async ([list, indexToo]) => {
      const call = async (name, body) => {
        const answer = await (await fetch(`/invoke/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
        if (!answer.ok) throw new Error(answer.error);
      };
      for (const message of list) {
        await call("db_add_message", { message });
        if (indexToo) {
          await call("db_index_message", {
            message: { messageId: message.id, plaintextBody: message.body, senderName: message.senderName, timestamp: message.timestamp },
          });
        }
      }
    },
    [messages, index],
  );
  return messages;
}

async function openRecent(page, name) {
  await page.getByTestId("recent-row").filter({ hasText: name }).click();
  await page.getByTestId("direct-chat").waitFor(WAIT);
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, WAIT);
}

describe("chat screens", { skip }, () => {
  let cluster;
  let page;
  let ownId;

  before(async () => {
    cluster = await startCluster({ instances: 1 });
    page = cluster.instances[0].page;
    await setUpIdentity(page, "alice", { timeout: WAIT.timeout });
    ownId = (await invoke(page, "get_identity_info")).public_key;

    await seedMessages(page, ownId, XSS_PEER, "mallory", [
      '<img src=x onerror="window.__pwned = 1">',
      "[x](javascript:window.__pwned=2) and [site](https://example.org/real)",
      "<script>window.__pwned = 3</script> & \"quotes\"",
    ]);
    await seedMessages(page, ownId, WHOLE_PEER, "whole", Array.from({ length: 200 }, (_, i) => `whole ${i}`));
    await seedMessages(page, ownId, WINDOWED_PEER, "windowed", Array.from({ length: 201 }, (_, i) => `windowed ${i}`));
    await seedMessages(page, ownId, SEARCH_PEER, "searcher", ["the cat sleeps", "nothing here", "a CAT again"], { index: true });
    await page.reload();
    await page.getByTestId("recent-row").first().waitFor(WAIT);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("lists the seeded conversations under recent and shows the own identity", async () => {
    const names = await page.getByTestId("recent-row").allInnerTexts();
    for (const name of ["mallory", "whole", "windowed", "searcher"]) {
      assert.ok(names.some((text) => text.includes(name)), `recent lacks ${name}: ${names}`);
    }
    assert.equal(await page.getByTestId("own-name").innerText(), "alice");
    await cluster.screenshot(page, "chat-sidebar");
  });

  it("shows bodies that try to be markup as text, with no element and no script link", async () => {
    await openRecent(page, "mallory");
    const list = page.getByTestId("message-list");
    await list.getByText("window.__pwned = 1", { exact: false }).waitFor(WAIT);
    const bodies = await page.getByTestId("message-body").allInnerTexts();
    assert.equal(bodies[0], '<img src=x onerror="window.__pwned = 1">');
    assert.ok(bodies[1].startsWith("[x](javascript:window.__pwned=2) and "), bodies[1]);
    assert.equal(bodies[2], '<script>window.__pwned = 3</script> & "quotes"');
    assert.equal(await list.locator("img, script").count(), 0, "a body created an element");
    const links = await list.locator("a").evaluateAll((anchors) =>
      anchors.map((a) => ({ href: a.getAttribute("href"), rel: a.getAttribute("rel"), target: a.getAttribute("target"), title: a.title, text: a.textContent })),
    );
    assert.deepEqual(links, [{ href: "https://example.org/real", rel: "noopener noreferrer", target: "_blank", title: "https://example.org/real", text: "site" }]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await cluster.screenshot(page, "chat-conversation");
  });

  it("builds 200 rows whole and windows 201", async () => {
    await openRecent(page, "whole");
    await page.waitForFunction(() => document.querySelectorAll("[data-message-id]").length === 200, null, WAIT);
    await openRecent(page, "windowed");
    // The list sticks to its newest end, so the last message is among the built rows.
    await page.getByText("windowed 200", { exact: true }).waitFor(WAIT);
    const built = await page.locator("[data-message-id]").count();
    assert.ok(built > 0 && built < 201, `201 messages built ${built} rows`);
    assert.equal(await page.getByText("windowed 0", { exact: true }).count(), 0, "the oldest row is not built at the bottom");
    // Scrolled to the top, the window moves there and the newest rows go.
    await page.getByTestId("message-list").evaluate((list) => list.scrollTo({ top: 0 }));
    await page.getByText("windowed 0", { exact: true }).waitFor(WAIT);
    await page.getByText("windowed 200", { exact: true }).waitFor({ state: "detached", ...WAIT });
    assert.ok(await page.getByRole("button", { name: "Scroll to bottom" }).isVisible());
    await page.getByRole("button", { name: "Scroll to bottom" }).click();
    await page.getByText("windowed 200", { exact: true }).waitFor(WAIT);
  });

  it("sends one search for three quick keystrokes and highlights the matches", async () => {
    await openRecent(page, "searcher");
    await page.evaluate(() => {
      window.__searches = [];
      const original = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const url = typeof input === "string" ? input : input.url;
        if (url.includes("/invoke/db_search_messages")) window.__searches.push(JSON.parse(init.body));
        return original(input, init);
      };
      // The same command over the bridge socket.
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.startsWith('{"id":')) {
          const frame = JSON.parse(data);
          if (frame.name === "db_search_messages") window.__searches.push(frame.args);
        }
        return send.call(this, data);
      };
    });
    await page.getByRole("button", { name: "Search messages" }).click();
    const field = page.getByLabel("Search all messages");
    // Whole words match: the back end's full-text index takes the text as typed.
    await field.pressSequentially("cat", { delay: 40 });
    await page.getByTestId("search-result").first().waitFor(WAIT);
    const searches = await page.evaluate(() => window.__searches);
    assert.deepEqual(searches, [{ query: "cat", limit: 20 }]);
    const marks = await page.getByTestId("search-panel").locator("mark").allInnerTexts();
    assert.ok(marks.length >= 2 && marks.every((text) => text.toLowerCase() === "cat"), `marks: ${marks}`);
    assert.equal(await page.getByTestId("search-panel").locator("b, script, img").count(), 0);
    await cluster.screenshot(page, "chat-search");

    // Choosing a result closes the panel and outlines its row in the list.
    await page.getByTestId("search-result").filter({ hasText: "sleeps" }).click();
    await page.getByTestId("search-panel").waitFor({ state: "detached", ...WAIT });
    const row = page.locator("[data-row]").filter({ hasText: "the cat sleeps" });
    assert.match(await row.getAttribute("class"), /outline-primary/);

    await page.getByRole("button", { name: "Search messages" }).click();
    await page.getByLabel("Search all messages").press("Escape");
    await page.getByTestId("search-panel").waitFor({ state: "detached", ...WAIT });
  });

  it("sends with Enter, breaks the line with Shift+Enter, and ignores a blank composer", async () => {
    await openRecent(page, "searcher");
    const composer = page.getByLabel("Message searcher", { exact: true });
    await composer.fill("   \n  ");
    await composer.press("Enter");
    assert.equal(await composer.inputValue(), "   \n  ", "blanks neither send nor clear");
    await composer.fill("");
    await composer.pressSequentially("line one");
    await composer.press("Shift+Enter");
    await composer.pressSequentially("line two");
    assert.equal(await composer.inputValue(), "line one\nline two");
    await composer.press("Enter");
    assert.equal(await composer.inputValue(), "");
    const own = page.getByTestId("message-body").filter({ hasText: "line two" });
    await own.waitFor(WAIT);
    assert.equal(await own.innerText(), "line one\nline two");
    // The peer is offline: the message waits in the queue.
    const row = page.locator("[data-message-id]").filter({ hasText: "line two" });
    assert.equal(await row.getByLabel("Queued — peer is offline").count(), 1);
  });

  it("shows the counter above 4,500 characters and stops at 5,000", async () => {
    const composer = page.getByLabel("Message searcher", { exact: true });
    const counter = page.getByTestId("composer-counter");
    await composer.fill("x".repeat(4500));
    assert.equal(await counter.count(), 0);
    await composer.pressSequentially("y");
    assert.equal(await counter.innerText(), "4501/5000");
    await composer.fill("z".repeat(5000));
    await composer.pressSequentially("!");
    assert.equal((await composer.inputValue()).length, 5000);
    assert.equal(await counter.innerText(), "5000/5000");
    assert.match(await counter.getAttribute("class"), /text-status-danger/);
    await composer.fill("");
  });

  it("checks the peer id in Add Contact and requests it in lower case", async () => {
    await page.getByRole("button", { name: "Add contact", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Add Contact" });
    const field = dialog.getByLabel("Peer ID");
    const send = dialog.getByRole("button", { name: "Send Request" });
    const cases = [
      { input: "a".repeat(63), valid: false },
      { input: "a".repeat(65), valid: false },
      { input: `${"a".repeat(63)}g`, valid: false },
      { input: "A1".repeat(32), valid: true },
      { input: `  ${"f".repeat(64)}  `, valid: true },
      { input: "a".repeat(64), valid: true },
    ];
    for (const { input, valid } of cases) {
      await field.fill(input);
      assert.equal(await send.isDisabled(), !valid, `${JSON.stringify(input)} valid: ${valid}`);
      const hint = valid ? "The hexadecimal peer ID (public key)" : "Invalid peer ID format (must be 64 hex characters)";
      assert.equal(await dialog.getByText(hint).count(), 1, `hint for ${JSON.stringify(input)}`);
    }
    await field.fill("");
    assert.equal(await send.isDisabled(), true);
    assert.equal(await dialog.getByText("The hexadecimal peer ID (public key)").count(), 1);

    await field.fill(` ${"AB".repeat(32)} `);
    await field.press("Enter");
    assert.equal(await dialog.count(), 1, "Enter does nothing");
    await send.click();
    await dialog.waitFor({ state: "detached", ...WAIT });
    const contacts = await invoke(page, "db_get_contacts");
    assert.deepEqual(
      contacts.map((c) => [c.peerId, c.status, c.direction]),
      [["ab".repeat(32), "pending", "outgoing"]],
    );

    await page.getByRole("button", { name: "Add contact", exact: true }).click();
    assert.equal(await page.getByRole("dialog").getByLabel("Peer ID").inputValue(), "", "the field starts empty again");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached", ...WAIT });
  });

  it("clears a conversation from its header only once confirmed", async () => {
    await openRecent(page, "mallory");
    const stored = () => invoke(page, "db_get_messages", { peerId1: ownId, peerId2: XSS_PEER });
    await page.getByRole("button", { name: "Clear chat" }).click();
    await page.getByRole("button", { name: "no", exact: true }).click();
    await page.getByRole("button", { name: "Clear chat" }).waitFor(WAIT);
    assert.equal((await stored()).length, 3);
    assert.equal(await page.getByTestId("message-body").count(), 3);

    await page.getByRole("button", { name: "Clear chat" }).click();
    await page.getByRole("button", { name: "yes", exact: true }).click();
    await page.getByText("No messages yet. Say something.").waitFor(WAIT);
    assert.deepEqual(await stored(), []);
    await page.getByRole("button", { name: "Clear chat" }).waitFor(WAIT);
  });

  it("closes the sidebar on selection in a narrow window without storing it", async () => {
    await page.setViewportSize({ width: 600, height: 700 });
    await page.waitForFunction(() => document.querySelector('[data-testid="main-layout"]')?.dataset.narrow === "true", null, WAIT);
    const layout = page.getByTestId("main-layout");
    if ((await layout.getAttribute("data-sidebar-open")) !== "true") {
      await page.getByRole("button", { name: "Open sidebar" }).first().click();
    }
    const stored = await page.evaluate(() => localStorage.getItem("corvalin:sidebar"));
    await page.getByTestId("recent-row").filter({ hasText: "whole" }).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="main-layout"]')?.dataset.sidebarOpen === "false", null, WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem("corvalin:sidebar")), stored);
    await page.getByTestId("direct-chat").waitFor(WAIT);
    await page.setViewportSize({ width: 768, height: 600 });
  });

  it("left no uncaught error on the page", () => {
    assert.deepEqual(cluster.instances[0].pageErrors, []);
  });
});

describe("two new users chat in the real window", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let aliceId;
  let bobId;
  const LONG = { timeout: 30_000 };

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = cluster.instances.map((instance) => instance.page);
    await Promise.all([setUpIdentity(alice, "alice"), setUpIdentity(bob, "bob")]);
    aliceId = (await invoke(alice, "get_identity_info")).public_key;
    bobId = (await invoke(bob, "get_identity_info")).public_key;
  });

  after(async () => {
    await cluster?.stop();
  });

  const bodies = (page) => page.getByTestId("message-body").allInnerTexts();
  const rowOf = (page, text) => page.locator("[data-message-id]").filter({ hasText: text });

  it("asks a connected peer that is no contact from the conversation's header", async () => {
    await alice.getByTestId("peer-row").filter({ hasText: "bob" }).click();
    const header = alice.getByTestId("direct-chat").locator("header");
    await header.getByRole("button", { name: "Add contact", exact: true }).click(LONG);
    await header.getByText("requested", { exact: true }).waitFor(LONG);
    await bob.getByTestId("request-row").filter({ hasText: "alice" }).waitFor(LONG);
    const asked = await invoke(alice, "db_get_contacts");
    assert.deepEqual(
      asked.map((c) => [c.peerId, c.status, c.direction]),
      [[bobId, "pending", "outgoing"]],
    );
  });

  it("sees each other on the server, adds by peer id and accepts", async () => {
    // Typed in upper case: the request goes to the lower-case id, so bob gets it.
    await becomeContacts(alice, "alice", bob, "bob", bobId, { typedId: bobId.toUpperCase() });
  });

  it("exchanges messages both ways", async () => {
    await alice.getByTestId("contact-row").filter({ hasText: "bob" }).click();
    await bob.getByTestId("contact-row").filter({ hasText: "alice" }).click();
    await alice.getByTestId("direct-chat").waitFor(LONG);
    await bob.getByTestId("direct-chat").waitFor(LONG);

    await alice.getByLabel("Message bob", { exact: true }).pressSequentially("hello");
    await bob.getByText("alice is typing...", { exact: true }).waitFor(LONG);
    await alice.getByLabel("Message bob", { exact: true }).pressSequentially(" bob");
    await alice.getByLabel("Message bob", { exact: true }).press("Enter");
    await bob.getByTestId("message-body").filter({ hasText: "hello bob" }).waitFor(LONG);
    await bob.getByLabel("Message alice", { exact: true }).fill("hi alice, **welcome**");
    await bob.getByLabel("Message alice", { exact: true }).press("Enter");
    await alice.getByTestId("message-body").filter({ hasText: "hi alice, welcome" }).waitFor(LONG);
    assert.equal(await alice.locator("[data-testid=message-body] strong").innerText(), "welcome");
    // The channel is up and the keys were exchanged, so the conversation is end-to-end encrypted.
    await alice.getByText("encrypted", { exact: true }).waitFor(LONG);
    // Bob has the conversation open: alice's message reads as read.
    await rowOf(alice, "hello bob").getByLabel("Read by recipient").waitFor(LONG);
  });

  it("reacts, replies, edits and deletes", async () => {
    const fromBob = rowOf(alice, "hi alice");
    await fromBob.hover();
    await fromBob.getByRole("button", { name: "React to message" }).click();
    await fromBob.getByRole("button", { name: "React with 🎉" }).click();
    await rowOf(bob, "hi alice").getByRole("button", { name: "🎉 reaction (1)" }).waitFor(LONG);

    await fromBob.getByRole("button", { name: "Reply to message" }).click();
    assert.match(await alice.getByTestId("reply-bar").innerText(), /Replying to bob: hi alice, \*\*welcome\*\*/);
    await alice.getByLabel("Message bob", { exact: true }).fill("a reply");
    await alice.getByLabel("Message bob", { exact: true }).press("Enter");
    const reply = rowOf(bob, "a reply");
    await reply.waitFor(LONG);
    assert.match(await reply.getByTestId("reply-quote").innerText(), /^bob: hi alice, \*\*welcome\*\*$/);

    // While the edit form is open the row holds no body text, so it is found by its id.
    const mineId = await rowOf(alice, "a reply").getAttribute("data-message-id");
    const mine = alice.locator(`[data-message-id="${mineId}"]`);
    await mine.hover();
    await mine.getByRole("button", { name: "Edit message" }).click();
    await mine.getByRole("textbox", { name: "Edit message" }).fill("an edited reply");
    await mine.getByRole("textbox", { name: "Edit message" }).press("Enter");
    await rowOf(bob, "an edited reply").getByText("(edited)").waitFor(LONG);

    await cluster.screenshot(bob, "chat-two-users-bob");
    await cluster.screenshot(alice, "chat-two-users-alice");

    const doomed = rowOf(alice, "an edited reply");
    await doomed.hover();
    await doomed.getByRole("button", { name: "Delete message" }).click();
    await rowOf(bob, "an edited reply").waitFor({ state: "detached", ...LONG });
    assert.deepEqual(await bodies(bob), ["hello bob", "hi alice, welcome"]);
  });

  it("left no uncaught error on either page", () => {
    assert.deepEqual(cluster.instances.flatMap((instance) => instance.pageErrors), []);
  });
});
