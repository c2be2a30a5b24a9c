// A new device of an identity receiving the first device's history by
// change sets: 5,000 and then 50,000 messages (one in a hundred a 4,000-
// character sealed body) with contacts, groups (members, wrapped keys) and
// reactions, seeded through the first device's back end. For each size: the
// time from the second device's main window to the last row in its
// database, the "cr-sync-response" pages it received (count, largest text),
// and the peak JavaScript heap of both pages while it ran. With --limits,
// in the same run: the back ends' own export and apply of the same changes
// (every part of db_get_changes_since from the first device, applied with
// db_apply_changes into a third, fresh database, over the bridge with no
// channel and no page in between), and the raw throughput of a loopback
// data channel carrying as many characters in pages of the same size, and
// the two added (the channel first, then the back ends: the time a new
// device would take with no page work and no overlap). Also when the pages
// arrived at the new device, to tell the wait before the first page from the
// time spent while they came. Prints figures, asserts nothing about them.
//
//   node sync.bench.js [sizes...] [--settings] [--limits] [--runs=N] [--profile]
//
// Sizes default to 5000 50000. With --seed=DIR the first device's seeded
// database is kept in DIR (one per size) and reused by later runs. With --settings both windows show the
// settings pane instead of the idle screen's globe, which headless Chromium
// draws in software on the pages' own threads. With --profile: where the
// time went while the history came: a sampling profile of both pages
// (their busy time and the functions with the most self time), the CPU
// time of both back ends, the way to the first page, the waits between
// pages on both sides, and each page's bridge calls with their time in
// flight.
//
// The pages run in quietBrowser.js, a Chromium whose debugging pipe leaves
// the Network domain off: with it on, the browser copies every bridge-socket
// frame and request body into a protocol event for the driver, and a
// history is over a hundred megabytes of both (the first device's reads,
// the new device's applies), a cost of the observer that the program's own
// window never pays. --network-events runs the plain Chromium instead.

import { randomBytes } from "node:crypto";
import { cpSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

if (!process.argv.includes("--network-events")) {
  process.env.CORVALIN_E2E_BROWSER ??= fileURLToPath(new URL("./quietBrowser.js", import.meta.url));
}
const { bringBack, goOffline, unlock } = await import("../../tests/e2e/harness.js");
const { invoke, printMachine, skipReason, startCluster, until } = await import("./common.js");

/** CPU seconds so far of one process (a back end), from /proc. */
function cpuSecondsOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

/** Starts sampling the page's main thread; the answer stops it and gives the profile. */
async function profilePage(instance) {
  const cdp = await instance.context.newCDPSession(instance.page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  return async () => (await cdp.send("Profiler.stop")).profile;
}

/** Busy seconds of a profile and the functions with the most self time, with a few characters of the minified source at each. */
async function printProfile(label, profile, page, top = 14) {
  const self = new Map();
  const where = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1e6;
    if (!node) continue;
    const { functionName, url, lineNumber, columnNumber } = node.callFrame;
    const file = url ? url.replace(/^.*\//, "") : "";
    const key = `${functionName || "(anonymous)"} ${file}${file ? `:${lineNumber + 1}:${columnNumber + 1}` : ""}`;
    self.set(key, (self.get(key) ?? 0) + dt);
    if (url) where.set(key, { url, lineNumber, columnNumber });
  }
  const rows = [...self.entries()].filter(([key]) => !key.startsWith("(idle)")).sort((x, y) => y[1] - x[1]);
  const busy = rows.reduce((sum, [, t]) => sum + t, 0);
  const span = (profile.endTime - profile.startTime) / 1e6;
  console.log(`  profile of ${label}: ${busy.toFixed(1)} s busy of ${span.toFixed(1)} s sampled; most self time:`);
  const sources = new Map();
  for (const [key, t] of rows.slice(0, top)) {
    const at = where.get(key);
    let context = "";
    if (at) {
      if (!sources.has(at.url)) sources.set(at.url, await page.evaluate((u) => fetch(u).then((r) => r.text()).catch(() => ""), at.url));
      const line = sources.get(at.url).split("\n")[at.lineNumber] ?? "";
      context = `  «${line.slice(at.columnNumber, at.columnNumber + 70)}»`;
    }
    console.log(`    ${t.toFixed(2)} s  ${key}${context}`);
  }
}

const args = process.argv.slice(2);
const SETTINGS = args.includes("--settings");
const LIMITS = args.includes("--limits");
const RUNS = Number(args.find((a) => a.startsWith("--runs="))?.slice(7) ?? 1);
// --seed=DIR keeps the first device's seeded database per size in DIR and
// starts from it in later runs: seeding 50,000 messages takes many minutes.
const SEED_DIR = args.find((a) => a.startsWith("--seed="))?.slice(7);
const PROFILE = args.includes("--profile");
const SIZES = args.filter((a) => /^\d+$/.test(a)).map(Number);
if (SIZES.length === 0) SIZES.push(5_000, 50_000);
const PASSWORD = "correct horse";
const CAROL = "c".repeat(64);
const SYNC_WAIT_MS = 1_800_000;
const idOf = (i) => `01JSYNCBENCH${String(i).padStart(14, "0")}`;

// Runs in the page before the interface loads: counts the sync pages the
// page's data channels deliver, and samples the heap.
function probe(profile) {
  window.__pages = { count: 0, largest: 0, first: 0, last: 0 };
  // When the way to the first page went: the connection made, its channel open, the request sent or received.
  window.__steps = {};
  window.__sends = [];
  window.__arrivals = [];
  const step = (name) => {
    if (!window.__steps[name]) window.__steps[name] = Date.now();
  };
  window.__peakHeap = 0;
  const Native = window.RTCPeerConnection;
  function Probed(...args) {
    const pc = new Native(...args);
    step("connection");
    const watch = (channel) => {
      channel.addEventListener("open", () => step("open"));
      if (channel.readyState === "open") step("open");
      const send = channel.send.bind(channel);
      channel.send = (data) => {
        if (typeof data === "string" && data.includes('"type":"cr-sync-request"')) step("request sent");
        if (profile && typeof data === "string" && data.startsWith('{"v":1,"type":"cr-sync-response"')) window.__sends.push(Date.now());
        return send(data);
      };
      channel.addEventListener("message", (event) => {
        if (typeof event.data === "string" && event.data.includes('"type":"cr-sync-request"')) step("request received");
        if (typeof event.data === "string" && event.data.includes('"type":"cr-sync-response"')) {
          window.__pages.count += 1;
          if (profile) window.__arrivals.push(Date.now());
          const now = Date.now();
          if (window.__pages.first === 0) window.__pages.first = now;
          window.__pages.last = now;
          window.__pages.largest = Math.max(window.__pages.largest, event.data.length);
        }
      });
    };
    pc.addEventListener("datachannel", (event) => watch(event.channel));
    const create = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (...a) => {
      const channel = create(...a);
      watch(channel);
      return channel;
    };
    return pc;
  }
  Probed.prototype = Native.prototype;
  window.RTCPeerConnection = Probed;
  setInterval(() => {
    const used = performance.memory?.usedJSHeapSize ?? 0;
    if (used > window.__peakHeap) window.__peakHeap = used;
  }, 100);
  // With --profile, the page's bridge calls by name: when each was asked and answered.
  window.__calls = [];
  if (!profile) return;
  const NativeSocket = window.WebSocket;
  const asked = new Map();
  window.WebSocket = function (...a) {
    const socket = new NativeSocket(...a);
    const send = socket.send.bind(socket);
    socket.send = (data) => {
      if (typeof data === "string" && data.length < 64 * 1024 * 1024) {
        const head = data.slice(0, 200);
        const id = /"id":(\d+)/.exec(head)?.[1];
        const name = /"name":"([^"]+)"/.exec(head)?.[1];
        if (id && name) asked.set(id, { name, at: performance.now() });
      }
      return send(data);
    };
    socket.addEventListener("message", (event) => {
      if (typeof event.data !== "string") return;
      if (event.data.includes('"type":"network-map"')) {
        step("map");
        // The map that lists the own id twice: the other device is there to dial.
        const own = /"peerId":"([0-9a-f]{64})"/.exec(event.data)?.[1];
        if (own && event.data.split(own).length > 2) step("map with both");
      }
      const id = /^\{"id":(\d+)/.exec(event.data)?.[1];
      const call = id && asked.get(id);
      if (call) {
        asked.delete(id);
        window.__calls.push([call.name, call.at, performance.now()]);
      }
    });
    return socket;
  };
  window.WebSocket.prototype = NativeSocket.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  const nativeFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const url = typeof input === "string" ? input : input.url;
    const name = url.includes("/invoke/") ? decodeURIComponent(url.slice(url.indexOf("/invoke/") + 8)) : null;
    const at = performance.now();
    const answer = await nativeFetch(input, init);
    if (name) {
      const copy = answer.clone();
      void copy.text().then(() => window.__calls.push([`${name} (POST)`, at, performance.now()]));
    }
    return answer;
  };
}

async function seed(page, ownId, count) {
  const start = Date.now() - count * 1000;
  for (let from = 0; from < count; from += 1_000) {
    const batch = [];
    for (let i = from; i < Math.min(count, from + 1_000); i++) {
      const long = i % 100 === 7;
      const fromCarol = i % 2 === 0;
      batch.push({
        id: idOf(i),
        senderPeerId: fromCarol ? CAROL : ownId,
        senderName: fromCarol ? "Carol" : "Ann",
        recipientPeerId: fromCarol ? ownId : CAROL,
        body: long ? randomBytes(12 + 4_000 + 16).toString("hex") : `message ${i} of the history`,
        timestamp: start + i * 1000,
        encrypted: long,
        messageType: "text",
      });
    }
    await page.evaluate(async (list) => {
      for (const message of list) {
        const answer = await (
          await fetch("/invoke/db_add_message", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ message }) })
        ).json();
        if (!answer.ok) throw new Error(answer.error);
      }
    }, batch);
  }
}

// The rows besides messages that a user's devices share: per 50,000
// messages 200 contacts, 20 groups of five with a wrapped key each, and
// 5,000 reactions on the first messages.
async function seedOthers(page, ownId, size) {
  const scale = Math.max(1, Math.round(size / 50_000));
  const counts = { contacts: 200 * scale, groups: 20 * scale, reactions: Math.min(size, 5_000 * scale) };
  await page.evaluate(
    async ({ ownId, contacts, groups, reactions }) => {
      const call = async (name, body) => {
        const answer = await (
          await fetch(`/invoke/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: body === undefined ? "" : JSON.stringify(body) })
        ).json();
        if (!answer.ok) throw new Error(answer.error);
        return answer.value;
      };
      const peer = (i) => i.toString(16).padStart(64, "d");
      for (let i = 0; i < contacts; i++) await call("db_add_contact", { peerId: peer(i), displayName: `Contact ${i}`, status: "accepted", direction: "outgoing" });
      for (let g = 0; g < groups; g++) {
        const id = `01JSYNCBENCHGROUP${String(g).padStart(9, "0")}`;
        await call("db_create_group", { id, name: `Group ${g}`, members: [ownId, peer(g), peer(g + 1), peer(g + 2), peer(g + 3)], creatorPeerId: ownId });
        const key = await call("generate_group_key");
        await call("db_save_group_key", { groupId: id, symmetricKey: await call("encrypt_at_rest", { plaintextHex: key }) });
      }
      for (let r = 0; r < reactions; r++) {
        const messageId = `01JSYNCBENCH${String(r).padStart(14, "0")}`;
        await call("db_add_reaction", { messageId, emoji: ["👍", "🎉", "❤️"][r % 3], peerId: peer(r % contacts) });
      }
    },
    { ownId, ...counts },
  );
  return counts;
}

async function openMain(instance) {
  await instance.page.goto(`${instance.origin}/`);
  await instance.page.getByTestId("main-layout").waitFor({ timeout: 60_000 });
  if (SETTINGS) await instance.page.locator('[aria-label="Settings"]').click();
}

async function run(size) {
  const kept = SEED_DIR ? join(SEED_DIR, `size-${size}`) : null;
  const keptMeta = kept && existsSync(join(kept, "seed.json")) ? JSON.parse(readFileSync(join(kept, "seed.json"), "utf8")) : null;
  const prepareDataDir = keptMeta ? (dir, index) => index === 0 && cpSync(join(kept, "data"), dir, { recursive: true }) : undefined;
  const cluster = await startCluster({ instances: LIMITS ? 3 : 2, discovery: true, prepareDataDir });
  try {
    const [a1, a2, fresh] = cluster.instances;
    for (const instance of cluster.instances) await instance.context.addInitScript(probe, PROFILE);
    let username;
    if (keptMeta) {
      username = keptMeta.username;
      await unlock(a1.page, { password: PASSWORD, timeout: 120_000 });
      console.log(`seed of ${size} messages taken from ${kept}`);
    } else {
      username = `ann-${randomBytes(4).toString("hex")}`;
      await a1.page.waitForURL("**/setup");
      await invoke(a1.page, "setup_identity", { username, password: PASSWORD, displayName: "Ann" });
      const ownId = (await invoke(a1.page, "get_identity_info")).public_key;
      const seeding = Date.now();
      // The other rows first: the messages then hold the newest versions, so the last message is the last row to arrive.
      const others = await seedOthers(a1.page, ownId, size);
      await seed(a1.page, ownId, size);
      console.log(
        `seeded ${size} messages, ${others.contacts} contacts, ${others.groups} groups with keys, ${others.reactions} reactions in ${((Date.now() - seeding) / 1000).toFixed(1)} s`,
      );
      if (kept) {
        // Copied with the back end stopped, so the database files are whole.
        await goOffline(a1);
        cpSync(a1.dataDir, join(kept, "data"), { recursive: true });
        writeFileSync(join(kept, "seed.json"), JSON.stringify({ username, size }));
        await bringBack(a1, { password: PASSWORD, timeout: 120_000 });
      }
    }
    await openMain(a1);

    await a2.page.waitForURL("**/setup");
    await invoke(a2.page, "setup_identity", { username, password: PASSWORD, displayName: "Ann" });
    const started = Date.now();
    const cpuBefore = PROFILE ? [a1, a2].map((i) => cpuSecondsOf(i.process.pid)) : null;
    await openMain(a2);
    const stopProfiles = PROFILE ? await Promise.all([a1, a2].map(profilePage)) : null;
    // The newest row arrives last (pages apply in version order, and the ids
    // rise with the versions); asking for what follows the one before it is a
    // small answer, where reading the whole table each second would load both
    // the back end and the page being measured.
    const lastBut = idOf(size - 2);
    await until(
      `${size} messages on the new device`,
      async () => (await invoke(a2.page, "db_get_messages_since", { lastId: lastBut })).length >= 1,
      SYNC_WAIT_MS,
      100,
    );
    const finished = Date.now();
    const cpuAfter = PROFILE ? [a1, a2].map((i) => cpuSecondsOf(i.process.pid)) : null;
    const profiles = stopProfiles ? await Promise.all(stopProfiles.map((stop) => stop())) : null;
    const seconds = (finished - started) / 1000;
    const held = (await invoke(a2.page, "db_get_all_messages")).length;
    if (held !== size) console.log(`  the new device holds ${held} of ${size} at the newest one's arrival`);
    const pages = await a2.page.evaluate(() => window.__pages);
    const heaps = await Promise.all([a1, a2].map((i) => i.page.evaluate(() => window.__peakHeap)));
    const mb = (bytes) => `${(bytes / 1_048_576).toFixed(1)} MiB`;
    console.log(
      `${size} messages: ${seconds.toFixed(1)} s to the last row (${(size / seconds).toFixed(0)} messages/s); ` +
        `${pages.count} pages, largest ${pages.largest} characters; peak heap ${mb(heaps[0])} on the first device, ${mb(heaps[1])} on the new one`,
    );
    // Where the time went, as the new device's channel saw it: before the
    // first page (start-up, the channel, the request), while pages arrived,
    // and after the last one arrived until its rows were stored and seen.
    if (pages.count > 0) {
      const s = (ms) => `${(ms / 1000).toFixed(1)} s`;
      console.log(
        `  first page after ${s(pages.first - started)}, pages arriving for ${s(pages.last - pages.first)}, last row ${s(finished - pages.last)} after the last page (within the 0.1 s poll)`,
      );
    }
    if (PROFILE) {
      const steps = await Promise.all([a1, a2].map((i) => i.page.evaluate(() => window.__steps)));
      const at = (t) => (t ? `${((t - started) / 1000).toFixed(2)} s` : "never");
      console.log(
        `  on the way to the first page: the new device's first map at ${at(steps[1].map)}, the first listing both devices at ${at(steps[1]["map with both"])}, its connection at ${at(steps[1].connection)}, its channel open at ${at(steps[1].open)}, ` +
          `its request sent at ${at(steps[1]["request sent"])}; the first device's request received at ${at(steps[0]["request received"])}`,
      );
    }
    if (PROFILE) {
      // Waits between pages longer than 50 ms: where the pages did not come back to back.
      const gaps = (times) => {
        const long = [];
        for (let i = 1; i < times.length; i++) if (times[i] - times[i - 1] > 50) long.push(times[i] - times[i - 1]);
        return `${long.length} waits over 50 ms, ${(long.reduce((a, b) => a + b, 0) / 1000).toFixed(2)} s in all (${long.slice(0, 12).join(", ")}${long.length > 12 ? ", ..." : ""} ms)`;
      };
      const sends = await a1.page.evaluate(() => window.__sends);
      const arrivals = await a2.page.evaluate(() => window.__arrivals);
      console.log(`  pages sent over ${((sends.at(-1) - sends[0]) / 1000).toFixed(2)} s: ${gaps(sends)}`);
      console.log(`  pages arrived over ${((arrivals.at(-1) - arrivals[0]) / 1000).toFixed(2)} s: ${gaps(arrivals)}`);
      for (const [label, instance] of [["first device", a1], ["new device", a2]]) {
        const calls = await instance.page.evaluate(() => window.__calls);
        const byName = new Map();
        for (const [name, at, done] of calls) {
          const entry = byName.get(name) ?? { n: 0, ms: 0, max: 0 };
          entry.n += 1;
          entry.ms += done - at;
          entry.max = Math.max(entry.max, done - at);
          byName.set(name, entry);
        }
        const top = [...byName.entries()].sort((x, y) => y[1].ms - x[1].ms).slice(0, 8);
        console.log(`  bridge calls of the ${label}, time in flight: ${top.map(([name, e]) => `${name} ${e.n}x ${(e.ms / 1000).toFixed(2)} s (max ${e.max.toFixed(0)} ms)`).join("; ")}`);
      }
    }
    if (profiles) {
      console.log(
        `  back-end CPU while it ran: ${(cpuAfter[0] - cpuBefore[0]).toFixed(1)} s on the first device, ${(cpuAfter[1] - cpuBefore[1]).toFixed(1)} s on the new one`,
      );
      await printProfile("the first device's page", profiles[0], a1.page);
      await printProfile("the new device's page", profiles[1], a2.page);
    }
    const figures = { sync: seconds };
    if (LIMITS) {
      const native = await exportAndApply(a1, fresh);
      console.log(
        `  limit, the back ends alone: ${native.changes} changes (${(native.characters / 1_048_576).toFixed(1)} M characters) exported and applied into a fresh database in ${native.seconds.toFixed(1)} s ` +
          `(export ${native.exportSeconds.toFixed(1)} s, apply ${native.applySeconds.toFixed(1)} s); the sync took ${(seconds / native.seconds).toFixed(2)} x that`,
      );
      const channel = await channelThroughput(fresh.page, native.characters, pages.largest || 200_000);
      console.log(
        `  limit, a loopback data channel: ${(native.characters / 1_048_576).toFixed(1)} M characters in ${channel.toFixed(1)} s ` +
          `(${(native.characters / 1_048_576 / channel).toFixed(1)} M/s); the sync took ${(seconds / channel).toFixed(2)} x that`,
      );
      figures.native = native.seconds;
      figures.channel = channel;
      // The goal's limit: the channel carrying the bytes plus the back ends storing them, one after the other.
      figures.limit = channel + native.seconds;
      console.log(`  limit, the channel plus the back ends: ${figures.limit.toFixed(1)} s; the sync took ${(seconds / figures.limit).toFixed(2)} x that`);
    }
    return figures;
  } finally {
    await cluster.stop();
  }
}

/** One command straight to an instance's bridge from node, with its page's session cookie: no page in between. */
async function bridge(instance, name, body) {
  const response = await instance.context.request.post(`${instance.origin}/invoke/${encodeURIComponent(name)}`, {
    headers: { Origin: instance.origin, "Content-Type": "application/json" },
    data: body === undefined ? "" : JSON.stringify(body),
    timeout: 600_000,
  });
  const answer = await response.json();
  if (!answer.ok) throw new Error(answer.error);
  return answer.value;
}

/** Every change of `from`, part by part as the sync reads them, applied into `to`'s fresh database. */
async function exportAndApply(from, to) {
  const site = await bridge(to, "db_get_site_id");
  let since = 0;
  let changes = 0;
  let characters = 0;
  let exportMs = 0;
  let applyMs = 0;
  const started = Date.now();
  for (;;) {
    const t0 = Date.now();
    const part = await bridge(from, "db_get_changes_since", { peerSiteId: site, sinceVersion: since, limit: 10_000 });
    exportMs += Date.now() - t0;
    if (part.length === 0) break;
    changes += part.length;
    characters += JSON.stringify(part).length;
    const t1 = Date.now();
    await bridge(to, "db_apply_changes", { changes: part });
    applyMs += Date.now() - t1;
    since = part[part.length - 1].dbVersion;
    if (part.length < 10_000) break;
  }
  return { changes, characters, seconds: (Date.now() - started) / 1000, exportSeconds: exportMs / 1000, applySeconds: applyMs / 1000 };
}

/** Seconds for a loopback data channel in one page to carry `total` characters in texts of `page` characters, paced as the sync paces. */
async function channelThroughput(page, total, pageSize) {
  return page.evaluate(
    async ({ total, pageSize }) => {
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
      b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
      const channel = a.createDataChannel("bench", { ordered: true });
      const received = new Promise((resolve) => {
        b.ondatachannel = (event) => {
          let got = 0;
          event.channel.onmessage = (m) => {
            got += m.data.length;
            if (got >= total) resolve(performance.now());
          };
        };
      });
      await a.setLocalDescription(await a.createOffer());
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription(await b.createAnswer());
      await a.setRemoteDescription(b.localDescription);
      await new Promise((resolve) => (channel.onopen = resolve));
      const size = Math.min(pageSize, (a.sctp?.maxMessageSize ?? 262_144) - 16);
      const text = "x".repeat(size);
      const started = performance.now();
      for (let sent = 0; sent < total; sent += size) {
        while (channel.bufferedAmount > 1_048_576) await new Promise((r) => setTimeout(r, 20));
        channel.send(sent + size <= total ? text : text.slice(0, total - sent));
      }
      const done = await received;
      a.close();
      b.close();
      return (done - started) / 1000;
    },
    { total, pageSize },
  );
}

function summary(label, values) {
  const sorted = [...values].sort((x, y) => x - y);
  return `${label} min ${sorted[0].toFixed(1)} s, median ${sorted[Math.floor((sorted.length - 1) / 2)].toFixed(1)} s`;
}

const skip = skipReason();
if (skip) {
  console.log(`# skipping the sync benchmark: ${skip}`);
} else {
  printMachine(`sync: a new device receiving the history${SETTINGS ? " (both windows on the settings pane)" : ""}${LIMITS ? ", with the limits" : ""}`);
  console.log(`# browser: ${process.env.CORVALIN_E2E_BROWSER ?? "the harness's Chromium, Network domain on"}`);
  for (const size of SIZES) {
    const runs = [];
    for (let r = 0; r < RUNS; r++) runs.push(await run(size));
    if (RUNS > 1) {
      const parts = [summary("sync", runs.map((f) => f.sync))];
      if (LIMITS) {
        parts.push(
          summary("back ends", runs.map((f) => f.native)),
          summary("channel", runs.map((f) => f.channel)),
          summary("channel plus back ends", runs.map((f) => f.limit)),
        );
        const ratios = (key) => runs.map((f) => f.sync / f[key]).sort((x, y) => x - y);
        parts.push(`ratio to the back ends min ${ratios("native")[0].toFixed(2)}, median ${ratios("native")[Math.floor((RUNS - 1) / 2)].toFixed(2)}`);
        parts.push(`ratio to the channel min ${ratios("channel")[0].toFixed(2)}, median ${ratios("channel")[Math.floor((RUNS - 1) / 2)].toFixed(2)}`);
        parts.push(`ratio to the channel plus back ends min ${ratios("limit")[0].toFixed(2)}, median ${ratios("limit")[Math.floor((RUNS - 1) / 2)].toFixed(2)}`);
      }
      console.log(`${size} messages over ${RUNS} runs: ${parts.join("; ")}`);
    }
  }
}
