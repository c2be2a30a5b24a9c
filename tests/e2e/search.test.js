// Search across conversations as two users type it: messages sent from the
// composer, encrypted on the way and indexed by each side once it holds the
// plain text, are found by words with punctuation inside or after them (the
// text is never query syntax) and by an emoji, at the sender and at the
// receiver, and each search shows its own message only.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { invokeInPage as command, sendFromComposer, setUpUsers, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end search tests: ${skip}`);

const WAIT = { timeout: 30_000 };

// Each text typed in the search, the message that holds it and a word of
// that message no other holds. No other message holds the token c alone,
// e followed by mail, or don followed by t.
const CASES = [
  { query: "e-mail", body: "send the e-mail before noon", word: "noon" },
  { query: "don't", body: "I don't think so", word: "think" },
  { query: "C++", body: "we write C++ every day", word: "every" },
  { query: "🎉", body: "party tonight 🎉 at eight", word: "eight" },
];

async function openConversation(page, name) {
  await page.getByTestId("contact-row").filter({ hasText: name }).click();
  await page.getByTestId("direct-chat").waitFor(WAIT);
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, WAIT);
}

/**
 * Puts `text` into the search across conversations in one change (so one
 * search runs, for the whole text) and yields the results' texts once they
 * show; every text searched here has a message to find.
 */
async function search(page, text) {
  const field = page.getByLabel("Search all messages");
  if (!(await field.isVisible())) await page.getByRole("button", { name: "Search messages" }).click();
  const panel = page.getByTestId("search-panel");
  // An empty field clears the list, so what shows next answers this text.
  await field.fill("");
  await until("the results cleared", async () => (await page.getByTestId("search-result").count()) === 0);
  await field.fill(text);
  await until(`results for ${text}`, async () => (await page.getByTestId("search-result").count()) > 0 && (await panel.getByText("searching...").count()) === 0);
  return page.getByTestId("search-result").allInnerTexts();
}

describe("search for typed words with punctuation and emoji", { skip }, () => {
  let cluster;
  let alice;
  let bob;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    await openConversation(alice.page, "bob");
    // Encryption needs bob's key: the header says so once it is held.
    await alice.page.getByTestId("direct-chat").locator("header").getByText("encrypted", { exact: true }).waitFor(WAIT);
    for (const c of CASES) c.id = await sendFromComposer(alice.page, "bob", c.body, WAIT);
    // Bob decrypts each on arrival and indexes its plain text.
    await openConversation(bob.page, "alice");
    for (const c of CASES) await bob.page.locator(`[data-message-id="${c.id}"]`).waitFor(WAIT);
    for (const c of CASES) {
      const stored = await until(`${c.word} stored at bob`, async () =>
        (await command(bob.page, "db_get_all_messages")).find((m) => m.id === c.id),
      );
      assert.ok(!stored.body.includes(c.word), "bob stores ciphertext");
    }
  });

  after(async () => {
    await cluster?.stop();
  });

  for (const side of ["bob", "alice"]) {
    it(`finds each message by its punctuated word or emoji at ${side}`, async () => {
      const page = side === "bob" ? bob.page : alice.page;
      for (const c of CASES) {
        // The back end's answer to the same text holds the message.
        const direct = await until(`${c.query} indexed at ${side}`, async () => {
          const hits = await command(page, "db_search_messages", { query: c.query, limit: 20 });
          return hits.some((h) => h.messageId === c.id) ? hits : null;
        });
        assert.equal(direct.length, 1, `${c.query}: ${JSON.stringify(direct)}`);
        const texts = await search(page, c.query);
        assert.equal(texts.length, 1, `${c.query}: ${JSON.stringify(texts)}`);
        assert.ok(texts[0].includes(c.word), `${c.query}: ${texts[0]}`);
        assert.ok(texts[0].includes("alice"), `${c.query}: the sender's name: ${texts[0]}`);
      }
      await cluster.screenshot(page, `search-${side}`);
      // Choosing the result shows the message in its conversation.
      const last = CASES[CASES.length - 1];
      await search(page, last.query);
      await page.getByTestId("search-result").first().click();
      await page.getByTestId("search-panel").waitFor({ state: "detached", ...WAIT });
      await page.locator(`[data-message-id="${last.id}"]`).waitFor(WAIT);
    });
  }
});
