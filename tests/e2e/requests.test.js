// A declined contact request is not repeated for ever. Bob declines alice's
// request; no answer reaches her while they have no channel, so her queue
// keeps re-sending, less and less often, and stops after its last repeat.
// Alice's page runs on Playwright's fake clock from the request on, so the
// day of back-off passes in moments; then the clock runs in real time again
// and nothing more goes out.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { setUpUsers, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end contact request tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };
const HOUR = 3_600_000;

describe("a declined contact request", { skip, timeout: 300_000 }, () => {
  let cluster;
  let alice;
  let bob;
  const requestFrames = [];

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"]);
    alice.page.on("websocket", (socket) => {
      socket.on("framesent", ({ payload }) => {
        if (typeof payload === "string" && payload.includes('"contact-request"')) requestFrames.push(Date.now());
      });
    });
  });

  after(async () => {
    await cluster?.stop();
  });

  it("is repeated with back-off, stops after its last repeat and then reads \"no answer\" in both places", async () => {
    const a = alice.page;
    const b = bob.page;
    await a.getByTestId("peer-row").filter({ hasText: "bob" }).waitFor(LONG);
    await a.clock.install();
    await a.getByRole("button", { name: "Add contact", exact: true }).click();
    await a.getByRole("dialog").getByLabel("Peer ID").fill(bob.id);
    await a.getByRole("button", { name: "Send Request" }).click();

    const request = b.getByTestId("request-row").filter({ hasText: "alice" });
    await request.waitFor(LONG);
    await request.getByRole("button", { name: "decline" }).click();
    await request.waitFor({ state: "detached", timeout: WAIT_MS });

    const row = a.getByTestId("peer-row").filter({ hasText: "bob" });
    await row.getByText(/^connecting\.\.\. \(\d+\)$/).waitFor(LONG);
    // Both places name the state in the same words.
    await a.getByTestId("outgoing-request-row").getByText(/^connecting\.\.\. \(\d+\)$/).waitFor(LONG);

    // A day of back-off.
    for (let hours = 0; hours < 24; hours += 4) await a.clock.runFor(4 * HOUR);
    await a.clock.resume();
    await row.getByText("no answer", { exact: true }).waitFor(LONG);
    await a.getByTestId("outgoing-request-row").getByText("no answer", { exact: true }).waitFor(LONG);

    // Real time again, the discovery connection back: nothing more goes to bob.
    await until("alice connected again", async () => (await a.getByTestId("discovery-unreachable").count()) === 0, 60_000, 500);
    const sentBefore = requestFrames.length;
    await new Promise((resolve) => setTimeout(resolve, 15_000));
    assert.equal(requestFrames.length, sentBefore, "a request went out after the last repeat");
    assert.equal(await b.getByTestId("request-row").count(), 0, "bob got the declined request again");
  });

  it("left no uncaught error on either page", () => {
    assert.deepEqual(alice.instance.pageErrors, []);
    assert.deepEqual(bob.instance.pageErrors, []);
  });
});
