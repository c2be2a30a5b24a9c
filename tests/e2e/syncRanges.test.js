// Message-level sync of a long conversation: alice and bob hold the same
// 6,000 messages of theirs, but alice missed bob's newest 100. When their
// channel opens again, the ranges they compare narrow down to what alice
// lacks, and she gets exactly those, in far fewer bytes than a list of every
// id she holds would take.
//
// The history is seeded through the back end's own commands at both.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { invokeInPage as command, setUpUsers, skipReason, startCluster, unlock, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end range sync tests: ${skip}`);

const HISTORY = 6_000;
const MISSED = 100;
const idOf = (i) => `01JRANGES${String(i).padStart(17, "0")}`;

// Runs in alice's page before the interface loads: the bytes of the sync messages her page sends.
function syncByteCounter() {
  const Native = window.RTCPeerConnection;
  window.__syncBytes = 0;
  const count = (channel) => {
    const send = channel.send.bind(channel);
    channel.send = (data) => {
      if (typeof data === "string" && data.startsWith('{"v":1,"type":"sync-')) window.__syncBytes += data.length;
      return send(data);
    };
  };
  function Counted(...args) {
    const pc = new Native(...args);
    pc.addEventListener("datachannel", (event) => count(event.channel));
    const create = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (...a) => {
      const channel = create(...a);
      count(channel);
      return channel;
    };
    return pc;
  }
  Counted.prototype = Native.prototype;
  window.RTCPeerConnection = Counted;
}

async function seed(page, messages) {
  await page.evaluate(async (list) => {
    const lanes = 4;
    await Promise.all(
      Array.from({ length: lanes }, async (_, lane) => {
        for (let i = lane; i < list.length; i += lanes) {
          const answer = await (
            await fetch("/invoke/db_add_message", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message: list[i] }) })
          ).json();
          if (!answer.ok) throw new Error(answer.error);
        }
      }),
    );
  }, messages);
}

describe("a conversation of 6,000 messages", { skip }, () => {
  let cluster;
  let alice;
  let bob;
  let history;
  let missed;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    const start = Date.now() - HISTORY * 1000;
    history = Array.from({ length: HISTORY }, (_, i) => {
      const fromBob = i % 2 === 0 || i >= HISTORY - MISSED;
      return {
        id: idOf(i),
        senderPeerId: fromBob ? bob.id : alice.id,
        senderName: fromBob ? "bob" : "alice",
        recipientPeerId: fromBob ? alice.id : bob.id,
        body: `message ${i}`,
        timestamp: start + i * 1000,
        encrypted: false,
        messageType: "text",
      };
    });
    missed = new Set(history.slice(HISTORY - MISSED).map((m) => m.id));
    // Both stop while the history is laid in, so nothing syncs before it is whole.
    for (const user of [alice, bob]) {
      const held = user === alice ? history.slice(0, HISTORY - MISSED) : history;
      await seed(user.page, held);
      // Each had sent its own (bob's newest 100 never reached alice): left
      // unsent, they would all go out again as the channel opens, and alice
      // would catch up without the ranges this is about.
      const own = held.filter((m) => m.senderPeerId === user.id).map((m) => m.id);
      const lost = own.filter((id) => missed.has(id));
      await command(user.page, "db_mark_delivered_batch", { ids: own.filter((id) => !missed.has(id)), status: 2 });
      if (lost.length > 0) await command(user.page, "db_mark_delivered_batch", { ids: lost, status: 1 });
      await user.page.goto("about:blank");
      await user.instance.stopBackend();
    }
  });

  after(async () => {
    await cluster?.stop();
  });

  it("catches up after alice missed bob's newest 100, in a few kilobytes", async () => {
    await alice.instance.context.addInitScript(syncByteCounter);
    for (const user of [bob, alice]) {
      await user.instance.restartBackend();
      await unlock(user.page);
    }
    await until(
      "the 100 missed messages at alice",
      async () => {
        const held = new Set((await command(alice.page, "db_get_all_messages")).map((m) => m.id));
        return [...missed].every((id) => held.has(id));
      },
      120_000,
      500,
    );
    const all = await command(alice.page, "db_get_all_messages");
    assert.equal(all.filter((m) => m.id.startsWith("01JRANGES")).length, HISTORY);
    // Alice's requests: a few ranges, not her 5,900 ids (about 29 bytes each).
    const sentByAlice = await alice.page.evaluate(() => window.__syncBytes);
    assert.ok(sentByAlice > 0, "alice sent no sync request");
    assert.ok(sentByAlice < 20_000, `alice's sync messages took ${sentByAlice} bytes`);
  });
});
