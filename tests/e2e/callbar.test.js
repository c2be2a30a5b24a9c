// A call keeps its sound while the user goes elsewhere: alice calls bob,
// then opens carol's conversation, the settings and a group-less idle pane
// and comes back. The peer's audio plays from one element that lives with
// the layout, and a call bar with the peer's name, the time and hang-up
// stands over whatever pane is shown.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { connectionProbe, setUpUsers, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end call bar tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };

const panel = (page) => page.getByTestId("call-panel");
const bar = (page) => page.getByTestId("call-bar");

async function openConversation(page, name) {
  await page.getByTestId("contact-row").filter({ hasText: name }).click();
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, LONG);
}

/** The page's call audio: the same element as marked, playing a live track. */
function audioState(page) {
  return page.evaluate(() => {
    const el = document.querySelector('[data-testid="remote-audio"]');
    if (!el) return { present: false };
    const stream = el.srcObject;
    const tracks = stream ? stream.getAudioTracks() : [];
    return {
      present: true,
      marked: el.__marked === true,
      paused: el.paused,
      live: tracks.some((t) => t.readyState === "live"),
    };
  });
}

/** Whether the page's message list shows its end. */
function atEnd(page) {
  return page.getByTestId("message-list").evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4);
}

/** Audio bytes alice's connections received so far. */
function audioReceived(page) {
  return page.evaluate(async () => {
    let bytes = 0;
    for (const pc of window.__pcs) {
      if (pc.connectionState === "closed") continue;
      (await pc.getStats()).forEach((r) => {
        if (r.type === "inbound-rtp" && r.kind === "audio") bytes += r.bytesReceived ?? 0;
      });
    }
    return bytes;
  });
}

async function audioRises(page, what) {
  const start = await audioReceived(page);
  await until(`${what}: audio arriving`, async () => (await audioReceived(page)) > start + 2000, WAIT_MS, 250);
}

describe("a call while the user opens other panes", { skip, timeout: 300_000 }, () => {
  let cluster;
  let alice;
  let bob;

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    for (const instance of cluster.instances) await instance.context.addInitScript(connectionProbe);
    await Promise.all(cluster.instances.map((instance) => instance.page.reload()));
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob", "carol"], { contacts: true });
  });

  after(async () => {
    await cluster?.stop();
  });

  it("keeps the peer's audio and shows the call bar in another conversation, the settings and back", async () => {
    const a = alice.page;
    const b = bob.page;
    await openConversation(a, "bob");
    // A list long enough to scroll, read to its end: the panel that appears must not push the newest message away.
    const composer = a.getByLabel("Message bob", { exact: true });
    for (let i = 0; i < 25; i++) {
      await composer.fill(`line ${i} before the call`);
      await composer.press("Enter");
    }
    await a.locator("[data-message-id]").filter({ hasText: "line 24 before the call" }).waitFor(LONG);
    await until("alice's list at its end", () => atEnd(a));
    await a.getByRole("button", { name: "Audio call", exact: true }).click(LONG);
    await panel(a).waitFor(LONG);
    await a.waitForTimeout(300);
    assert.equal(await atEnd(a), true, "the call panel pushed the newest message out of sight");
    // Away from alice's conversation bob sees the call in the bar; its name leads to the banner.
    await bar(b).getByTestId("call-bar-status").filter({ hasText: "Incoming call..." }).waitFor(LONG);
    await bar(b).getByRole("button", { name: "alice" }).click();
    await b.getByTestId("incoming-call").getByRole("button", { name: "Accept" }).click(LONG);
    await until("alice's timer running", async () => /^\d+:\d\d$/.test((await panel(a).getByTestId("call-status").textContent()) ?? ""));
    await a.evaluate(() => {
      document.querySelector('[data-testid="remote-audio"]').__marked = true;
    });
    await until("bob's sound playing at alice", async () => {
      const s = await audioState(a);
      return s.present && s.live && !s.paused;
    });
    // In its own conversation the panel shows the call; no bar.
    assert.equal(await bar(a).count(), 0);

    await openConversation(a, "carol");
    await bar(a).waitFor(LONG);
    assert.match(await bar(a).innerText(), /bob/);
    await until("the bar's clock", async () => /^\d+:\d\d$/.test((await bar(a).getByTestId("call-bar-status").textContent()) ?? ""));
    assert.equal(await panel(a).count(), 0);
    assert.deepEqual(await audioState(a), { present: true, marked: true, paused: false, live: true });
    await audioRises(a, "in carol's conversation");

    await a.getByRole("button", { name: "Settings", exact: true }).click();
    await a.getByTestId("settings-view").waitFor(LONG);
    await bar(a).waitFor(LONG);
    assert.deepEqual(await audioState(a), { present: true, marked: true, paused: false, live: true });

    // The name in the bar leads back to the call's conversation.
    await bar(a).getByRole("button", { name: "bob" }).click();
    await panel(a).waitFor(LONG);
    assert.equal(await bar(a).count(), 0);
    assert.deepEqual(await audioState(a), { present: true, marked: true, paused: false, live: true });
    await audioRises(a, "back with bob");
  });

  it("hangs up from the bar", async () => {
    const a = alice.page;
    const b = bob.page;
    await openConversation(a, "carol");
    await bar(a).getByRole("button", { name: "End call" }).click();
    await bar(a).waitFor({ state: "detached", timeout: WAIT_MS });
    await panel(b).waitFor({ state: "detached", timeout: WAIT_MS });
    assert.equal((await audioState(a)).live, false);
  });

  it("a camera turned off shows the caller's avatar at the peer instead of a black picture, and the picture again when on", async () => {
    const a = alice.page;
    const b = bob.page;
    await openConversation(a, "bob");
    await openConversation(b, "alice");
    await a.getByRole("button", { name: "Video call", exact: true }).click(LONG);
    await b.getByTestId("incoming-call").getByRole("button", { name: "Accept" }).click(LONG);
    await panel(b).getByTestId("remote-video").waitFor(LONG);

    await panel(b).getByTestId("remote-avatar").waitFor({ state: "detached", timeout: WAIT_MS });

    await panel(a).getByRole("button", { name: "Turn off camera" }).click();
    await panel(b).getByTestId("remote-avatar").waitFor(LONG);
    assert.match(await panel(b).getByTestId("remote-avatar").innerText(), /alice/);

    await panel(a).getByRole("button", { name: "Turn on camera" }).click();
    await panel(b).getByTestId("remote-avatar").waitFor({ state: "detached", timeout: WAIT_MS });
    await panel(b).getByTestId("remote-video").waitFor(LONG);
    await panel(a).getByRole("button", { name: "End call" }).click();
    await panel(b).waitFor({ state: "detached", timeout: WAIT_MS });
  });

  it("left no uncaught error on either page", () => {
    assert.deepEqual(alice.instance.pageErrors, []);
    assert.deepEqual(bob.instance.pageErrors, []);
  });
});
