// The message list of a direct conversation between two real instances: it
// stays at its newest end while the reader is there and leaves the reader
// where they are once they scrolled up, and messages entered back to back,
// faster than their sealing answers, arrive and show in the order entered.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { openDirectChat, sendFromComposer, setUpUsers, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end conversation list tests: ${skip}`);

const LONG = { timeout: 30_000 };
const BURST = 40;

/** How far the list is from its end, and whether the "Scroll to bottom" button shows. */
function listState(page) {
  return page.evaluate(() => {
    const list = document.querySelector('[data-testid="message-list"]');
    return {
      fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
      scrollTop: list.scrollTop,
      scrollable: list.scrollHeight > list.clientHeight + 200,
      button: document.querySelector('[aria-label="Scroll to bottom"]') !== null,
    };
  });
}

/** Where a row lies in the list's visible area (px from its top), or null when it is not built. */
function rowOffset(page, text) {
  return page.evaluate((wanted) => {
    const list = document.querySelector('[data-testid="message-list"]');
    const row = [...list.querySelectorAll("[data-message-id]")].find((r) => r.textContent.includes(wanted));
    return row ? row.getBoundingClientRect().top - list.getBoundingClientRect().top : null;
  }, text);
}

/** Types each text into the composer and presses Enter as soon as the field is free again, all in one script of the page. */
function enterBackToBack(page, peerName, texts) {
  return page.evaluate(
    async ([name, bodies]) => {
      const field = document.querySelector(`textarea[aria-label="Message ${name}"]`);
      const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
      const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));
      for (const body of bodies) {
        setValue.call(field, body);
        field.dispatchEvent(new Event("input", { bubbles: true }));
        for (;;) {
          field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
          if (field.value === "") break;
          await nextTask();
        }
      }
    },
    [peerName, texts],
  );
}

describe("the conversation's message list", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  const errors = [];

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    for (const user of [alice, bob]) user.page.on("pageerror", (err) => errors.push(`${user.name}: ${err.message}`));
    await openDirectChat(alice.page, "bob");
    await openDirectChat(bob.page, "alice");
    await alice.page.getByTestId("direct-chat").locator("header").getByText("encrypted", { exact: true }).waitFor(LONG);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("keeps to its newest end while the reader is there, and leaves a reader who scrolled up where they are", async () => {
    // Enough rows that the list scrolls at both sides.
    for (let i = 0; i < 30; i++) await sendFromComposer(alice.page, "bob", `filler ${i}`);
    await bob.page.locator("[data-message-id]").filter({ hasText: "filler 29" }).waitFor(LONG);
    for (const user of [alice, bob]) {
      await until(`${user.name}'s list at its end`, async () => {
        const state = await listState(user.page);
        return state.scrollable && state.fromEnd < 4 && !state.button;
      });
    }

    // At the end, a new message from either side is shown at once.
    await sendFromComposer(bob.page, "alice", "from bob at the end");
    await alice.page.locator("[data-message-id]").filter({ hasText: "from bob at the end" }).waitFor(LONG);
    await until("alice's list still at its end", async () => (await listState(alice.page)).fromEnd < 4);
    assert.equal((await listState(alice.page)).button, false);

    // Scrolled up, the rows in view stay where they are as messages come.
    await alice.page.getByTestId("message-list").evaluate((list) => list.scrollTo({ top: 0 }));
    await until("the button once alice scrolled up", async () => (await listState(alice.page)).button);
    const before = await rowOffset(alice.page, "filler 0 ");
    const readingFrom = (await listState(alice.page)).scrollTop;
    await sendFromComposer(bob.page, "alice", "while alice reads");
    await alice.page.locator("[data-message-id]").filter({ hasText: "while alice reads" }).waitFor({ state: "attached", ...LONG });
    // Give the list its redraw.
    await alice.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    await alice.page.waitForTimeout(300);
    const stateAfter = await listState(alice.page);
    assert.equal(stateAfter.scrollTop, readingFrom, "the list moved under a reader who scrolled up");
    assert.equal(await rowOffset(alice.page, "filler 0 "), before);
    assert.ok(stateAfter.button, "the button went away while the reader is not at the end");

    // The button brings the reader to the newest message again, and the next stays in view.
    await alice.page.getByRole("button", { name: "Scroll to bottom" }).click();
    await until("alice back at the end", async () => (await listState(alice.page)).fromEnd < 4);
    await sendFromComposer(bob.page, "alice", "after the button");
    await alice.page.locator("[data-message-id]").filter({ hasText: "after the button" }).waitFor(LONG);
    await until("alice's list at its end again", async () => (await listState(alice.page)).fromEnd < 4);

    // The user's own message brings the list to its end even from above.
    await alice.page.getByTestId("message-list").evaluate((list) => list.scrollTo({ top: 0 }));
    await until("the button once alice scrolled up again", async () => (await listState(alice.page)).button);
    await sendFromComposer(alice.page, "bob", "my own from above");
    await until("alice's own message brought her list to its end", async () => {
      const state = await listState(alice.page);
      return state.fromEnd < 4 && !state.button;
    });
  });

  it("shows and delivers messages entered back to back in the order entered", async () => {
    const texts = Array.from({ length: BURST }, (_, i) => `quick ${String(i).padStart(2, "0")} ${"z".repeat(i % 7)}`);
    await enterBackToBack(alice.page, "bob", texts);

    const shownIn = async (page) =>
      page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="message-list"] [data-message-id]')]
          .map((row) => /quick \d\d/.exec(row.textContent)?.[0])
          .filter((text) => text !== undefined),
      );
    const wanted = texts.map((text) => text.slice(0, "quick 00".length));
    for (const user of [alice, bob]) {
      await until(`${user.name} shows all ${BURST}`, async () => (await shownIn(user.page)).length === BURST);
      assert.deepEqual(await shownIn(user.page), wanted, `${user.name} shows them out of order`);
    }
    // Their ids follow the order entered, so every later sort keeps it.
    const ids = await alice.page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="message-list"] [data-message-id]')]
        .filter((row) => /quick \d\d/.test(row.textContent))
        .map((row) => row.getAttribute("data-message-id")),
    );
    assert.deepEqual([...ids].sort(), ids);
    // Every one reached bob: its mark moves past "sent".
    await until("every quick message delivered", async () =>
      alice.page.evaluate((wantedIds) => wantedIds.every((id) => ["delivered", "read"].includes(document.querySelector(`[data-message-id="${id}"] [data-status]`)?.getAttribute("data-status"))), ids),
    );
  });

  it("left no uncaught error on either page", () => {
    assert.deepEqual(errors, []);
  });
});
