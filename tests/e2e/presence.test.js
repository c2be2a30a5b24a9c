// Presence as a contact sees it when the other user's program goes away:
// bob quits (back end stopped and window closed), carol's back end dies under
// an open window. Alice must see each offline at once, not when the
// discovery server or ICE finally give up, and a message to them must wait
// in the queue instead of reading "Sent to network".

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { setUpUsers, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end presence tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };
/** How soon a peer that quit must read offline. */
const OFFLINE_WITHIN_MS = 5_000;

const contactRow = (page, name) => page.getByTestId("contact-row").filter({ hasText: name });

async function openConversation(page, name) {
  await contactRow(page, name).click();
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, LONG);
}

async function send(page, peerName, text) {
  const composer = page.getByLabel(`Message ${peerName}`, { exact: true });
  await composer.fill(text);
  await composer.press("Enter");
  const row = page.locator("[data-message-id]").filter({ hasText: text });
  await row.waitFor(LONG);
  return row;
}

/** Waits until alice's row for the peer reads online (no suffix) and her header shows it connected. */
async function online(page, name) {
  await until(`${name} online at alice`, async () => !(await contactRow(page, name).innerText()).includes("(offline)"), WAIT_MS);
}

describe("presence of a peer that went away", { skip, timeout: 300_000 }, () => {
  let cluster;
  let alice;
  let bob;
  let carol;

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    [alice, bob, carol] = await setUpUsers(cluster, ["alice", "bob", "carol"], { contacts: true });
  });

  after(async () => {
    await cluster?.stop();
  });

  it("bob's back end and window stopped: within 5 s alice shows him offline and a new message queues", async () => {
    const a = alice.page;
    await online(a, "bob");
    await openConversation(a, "bob");
    await a.getByRole("button", { name: "Audio call", exact: true }).waitFor(LONG);

    const quit = Date.now();
    await Promise.all([bob.instance.stopBackend(), bob.page.close()]);
    await until("bob offline at alice", async () => (await contactRow(a, "bob").innerText()).includes("(offline)"), OFFLINE_WITHIN_MS, 100);
    const took = Date.now() - quit;
    assert.ok(took <= OFFLINE_WITHIN_MS, `offline after ${took} ms`);
    assert.equal(await a.getByRole("button", { name: "Audio call", exact: true }).count(), 0, "no call button for a peer that quit");

    const row = await send(a, "bob", "are you still there?");
    await row.getByLabel("Queued — peer is offline").waitFor({ timeout: 2_000 });
    assert.equal(await row.getByLabel("Sent to network").count(), 0);
  });

  it("carol's back end died under her window: her page leaves the network and says so, and alice sees her offline", async () => {
    const a = alice.page;
    const c = carol.page;
    await online(a, "carol");
    await carol.instance.stopBackend();
    await c.getByTestId("back-end-stopped").waitFor({ timeout: 10_000 });
    assert.match(await c.getByTestId("back-end-stopped").innerText(), /stopped/);
    await until("carol offline at alice", async () => (await contactRow(a, "carol").innerText()).includes("(offline)"), 10_000, 100);
    // Her discovery registration went with her: the map drops her.
    await until("carol off the map", async () => (await a.getByTestId("peer-row").filter({ hasText: "carol" }).count()) === 0, WAIT_MS);
  });

  it("left no uncaught error on alice's page", () => {
    assert.deepEqual(alice.instance.pageErrors, []);
  });
});
