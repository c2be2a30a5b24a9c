// The session's network path between two real instances: both register with
// the local discovery server and pass its challenge, dial each other as
// accepted contacts, open one "data" channel over WebRTC on loopback and pin
// each other's signed X25519 keys; a changed key is warned about and not
// pinned; offers that cross (both sides dialling at once) end with one open
// channel, round after round; a server that asks for a 32-byte signature gets
// no answer.
//
// Identities and contacts are made with the real commands through each
// page's own bridge, as the set-up screen and the contact flows would.
// A probe wraps the page's RTCPeerConnection to count the peer connections
// and data channels the interface makes; it changes nothing they do.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";
import { REPO_ROOT, freePort, invokeInPage as command, skipReason, startCluster, until } from "./harness.js";

const DISCOVERY_DIR = join(REPO_ROOT, "tools", "discovery");
const skip = skipReason() || (!existsSync(join(DISCOVERY_DIR, "index.js")) && "tools/discovery is not there yet");
if (skip) console.log(`# skipping end-to-end network tests: ${skip}`);

const PASSWORD = "correct horse battery";
const WAIT_MS = 30_000;
// Long enough for a second channel, a crossing offer's loser or a close to show up.
const SETTLE_MS = 3_000;



// Runs in the page before the interface loads. It wraps the constructor
// rather than subclassing it: the wrapped objects are the browser's own.
function rtcProbe() {
  const Native = window.RTCPeerConnection;
  const probe = { connections: [], channels: [], offers: 0 };
  function ProbedPeerConnection(...args) {
    const pc = new Native(...args);
    probe.connections.push(pc);
    pc.addEventListener("datachannel", (event) => probe.channels.push(event.channel));
    const createDataChannel = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (...a) => {
      const channel = createDataChannel(...a);
      probe.channels.push(channel);
      return channel;
    };
    const createOffer = pc.createOffer.bind(pc);
    pc.createOffer = (...a) => {
      probe.offers += 1;
      return createOffer(...a);
    };
    return pc;
  }
  ProbedPeerConnection.prototype = Native.prototype;
  window.RTCPeerConnection = ProbedPeerConnection;
  window.__rtcProbe = probe;
}

function rtcCounts(page) {
  return page.evaluate(() => {
    const probe = window.__rtcProbe;
    if (!probe) return null;
    return {
      openChannels: probe.channels.filter((c) => c.label === "data" && c.readyState === "open").length,
      liveConnections: probe.connections.filter((pc) => pc.connectionState !== "closed" && pc.connectionState !== "failed").length,
      connected: probe.connections.filter((pc) => pc.connectionState === "connected").length,
      offers: probe.offers,
    };
  });
}

/** Watches one instance's console and discovery socket from now on. */
function watch(instance) {
  const seen = { console: [], sent: [], received: [] };
  instance.page.on("console", (message) => seen.console.push(message.text()));
  instance.page.on("websocket", (socket) => {
    // Only the discovery server's socket: the page's commands ride the bridge's own.
    if (new URL(socket.url()).pathname === "/bridge") return;
    const frame = (list) => ({ payload }) => {
      try {
        list.push(JSON.parse(String(payload)));
      } catch {
        list.push({ type: "(unparsable)" });
      }
    };
    socket.on("framesent", frame(seen.sent));
    socket.on("framereceived", frame(seen.received));
  });
  seen.lines = (text) => seen.console.filter((line) => line.includes(text));
  seen.reset = () => {
    seen.console.length = 0;
    seen.sent.length = 0;
    seen.received.length = 0;
  };
  return seen;
}

/** A new identity through the real set-up command; yields its peer id and X25519 key. */
async function makeIdentity(page, name) {
  await page.waitForURL("**/setup");
  await command(page, "setup_identity", {
    username: `${name}-${randomBytes(4).toString("hex")}`,
    password: PASSWORD,
    displayName: name,
  });
  const info = await command(page, "get_identity_info");
  const x25519 = await command(page, "get_x25519_public_key");
  return { peerId: info.public_key, x25519 };
}

async function openMain(instance) {
  await instance.page.goto(`${instance.origin}/`);
  await instance.page.getByTestId("main-layout").waitFor({ timeout: WAIT_MS });
}

async function health(discoveryUrl) {
  const response = await fetch(`${discoveryUrl.replace(/^ws/, "http")}/health`);
  return response.json();
}

const short = (peerId) => `${peerId.slice(0, 8)}...`;

describe("two accepted contacts over the local discovery server", { skip }, () => {
  let cluster;
  let a;
  let b;
  let ids;
  let seen;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    [a, b] = cluster.instances;
    ids = [await makeIdentity(a.page, "Ann"), await makeIdentity(b.page, "Bo")];
    // Each accepts the other, with the contact command the contact flows use.
    await command(a.page, "db_add_contact", { peerId: ids[1].peerId, displayName: "Bo", status: "accepted", direction: "outgoing" });
    await command(b.page, "db_add_contact", { peerId: ids[0].peerId, displayName: "Ann", status: "accepted", direction: "incoming" });
    for (const instance of [a, b]) await instance.context.addInitScript(rtcProbe);
    seen = [watch(a), watch(b)];
    // Both sessions start together, so both see the other in the same map and dial at once.
    await Promise.all([openMain(a), openMain(b)]);
  });

  after(async () => {
    await cluster?.stop();
  });

  it("registers both and answers the server's challenge", async () => {
    await until("both peers verified by the server", async () => (await health(cluster.discovery.url)).peers === 2);
    // The server can count both before the browser has reported the frames
    // to this process: wait for the frames themselves.
    await until("each page's challenge and its answer", async () =>
      seen.every((s) => s.received.some((f) => f.type === "challenge") && s.sent.some((f) => f.type === "challenge-response")),
    );
    for (const s of seen) {
      const challenge = s.received.find((f) => f.type === "challenge");
      assert.ok(challenge, "the server sent a challenge");
      assert.equal(challenge.nonce.length, 96, "48 bytes of nonce");
      assert.equal(s.sent.filter((f) => f.type === "challenge-response").length, 1);
    }
    await until("a map listing both on each side", async () =>
      seen.every((s) => s.received.some((f) => f.type === "network-map" && f.topology.peers.length === 2)),
    );
  });

  it("dials when both see each other in the same map, and ends with one open channel", async () => {
    for (const instance of [a, b]) {
      await until(`an open data channel on instance ${instance.index}`, async () => (await rtcCounts(instance.page))?.openChannels >= 1);
    }
    await sleep(SETTLE_MS);
    const counts = [await rtcCounts(a.page), await rtcCounts(b.page)];
    for (const [i, c] of counts.entries()) {
      assert.equal(c.openChannels, 1, `instance ${i}: open data channels`);
      assert.equal(c.liveConnections, 1, `instance ${i}: live peer connections`);
      assert.equal(c.connected, 1, `instance ${i}: connected peer connections`);
    }
    console.log(`# offers made: ${counts[0].offers} and ${counts[1].offers}`);
    for (const [i, s] of seen.entries()) {
      const other = ids[1 - i].peerId;
      assert.equal(s.lines(`data channel open with ${short(other)}`).length, 1, `instance ${i}: channel openings`);
      assert.equal(s.lines("data channel closed with").length, 0, `instance ${i}: channel closings`);
    }
    const crossed = seen.flatMap((s) => s.lines("offers crossed with"));
    console.log(`# offers crossed: ${crossed.length > 0 ? crossed.join("; ") : "no (one offer was answered first)"}`);
  });

  it("exchanges signed keys and pins them on both sides", async () => {
    for (const [i, instance] of [a, b].entries()) {
      const other = ids[1 - i];
      const record = await until(`instance ${i} to pin the other's key`, async () => {
        const known = await command(instance.page, "db_get_known_key", { peerId: other.peerId });
        return known?.x25519Public === other.x25519 ? known : null;
      });
      assert.equal(record.peerId, other.peerId);
      assert.ok(seen[i].lines(`verified X25519 key from ${short(other.peerId)}`).length >= 1);
      assert.equal(seen[i].lines("KEY CHANGED").length, 0);
    }
  });

  it("warns about a changed key and keeps the pinned one", async () => {
    // What a relay that swapped keys would leave: A holds another key for B than B presents.
    const swapped = "ee".repeat(32);
    await command(a.page, "db_save_known_key", { peerId: ids[1].peerId, x25519Public: swapped });
    seen[0].reset();
    await a.page.reload();
    await a.page.getByTestId("main-layout").waitFor({ timeout: WAIT_MS });

    await until("the key warning on A", async () => seen[0].lines(`KEY CHANGED for ${short(ids[1].peerId)}`).length === 1);
    await until("A's channel to B again", async () => (await rtcCounts(a.page))?.openChannels === 1);
    await sleep(SETTLE_MS);
    const pinned = await command(a.page, "db_get_known_key", { peerId: ids[1].peerId });
    assert.equal(pinned.x25519Public, swapped, "the presented key is not pinned before the user accepts it");
    // B saw nothing change: A's key is the one it pinned.
    const onB = await command(b.page, "db_get_known_key", { peerId: ids[0].peerId });
    assert.equal(onB.x25519Public, ids[0].x25519);
    assert.equal((await rtcCounts(a.page)).openChannels, 1);
  });
});

describe("two devices of one identity", { skip }, () => {
  let cluster;
  let seen;
  let me;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    // The same user name and password give the same identity on both.
    const username = `ann-${randomBytes(4).toString("hex")}`;
    for (const instance of cluster.instances) {
      await instance.page.waitForURL("**/setup");
      await command(instance.page, "setup_identity", { username, password: PASSWORD, displayName: "Ann" });
      await instance.context.addInitScript(rtcProbe);
    }
    me = (await command(cluster.instances[0].page, "get_identity_info")).public_key;
    seen = cluster.instances.map(watch);
    await Promise.all(cluster.instances.map(openMain));
  });

  after(async () => {
    await cluster?.stop();
  });

  it("see each other in the map and hold one channel between them", async () => {
    for (const instance of cluster.instances) {
      await until(`an open channel on device ${instance.index}`, async () => (await rtcCounts(instance.page))?.openChannels >= 1);
    }
    await sleep(SETTLE_MS);
    for (const [i, instance] of cluster.instances.entries()) {
      const c = await rtcCounts(instance.page);
      assert.equal(c.openChannels, 1, `device ${i}: open data channels`);
      assert.equal(c.liveConnections, 1, `device ${i}: live peer connections`);
      assert.equal(seen[i].lines(`data channel open with ${short(me)}`).length, 1);
      assert.equal(seen[i].lines("data channel closed with").length, 0);
    }
  });
});

// Runs in the page of the side that yields (the lower peer id) before the
// interface loads. On a network map only the greater peer id dials at once;
// the lower one waits and dials only when no offer came meanwhile. This
// script keeps relayed signals from the interface until the page's first
// offer is under way and then hands them over, so the other side's offer
// lands in the middle of the page's own, as when both dial on the same map.
function crossingOffers() {
  const NativeSocket = window.WebSocket;
  const held = [];
  let holding = true;
  function release() {
    holding = false;
    for (const [socket, data] of held.splice(0)) socket.dispatchEvent(new MessageEvent("message", { data }));
  }
  function HoldingSocket(...args) {
    const socket = new NativeSocket(...args);
    // Registered before the interface's own handler, so it can stop a frame from reaching it.
    socket.addEventListener("message", (event) => {
      if (!holding) return;
      let frame = null;
      try {
        frame = JSON.parse(String(event.data));
      } catch {
        return;
      }
      if (frame?.type !== "signal") return;
      event.stopImmediatePropagation();
      held.push([socket, event.data]);
    });
    return socket;
  }
  HoldingSocket.prototype = NativeSocket.prototype;
  for (const name of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) HoldingSocket[name] = NativeSocket[name];
  window.WebSocket = HoldingSocket;

  const proto = window.RTCPeerConnection.prototype;
  const createOffer = proto.createOffer;
  proto.createOffer = function (...args) {
    const offer = createOffer.apply(this, args);
    if (holding) queueMicrotask(release);
    return offer;
  };
}

describe("two contacts whose offers cross", { skip }, () => {
  const ROUNDS = 5;
  // Below the 30-second ICE timer: a crossing that only recovers by timing out and dialling again fails.
  const OPEN_WAIT_MS = 20_000;
  let cluster;
  let pair;
  let ids;
  let seen;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    pair = cluster.instances;
    ids = [await makeIdentity(pair[0].page, "Ann"), await makeIdentity(pair[1].page, "Bo")];
    await command(pair[0].page, "db_add_contact", { peerId: ids[1].peerId, displayName: "Bo", status: "accepted", direction: "outgoing" });
    await command(pair[1].page, "db_add_contact", { peerId: ids[0].peerId, displayName: "Ann", status: "accepted", direction: "incoming" });
    const polite = ids[0].peerId < ids[1].peerId ? 0 : 1;
    for (const [side, instance] of pair.entries()) {
      await instance.context.addInitScript(rtcProbe);
      if (side === polite) await instance.context.addInitScript(crossingOffers);
    }
    seen = pair.map(watch);
  });

  after(async () => {
    await cluster?.stop();
  });

  it(`end with one open channel on each side, ${ROUNDS} crossings in a row`, async () => {
    const outcomes = [];
    for (let round = 1; round <= ROUNDS; round++) {
      // Each round starts from no session at all, so no connection or retry of the last one interferes.
      await Promise.all(pair.map((instance) => instance.page.goto("about:blank")));
      await until("the server to list nobody", async () => (await health(cluster.discovery.url)).peers === 0);
      for (const s of seen) s.reset();
      await Promise.all(pair.map(openMain));

      const opened = await Promise.all(
        pair.map((instance) =>
          until(
            `an open data channel on instance ${instance.index} in round ${round}`,
            async () => (await rtcCounts(instance.page))?.openChannels >= 1,
            OPEN_WAIT_MS,
          ).then(
            () => true,
            () => false,
          ),
        ),
      );
      if (opened.every(Boolean)) await sleep(SETTLE_MS);
      const counts = await Promise.all(pair.map((instance) => rtcCounts(instance.page)));
      const yielded = seen.map((s) => s.lines("offers crossed with").join("; "));
      const timeouts = seen.map((s) => s.lines("ICE timeout").length);
      outcomes.push({ round, opened, counts, yielded, timeouts });
      console.log(`# round ${round}: ${JSON.stringify({ opened, counts, yielded, timeouts })}`);
    }

    for (const { round, opened, counts, yielded, timeouts } of outcomes) {
      // Both sides saw the other's offer over their own: the round was a true crossing.
      assert.ok(yielded.every((line) => line.length > 0), `round ${round}: both saw crossing offers`);
      assert.ok(yielded.some((line) => line.includes("answering theirs")), `round ${round}: one side yielded`);
      assert.ok(yielded.some((line) => line.includes("keeping ours")), `round ${round}: one side kept its offer`);
      for (const [i, c] of counts.entries()) {
        assert.ok(opened[i], `round ${round}, instance ${i}: a data channel opened before the ICE timer`);
        assert.equal(c.openChannels, 1, `round ${round}, instance ${i}: open data channels`);
        assert.equal(c.liveConnections, 1, `round ${round}, instance ${i}: live peer connections`);
        assert.equal(c.connected, 1, `round ${round}, instance ${i}: connected peer connections`);
        assert.equal(timeouts[i], 0, `round ${round}, instance ${i}: ICE timeouts`);
      }
    }
  });
});

/** The local discovery server playing a hostile one, with a challenge as long as a key. */
async function startHostileDiscovery() {
  const port = await freePort();
  const child = spawn(process.execPath, [DISCOVERY_DIR, "--port", String(port), "--nonce-bytes", "32"], {
    cwd: REPO_ROOT,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the hostile server did not start")), WAIT_MS);
    lines.on("line", (line) => {
      const match = /\[discovery\] listening on (ws:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.once("exit", (code) => reject(new Error(`the hostile server exited (${code})`)));
  });
  const stop = async () => {
    if (child.exitCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    await exited;
  };
  return { url, stop };
}

describe("a server that asks for a 32-byte signature", { skip }, () => {
  let hostile;
  let cluster;
  let seen;

  before(async () => {
    hostile = await startHostileDiscovery();
    cluster = await startCluster({ instances: 1, discoveryUrl: hostile.url });
    const [instance] = cluster.instances;
    await makeIdentity(instance.page, "Ann");
    seen = watch(instance);
    await openMain(instance);
  });

  after(async () => {
    await cluster?.stop();
    await hostile?.stop();
  });

  it("gets no answer", async () => {
    await until("the refusal", async () => seen.lines("refusing to sign a 32-byte challenge").length === 1);
    const challenge = seen.received.find((f) => f.type === "challenge");
    assert.equal(challenge.nonce.length, 64);
    await sleep(SETTLE_MS);
    assert.deepEqual(seen.sent.filter((f) => f.type === "challenge-response"), []);
    assert.equal(seen.sent[0].type, "register");
    assert.equal((await health(hostile.url)).peers, 0);
  });
});
