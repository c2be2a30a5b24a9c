// Group conversations, measured against a direct conversation in the same run
// (same machine, same moment), which is the limit a group should stay near:
//
//   (a) opening: one instance holding a group of N messages, each encrypted
//       under the group key with the back end's own encrypt_group_message and
//       stored with db_add_message, and a direct conversation of N plain
//       messages (as conversation.bench.js seeds it); a reload loads them as
//       at every start. From the click on the sidebar row to the frame after
//       the newest row is laid out inside the visible list: the first open
//       (every body decrypted, none cached yet) and re-opens from a small
//       conversation of the same kind;
//   (b) sending: as many users on the set-up screen as the largest group
//       of --members=N,M (3 and 8 by default), A a contact of each of the
//       others, who are no contacts of each other; for each size a group of
//       A and the first others, made from the new-group form and open at all
//       of its members. From the Enter keydown in A's composer to the commit
//       that stored the row in the slowest member's database, read from each
//       member's write-ahead log (walCommits.js, as messaging.bench.js does:
//       while a message is on its way nothing polls any page or back end),
//       with the fastest member, A's Enter to its first and last channel
//       send, and the decryptions each receiver's page asked for per
//       message; then, as the limit, the same for a direct message from A to
//       B. --runs=N rounds (3) alternate the groups and the direct
//       conversation, so each group figure has its limit from the same minutes.
//       Each user runs in a Chromium of their own, as each member runs the
//       program on a machine of their own (--browser=shared puts every page
//       in one Chromium, whose one network thread then carries all the
//       channels of the fan-out and of every receiver);
//   (c) the message-level sync: two instances holding the same history of
//       --history=N messages between them (5,000 and 50,000 run in turn when
//       not given), each seeded through the back end; a reload, and the bytes
//       of every sync message each page sends on its data channel until both
//       are quiet, against the bytes the list of every id held would take.
//
// Options: --messages=N (5000), --reopens=N (5), --latency=N (50), --runs=N (3), --members=N,M (3,8),
// --history=N, --only=open|send|sync, --browser=each|shared (each), --network-events.
//
// The pages run in quietBrowser.js, a Chromium whose debugging pipe leaves
// the Network domain off: with it on, every bridge-socket frame of every
// member (a handful per message at each) is copied into a protocol event
// for the driver, which reads them all, one after the other, while it also
// reads the members' logs; a cost of the observer that grows with the group
// and that the program's own window never pays. --network-events runs the
// plain Chromium instead, for comparison.

import { fileURLToPath } from "node:url";

if (!process.argv.includes("--network-events")) {
  process.env.CORVALIN_E2E_BROWSER ??= fileURLToPath(new URL("./quietBrowser.js", import.meta.url));
}
const {
  WAIT,
  becomeContacts,
  createGroupFromForm,
  installClock,
  invoke,
  ms,
  printMachine,
  printStats,
  setUp,
  setUpUsers,
  skipReason,
  stampSends,
  startCluster,
  stats,
  timeOpen,
  until,
  intArg,
} = await import("./common.js");
const { watchCommits } = await import("./walCommits.js");

const arg = (name, fallback) => intArg(name, fallback, 50_000);
const COUNT = arg("messages", 5000);
const REOPENS = arg("reopens", 5);
const LATENCY_COUNT = arg("latency", 50);
const RUNS = arg("runs", 3);
const ONLY = process.argv.find((a) => a.startsWith("--only="))?.slice(7) ?? null;
// Group sizes measured in one run, each against the same direct message.
const SIZES = (process.argv.find((a) => a.startsWith("--members="))?.slice(10) ?? "3,8").split(",").map((n) => {
  const size = Number(n);
  if (!Number.isInteger(size) || size < 2 || size > 12) throw new Error("--members takes group sizes from 2 to 12, separated by commas");
  return size;
});
const BROWSER = process.argv.find((a) => a.startsWith("--browser="))?.slice(10) ?? "each";
if (BROWSER !== "each" && BROWSER !== "shared") throw new Error("--browser takes each or shared");
const HISTORY = process.argv.some((a) => a.startsWith("--history=")) ? [arg("history", 5000)] : [5_000, 50_000];
const WARM_UP = 5;

// Group ids are ULIDs (Crockford's base 32: no I, L, O or U).
const BIG_GROUP = "01JBENCHGRPB00000000000000";
const SMALL_GROUP = "01JBENCHGRPS00000000000000";
const MEMBER_B = "b".repeat(64);
const MEMBER_C = "c".repeat(64);
const BIG_PEER = "d".repeat(64);
const SMALL_PEER = "e".repeat(64);

const skip = skipReason();
if (skip) {
  console.log(`# skipping: ${skip}`);
  process.exit(0);
}

const WORDS = "the a message about lunch tomorrow meeting code review ship it sounds good thanks see you later maybe call me when free".split(" ");

/** Deterministic bodies of one to a few lines, as in conversation.bench.js. */
function body(i) {
  let state = (i * 2654435761) >>> 0;
  const next = () => (state = (state * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const words = 2 + Math.floor(next() ** 2 * 60);
  const out = [`#${i}`];
  for (let w = 0; w < words; w++) out.push(WORDS[Math.floor(next() * WORDS.length)]);
  if (next() < 0.1) out.splice(Math.floor(out.length / 2), 0, "\n");
  return out.join(" ");
}

/** Stores the messages a few at a time, each body first encrypted under `keyHex` when one is given. */
function store(page, messages, keyHex) {
  return page.evaluate(
    async ([list, key]) => {
      const call = async (name, args) => {
        const answer = await (await fetch(`/invoke/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) })).json();
        if (!answer.ok) throw new Error(answer.error);
        return answer.value;
      };
      const lanes = 4;
      await Promise.all(
        Array.from({ length: lanes }, async (_, lane) => {
          for (let i = lane; i < list.length; i += lanes) {
            const message = list[i];
            if (key) message.body = await call("encrypt_group_message", { keyHex: key, plaintext: message.body });
            await call("db_add_message", { message });
          }
        }),
      );
    },
    [messages, keyHex ?? null],
  );
}

async function seedGroup(page, ownId, groupId, name, count, prefix) {
  const members = [ownId, MEMBER_B, MEMBER_C];
  await invoke(page, "db_create_group", { id: groupId, name, members, creatorPeerId: ownId });
  const key = await invoke(page, "generate_group_key");
  await invoke(page, "db_save_group_key", { groupId, symmetricKey: await invoke(page, "encrypt_at_rest", { plaintextHex: key }) });
  const start = Date.now() - count * 60_000;
  const messages = Array.from({ length: count }, (_, i) => {
    const sender = members[i % 3];
    return {
      id: `01JBENCH${prefix}${String(i).padStart(17, "0")}`,
      senderPeerId: sender,
      senderName: sender === ownId ? "alice" : sender === MEMBER_B ? "bob" : "carol",
      recipientPeerId: groupId,
      body: body(i),
      timestamp: start + i * 60_000,
      encrypted: true,
      messageType: "text",
    };
  });
  await store(page, messages, key);
  return messages;
}

async function seedDirect(page, ownId, peerId, name, count, prefix) {
  const start = Date.now() - count * 60_000;
  const messages = Array.from({ length: count }, (_, i) => {
    const fromPeer = i % 3 !== 0;
    return {
      id: `01JBENCH${prefix}${String(i).padStart(17, "0")}`,
      senderPeerId: fromPeer ? peerId : ownId,
      senderName: fromPeer ? name : "alice",
      recipientPeerId: fromPeer ? ownId : peerId,
      body: body(i),
      timestamp: start + i * 60_000,
      encrypted: false,
      messageType: "text",
    };
  });
  await store(page, messages, null);
  return messages;
}

function ratio(label, measured, limit) {
  const m = stats(measured);
  const l = stats(limit);
  console.log(`${label}: min ${ms(m.min)} vs ${ms(l.min)} (${(m.min / l.min).toFixed(2)}x), median ${ms(m.median)} vs ${ms(l.median)} (${(m.median / l.median).toFixed(2)}x)`);
}

async function benchOpen() {
  printMachine(`group open: ${COUNT} encrypted group messages against ${COUNT} direct ones, ${REOPENS} re-opens`);
  const cluster = await startCluster({ instances: 1, viewport: { width: 1024, height: 768 } });
  try {
    const [instance] = cluster.instances;
    const { page } = instance;
    await setUp(page, "alice");
    const ownId = (await invoke(page, "get_identity_info")).public_key;

    const seeded = Date.now();
    const big = await seedGroup(page, ownId, BIG_GROUP, "biggroup", COUNT, "G");
    await seedGroup(page, ownId, SMALL_GROUP, "smallgroup", 20, "H");
    const direct = await seedDirect(page, ownId, BIG_PEER, "bigchat", COUNT, "D");
    await seedDirect(page, ownId, SMALL_PEER, "smallchat", 20, "E");
    console.log(`# seeded ${COUNT} + 20 group and ${COUNT} + 20 direct messages in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
    await page.reload();
    const groupRow = (name) => page.getByTestId("group-row").filter({ hasText: name });
    const recentRow = (name) => page.getByTestId("recent-row").filter({ hasText: name });
    for (const row of [groupRow("biggroup"), groupRow("smallgroup"), recentRow("bigchat"), recentRow("smallchat")]) await row.waitFor(WAIT);

    const first = await timeOpen(page, groupRow("biggroup"), big.at(-1).id);
    console.log(`first open of the group (${COUNT} bodies to decrypt): painted ${ms(first.painted)} after the click; ${first.rows} rows built`);
    const groupReopens = [];
    for (let i = 0; i < REOPENS; i++) {
      await groupRow("smallgroup").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="group-name"]')?.textContent === "smallgroup", null, WAIT);
      groupReopens.push((await timeOpen(page, groupRow("biggroup"), big.at(-1).id)).painted);
    }

    const firstDirect = await timeOpen(page, recentRow("bigchat"), direct.at(-1).id);
    console.log(`first open of the direct conversation (plain text): painted ${ms(firstDirect.painted)} after the click; ${firstDirect.rows} rows built`);
    const directReopens = [];
    for (let i = 0; i < REOPENS; i++) {
      await recentRow("smallchat").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="peer-name"]')?.textContent === "smallchat", null, WAIT);
      directReopens.push((await timeOpen(page, recentRow("bigchat"), direct.at(-1).id)).painted);
    }
    printStats(`re-open of the group, click to painted`, groupReopens);
    printStats(`re-open of the direct conversation, click to painted (limit)`, directReopens);
    ratio(`group against direct, re-open`, groupReopens, directReopens);
    console.log(`first open: group ${ms(first.painted)} vs direct ${ms(firstDirect.painted)} (${(first.painted / firstDirect.painted).toFixed(2)}x)`);
    if (instance.pageErrors.length > 0) console.log(`# uncaught page errors: ${instance.pageErrors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }
}

/**
 * Keeps every chat frame A's page hands to a data channel, with the time of
 * its first and last hand-over (a group post goes to each member's channel
 * in turn); the frames are read only after the message is on its way.
 */
function probeChatFrames(page) {
  return page.evaluate(() => {
    window.__chatFrames ??= [];
    if (window.__chatProbe) return;
    window.__chatProbe = true;
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      if (typeof data === "string" && data.startsWith('{"type":"chat"')) {
        const t = window.__now();
        const frames = window.__chatFrames;
        const last = frames[frames.length - 1];
        if (last !== undefined && last.data === data) {
          last.last = t;
          last.channels += 1;
        } else {
          frames.push({ first: t, last: t, channels: 1, data });
        }
      }
      return send.call(this, data);
    };
  });
}

const sleep = (msToWait) => new Promise((resolve) => setTimeout(resolve, msToWait));
// As in messaging.bench.js: a person's last key comes well before the Enter,
// and nothing asks either side anything while a message is on its way.
const TYPED_SETTLE_MS = 50;
const LOOK_AFTER_MS = 30;

/**
 * Sends `count` messages (after the warm-up) from A's composer; per message,
 * from the Enter to the commit that stored the row in the slowest
 * receiver's database, read from each receiver's write-ahead log (nothing
 * polls a receiver's page or back end meanwhile); with A's own part: the
 * Enter to the first and to the last channel that took the frame.
 */
async function timeSends(a, receivers, label, count) {
  const composer = a.getByLabel(label, { exact: true });
  const base = await a.evaluate(() => window.__sent.length);
  let framesRead = await a.evaluate(() => window.__chatFrames.length);
  const seenIds = new Set();
  const logs = receivers.map((user) => watchCommits(user.instance.dataDir));
  const out = { slowest: [], fastest: [], firstHandOver: [], lastHandOver: [], stages: { toQueued: [], queuedToHandler: [], handlerToAsk: [], askToCommit: [] } };
  try {
    for (let i = 0; i < WARM_UP + count; i++) {
      await composer.fill(`latency ${i} ${"x".repeat(i % 40)}`);
      await sleep(TYPED_SETTLE_MS);
      const from = logs.map((log) => log.commits);
      await composer.press("Enter");
      await sleep(LOOK_AFTER_MS);
      const frame = await until(
        `message ${i} on A's channels`,
        async () => {
          const frames = await a.evaluate((from) => window.__chatFrames.slice(from), framesRead);
          for (const [k, f] of frames.entries()) {
            const id = JSON.parse(f.data).message.id;
            if (seenIds.has(id)) continue;
            seenIds.add(id);
            framesRead += k + 1;
            return { ...f, id };
          }
          return null;
        },
        WAIT.timeout,
        5,
      );
      const committed = await Promise.all(
        logs.map((log, r) => until(`message ${i} in receiver ${r + 1}'s log`, async () => log.commitTime(frame.id, from[r]), WAIT.timeout, 1)),
      );
      if (i < WARM_UP) continue;
      const sent = await a.evaluate((n) => window.__sent[n], base + i);
      out.slowest.push(Math.max(...committed) - sent);
      out.fastest.push(Math.min(...committed) - sent);
      out.firstHandOver.push(frame.first - sent);
      out.lastHandOver.push(frame.last - sent);
      // Where the slowest receiver's time went, from A's first channel send.
      const slowest = committed.indexOf(Math.max(...committed));
      const at = await receiptAt(receivers[slowest].page, frame.id);
      if (at) {
        out.stages.toQueued.push(at.queued - frame.first);
        out.stages.queuedToHandler.push(at.began - at.queued);
        out.stages.handlerToAsk.push(at.asked - at.began);
        out.stages.askToCommit.push(committed[slowest] - at.asked);
      }
    }
  } finally {
    for (const log of logs) log.stop();
  }
  return out;
}

// ---- the empty hops of a fan-out ----------------------------------------------

/**
 * Data channels of their own from A's page to each receiver's page (the
 * instances' own windows, under the same load), signalled through node.
 * Each receiver's page answers a frame by storing it as a message row with
 * `db_add_message` over a bridge socket of its own (a conversation nobody
 * holds: the interface never sees it), the one command a post's arrival
 * waits for. Leaves `window.__fan` in every page.
 */
const FAN_OUT_GROUP = "01JBENCHFAN000000000000000";
let fanOutSeq = 0;

async function openFanOut(a, receivers) {
  // Page functions cannot share helpers (the policy allows no eval), so each spells out its waits.
  await a.evaluate(async () => {
    const bridge = new WebSocket(`ws://${location.host}/bridge`);
    await new Promise((resolve, reject) => {
      bridge.onopen = resolve;
      bridge.onerror = () => reject(new Error("the bridge socket did not open"));
    });
    window.__fan = { pcs: [], channels: [], bridge };
  });
  for (const [r, user] of receivers.entries()) {
    const offer = await a.evaluate(
      async (r) => {
        const pc = new RTCPeerConnection({ iceServers: [] });
        window.__fan.pcs[r] = pc;
        window.__fan.channels[r] = pc.createDataChannel("fan-out", { ordered: true });
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise((resolve) => {
          if (pc.iceGatheringState === "complete") return resolve();
          pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
        });
        return pc.localDescription.toJSON();
      },
      r,
    );
    const answer = await user.page.evaluate(
      async ([offer, FAN_OUT_GROUP]) => {
        const pc = new RTCPeerConnection({ iceServers: [] });
        const bridge = new WebSocket(`ws://${location.host}/bridge`);
        await new Promise((resolve, reject) => {
          bridge.onopen = resolve;
          bridge.onerror = () => reject(new Error("the bridge socket did not open"));
        });
        window.__fan = { pc, bridge };
        let next = 0;
        pc.ondatachannel = ({ channel }) => {
          channel.onmessage = ({ data }) => {
            next += 1;
            // A row of a conversation nobody holds, the size of a post's.
            const message = { id: data.slice(0, data.indexOf(" ")), senderPeerId: "f".repeat(64), senderName: "fan-out", recipientPeerId: FAN_OUT_GROUP, body: data, timestamp: Date.now(), encrypted: true, messageType: "text" };
            bridge.send(JSON.stringify({ id: next, name: "db_add_message", args: { message } }));
          };
        };
        await pc.setRemoteDescription(offer);
        await pc.setLocalDescription(await pc.createAnswer());
        await new Promise((resolve) => {
          if (pc.iceGatheringState === "complete") return resolve();
          pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
        });
        return pc.localDescription.toJSON();
      },
      [offer, FAN_OUT_GROUP],
    );
    await a.evaluate(
      async ([r, answer]) => {
        const pc = window.__fan.pcs[r];
        const channel = window.__fan.channels[r];
        await pc.setRemoteDescription(answer);
        if (channel.readyState !== "open") await new Promise((resolve) => channel.addEventListener("open", resolve, { once: true }));
      },
      [r, answer],
    );
  }
}

function closeFanOut(pages) {
  return Promise.all(
    pages.map((page) =>
      page.evaluate(() => {
        const fan = window.__fan;
        fan?.bridge?.close();
        for (const pc of fan?.pcs ?? [fan?.pc]) pc?.close();
        window.__fan = undefined;
      }),
    ),
  );
}

/**
 * The hops a post takes with no work of the interface in them, to the
 * first `n` receivers of openFanOut: A's page asks its back end
 * `is_unlocked` (as the sealing is asked), and on the answer sends one frame
 * of a post's size on each channel in turn; each receiver stores it as a
 * row (one commit). From A's ask to the commit in the slowest receiver's log, the
 * messages' gap apart. Against one receiver it is what the machine adds to
 * a fan-out whatever the interface does.
 */
async function timeFanOut(a, receivers, n, count) {
  const logs = receivers.slice(0, n).map((user) => watchCommits(user.instance.dataDir));
  const out = [];
  try {
    for (let i = 0; i < WARM_UP + count; i++) {
      await sleep(TYPED_SETTLE_MS + LOOK_AFTER_MS);
      const id = `01JBENCHFAN${String((fanOutSeq += 1)).padStart(15, "0")}`;
      const from = logs.map((log) => log.commits);
      const asked = await a.evaluate(
        ([id, n, i]) => {
          const { bridge, channels } = window.__fan;
          const frame = `${id} ${"x".repeat(600)}`;
          const ask = 1_000_000 + i;
          bridge.onmessage = ({ data }) => {
            if (data.startsWith(`{"id":${ask},`)) for (const channel of channels.slice(0, n)) channel.send(frame);
          };
          const t = window.__now();
          bridge.send(`{"id":${ask},"name":"is_unlocked","args":{}}`);
          return t;
        },
        [id, n, i],
      );
      const committed = await Promise.all(logs.map((log, r) => until(`fan-out ${i} in receiver ${r + 1}'s log`, async () => log.commitTime(id, from[r]), WAIT.timeout, 1)));
      if (i >= WARM_UP) out.push(Math.max(...committed) - asked);
    }
  } finally {
    for (const log of logs) log.stop();
  }
  return out;
}

// Runs in each receiving page before the interface loads: per chat frame
// (by its message id), when the renderer queued its message event and when
// the interface's handler began, and when the page asked its back end to
// store it, on the page's own clock (performance.now()).
function stampReceipt() {
  window.__receipt = new Map();
  const entry = (id) => {
    let e = window.__receipt.get(id);
    if (!e) window.__receipt.set(id, (e = {}));
    return e;
  };
  const idIn = (text, after) => {
    const at = text.indexOf(after);
    return at < 0 ? null : text.slice(at + after.length, text.indexOf('"', at + after.length));
  };
  const slot = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, "onmessage");
  Object.defineProperty(RTCDataChannel.prototype, "onmessage", {
    configurable: true,
    get() {
      return slot.get.call(this);
    },
    set(handler) {
      if (typeof handler !== "function") return slot.set.call(this, handler);
      slot.set.call(this, function (event) {
        if (typeof event.data === "string" && event.data.startsWith('{"type":"chat"')) {
          const id = idIn(event.data.slice(0, 80), '"message":{"id":"');
          if (id) Object.assign(entry(id), { queued: event.timeStamp, began: performance.now() });
        }
        return handler.call(this, event);
      });
    },
  });
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === "string" && data.includes('"name":"db_add_message"')) {
      const id = idIn(data.slice(0, 200), '"message":{"id":"');
      if (id && entry(id).asked === undefined) entry(id).asked = performance.now();
    }
    return send.call(this, data);
  };
}

/** The receipt stamps of one message at a receiver, on the pages' shared clock, or null. */
function receiptAt(page, id) {
  return page.evaluate((id) => {
    const e = window.__receipt?.get(id);
    if (!e || e.queued === undefined || e.asked === undefined) return null;
    const shift = window.__now() - performance.now();
    return { queued: e.queued + shift, began: e.began + shift, asked: e.asked + shift };
  }, id);
}

/** Counts the page's bridge calls by command (either bridge route), from now on. */
function countCalls(page) {
  return page.evaluate(() => {
    window.__calls = {};
    if (window.__callProbe) return;
    window.__callProbe = true;
    const note = (name) => {
      window.__calls[name] = (window.__calls[name] ?? 0) + 1;
    };
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === "string") {
        const name = /"name":"([^"]+)"/.exec(data.slice(0, 200))?.[1];
        if (name) note(name);
      }
      return send.call(this, data);
    };
    const original = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = String(typeof input === "string" ? input : input.url);
      const at = url.indexOf("/invoke/");
      if (at >= 0) note(decodeURIComponent(url.slice(at + 8)));
      return original(input, init);
    };
  });
}

const takeCalls = (pages) => Promise.all(pages.map((page) => page.evaluate(() => window.__calls)));

// --profile: a sampling profile of B's page (a receiver of every kind) over
// each kind's sends, with the functions of the most self time per message.
const PROFILE = process.argv.includes("--profile");

async function startProfile(page) {
  if (!PROFILE) return null;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  return cdp;
}

async function stopProfile(cdp, count, top = 20) {
  if (!cdp) return [];
  const { profile } = await cdp.send("Profiler.stop");
  await cdp.detach();
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    if (!node) continue;
    const { functionName, url, lineNumber } = node.callFrame;
    const key = `${functionName || "(anonymous)"} ${url ? url.replace(/^.*\//, "") : ""}:${lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
  }
  const rows = [...self.entries()].filter(([key]) => !key.startsWith("(idle)")).sort((x, y) => y[1] - x[1]);
  const busy = rows.reduce((sum, [, t]) => sum + t, 0);
  return [`B's profile: ${ms(busy / count)} busy per message`, ...rows.slice(0, top).map(([key, t]) => `  ${ms(t / count)} ${key}`)];
}

/** A CDP session with the Performance domain on, per page, kept for the run. */
const perfSessions = new Map();
async function mainThreadTimes(page) {
  let cdp = perfSessions.get(page);
  if (!cdp) {
    cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    perfSessions.set(page, cdp);
  }
  const { metrics } = await cdp.send("Performance.getMetrics");
  const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value * 1000]));
  return { task: m.TaskDuration, script: m.ScriptDuration, layout: m.LayoutDuration + m.RecalcStyleDuration };
}

/** Each page's main-thread times so far (CDP Performance.getMetrics), in ms. */
const takeTimes = (pages) => Promise.all(pages.map(mainThreadTimes));

/** A's main-thread times per message and the receivers' mean, from two readings of takeTimes. */
function timesPerMessage(before, after, count) {
  const per = (i) => ({
    task: (after[i].task - before[i].task) / count,
    script: (after[i].script - before[i].script) / count,
    layout: (after[i].layout - before[i].layout) / count,
  });
  const a = per(0);
  const others = before.slice(1).map((_, k) => per(k + 1));
  const mean = (key) => others.reduce((sum, o) => sum + o[key], 0) / others.length;
  const slowest = Math.max(...others.map((o) => o.task));
  const text = (t) => `tasks ${ms(t.task)} (script ${ms(t.script)}, style and layout ${ms(t.layout)})`;
  return `main-thread time per message (the gaps between messages included): at A ${text(a)}; at a receiver (mean) ${text({ task: mean("task"), script: mean("script"), layout: mean("layout") })}, the busiest receiver's tasks ${ms(slowest)}`;
}

/** Each receiver's decryptions per message, then every command's calls per message at A and on average at a receiver. */
function callsPerMessage(atA, atReceivers, count) {
  const per = (name) => atReceivers.map((s) => ((s[name] ?? 0) / count).toFixed(2)).join(", ");
  const line = (calls, pages) => {
    const rows = Object.entries(calls).sort((x, y) => y[1] - x[1]);
    return rows.map(([name, n]) => `${name} ${(n / count / pages).toFixed(2)}`).join(", ") || "none";
  };
  const summed = {};
  for (const calls of atReceivers) for (const [name, n] of Object.entries(calls)) summed[name] = (summed[name] ?? 0) + n;
  return [
    `decryptions per message at each receiver: group bodies ${per("decrypt_group_message")}; direct bodies ${per("decrypt_from_peer")}`,
    `bridge calls per message at A: ${line(atA, 1)}`,
    `bridge calls per message at a receiver (mean): ${line(summed, atReceivers.length)}`,
  ];
}

/** Opens the conversation at each user (a group row or a contact row) and waits for it to show as encrypted. */
async function openAt(users, rowOf, view) {
  for (const user of users) {
    const row = rowOf(user);
    await row.waitFor(WAIT);
    await row.click();
    await user.page.getByTestId(view).locator("header").getByText("encrypted", { exact: true }).waitFor(WAIT);
  }
}

function printSends(label, times) {
  printStats(label, times.slowest);
  const median = (values) => (values.length === 0 ? "-" : ms(stats(values).median));
  const { toQueued, queuedToHandler, handlerToAsk, askToCommit } = times.stages;
  console.log(
    `    medians: fastest receiver ${median(times.fastest)}; A's Enter to the first channel send ${median(times.firstHandOver)}, to the last ${median(times.lastHandOver)}`,
  );
  console.log(
    `    the slowest receiver (${toQueued.length} stamped): A's first send to its message event queued ${median(toQueued)}, to its handler ${median(queuedToHandler)}, to its insert asked ${median(handlerToAsk)}, to the commit ${median(askToCommit)}`,
  );
}

async function benchSend() {
  printMachine(
    `group send: ${RUNS} rounds of ${LATENCY_COUNT} messages one at a time to groups of ${SIZES.join(" and ")}, then ${LATENCY_COUNT} direct ones; ${BROWSER === "each" ? "a Chromium per user" : "every user in one Chromium"}${process.argv.includes("--network-events") ? ", Network domain on" : ""}`,
  );
  const cluster = await startCluster({ instances: Math.max(...SIZES), discovery: true, browserPerInstance: BROWSER === "each" });
  try {
    const started = Date.now();
    for (const instance of cluster.instances.slice(1)) {
      await instance.context.addInitScript(stampReceipt);
      await instance.page.reload();
    }
    const names = ["alice", "bob", ...Array.from({ length: Math.max(...SIZES) - 2 }, (_, i) => `member${i + 3}`)];
    const users = await setUpUsers(cluster, names);
    const [alice, bob] = users;
    // A knows each of them; they know each other only through the groups.
    for (const user of users.slice(1)) await becomeContacts(alice.page, "alice", user.page, user.name, user.id);
    console.log(`# set-up and ${users.length - 1} contact pairs: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    await Promise.all(users.map((user) => installClock(user.page)));
    await stampSends(alice.page);
    await probeChatFrames(alice.page);
    for (const size of SIZES) {
      await createGroupFromForm(alice.page, `Friends ${size}`, users.slice(1, size).map((user) => user.name));
    }

    const groupRow = (name) => (user) => user.page.getByTestId("group-row").filter({ hasText: name });
    const contactRow = (user) => user.page.getByTestId("contact-row").filter({ hasText: user === alice ? "bob" : "alice" });
    const medians = new Map(SIZES.map((size) => [size, []]));
    const directMedians = [];
    const floorRatios = new Map(SIZES.map((size) => [size, []]));
    // Rounds alternate the kinds, so each group figure has a direct one from the same minutes beside it.
    for (let round = 1; round <= RUNS; round++) {
      const results = [];
      for (const size of SIZES) {
        const members = users.slice(0, size);
        const others = members.slice(1);
        const name = `Friends ${size}`;
        await openAt(members, groupRow(name), "group-chat");
        await Promise.all(members.map((user) => countCalls(user.page)));
        const before = await takeTimes(members.map((user) => user.page));
        const profiling = await startProfile(bob.page);
        const times = await timeSends(alice.page, others, `Message ${name}`, LATENCY_COUNT);
        const profiled = await stopProfile(profiling, WARM_UP + LATENCY_COUNT);
        const after = await takeTimes(members.map((user) => user.page));
        const [atA, ...atOthers] = await takeCalls(members.map((user) => user.page));
        const calls = callsPerMessage(atA, atOthers, WARM_UP + LATENCY_COUNT);
        calls.push(timesPerMessage(before, after, WARM_UP + LATENCY_COUNT), ...profiled);
        results.push({ size, times, calls });
      }
      await openFanOut(alice.page, users.slice(1));
      const floors = new Map();
      for (const n of [1, ...SIZES.map((size) => size - 1)]) floors.set(n, await timeFanOut(alice.page, users.slice(1), n, LATENCY_COUNT));
      await closeFanOut(users.map((user) => user.page));

      await openAt([alice, bob], contactRow, "direct-chat");
      await Promise.all([alice, bob].map((user) => countCalls(user.page)));
      const before = await takeTimes([alice.page, bob.page]);
      const profiling = await startProfile(bob.page);
      const direct = await timeSends(alice.page, [bob], "Message bob", LATENCY_COUNT);
      const profiled = await stopProfile(profiling, WARM_UP + LATENCY_COUNT);
      const after = await takeTimes([alice.page, bob.page]);
      const [directAtA, directAtB] = await takeCalls([alice.page, bob.page]);
      const directCalls = callsPerMessage(directAtA, [directAtB], WARM_UP + LATENCY_COUNT);
      directCalls.push(timesPerMessage(before, after, WARM_UP + LATENCY_COUNT), ...profiled);

      console.log(`## round ${round} of ${RUNS}`);
      for (const { size, times, calls } of results) {
        printSends(`Enter at A to the row committed at all ${size - 1} other members (group of ${size}, the slowest member)`, times);
        for (const text of calls) console.log(`    ${text}`);
      }
      printSends(`Enter at A to the row committed at B (direct, limit)`, direct);
      for (const text of directCalls) console.log(`    ${text}`);
      for (const [n, times] of floors) printStats(`the empty hops of a post to the slowest of ${n} receivers (no interface work)`, times);
      for (const { size, times } of results) {
        ratio(`group of ${size} against direct`, times.slowest, direct.slowest);
        ratio(`    the empty hops to ${size - 1} receivers against to 1`, floors.get(size - 1), floors.get(1));
        medians.get(size).push(stats(times.slowest).median);
        floorRatios.get(size).push(stats(floors.get(size - 1)).median / stats(floors.get(1)).median);
      }
      directMedians.push(stats(direct.slowest).median);
    }
    if (RUNS > 1) {
      console.log(`## over ${RUNS} rounds (each round's median)`);
      const d = stats(directMedians);
      console.log(`direct (limit): min ${ms(d.min)}, median ${ms(d.median)}`);
      for (const size of SIZES) {
        const g = stats(medians.get(size));
        const ratios = stats(medians.get(size).map((m, i) => m / directMedians[i]));
        const floor = stats(floorRatios.get(size));
        console.log(
          `group of ${size}: min ${ms(g.min)}, median ${ms(g.median)}; ratio to the same round's direct: min ${ratios.min.toFixed(2)}x, median ${ratios.median.toFixed(2)}x; the empty hops to ${size - 1} receivers against to 1: min ${floor.min.toFixed(2)}x, median ${floor.median.toFixed(2)}x`,
        );
      }
    }
    const errors = cluster.instances.flatMap((instance) => instance.pageErrors);
    if (errors.length > 0) console.log(`# uncaught page errors: ${errors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }
}

// Runs in each page before the interface loads: the bytes of every sync
// message the page sends on its data channels, by type.
function syncByteCounter() {
  const Native = window.RTCPeerConnection;
  window.__syncBytes = {};
  const count = (channel) => {
    const send = channel.send.bind(channel);
    channel.send = (data) => {
      if (typeof data === "string" && data.startsWith('{"v":1,"type":"sync-')) {
        const type = data.slice(15, data.indexOf('"', 15));
        window.__syncBytes[type] = (window.__syncBytes[type] ?? 0) + new TextEncoder().encode(data).length;
      }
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

async function benchSync(history) {
  printMachine(`message-level sync: two instances holding the same ${history} messages`);
  const cluster = await startCluster({ instances: 2, discovery: true });
  try {
    const [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    const start = Date.now() - history * 1000;
    const messages = Array.from({ length: history }, (_, i) => ({
      id: `01JBENCHSYNC${String(i).padStart(14, "0")}`,
      senderPeerId: i % 2 ? alice.id : bob.id,
      senderName: i % 2 ? "alice" : "bob",
      recipientPeerId: i % 2 ? bob.id : alice.id,
      body: body(i),
      timestamp: start + i * 1000,
      encrypted: false,
      messageType: "text",
    }));
    const seeded = Date.now();
    await Promise.all([alice, bob].map((user) => store(user.page, messages.map((m) => ({ ...m })), null)));
    console.log(`# seeded ${history} messages at both in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
    for (const user of [alice, bob]) {
      await user.instance.context.addInitScript(syncByteCounter);
      await user.page.reload();
    }
    await until("the two connected again", async () => {
      const counts = await Promise.all([alice, bob].map((user) => user.page.evaluate(() => Object.keys(window.__syncBytes ?? {}).length)));
      return counts.every((n) => n > 0);
    }, 900_000, 500);
    // Quiet: nothing more for two seconds.
    let last = "";
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 2_000));
      const now = JSON.stringify(await Promise.all([alice, bob].map((user) => user.page.evaluate(() => window.__syncBytes))));
      if (now === last) break;
      last = now;
    }
    const [atAlice, atBob] = JSON.parse(last);
    const total = (bytes) => Object.values(bytes).reduce((a, b) => a + b, 0);
    const idList = new TextEncoder().encode(JSON.stringify({ v: 1, type: "sync-request", conversationWith: alice.id, knownIds: messages.map((m) => m.id) })).length;
    console.log(`history ${history}: sync bytes sent by A ${total(atAlice)} ${JSON.stringify(atAlice)}, by B ${total(atBob)} ${JSON.stringify(atBob)}`);
    console.log(`history ${history}: one exchange ${total(atAlice) + total(atBob)} bytes against ${idList * 2} for the two lists of every id (${((total(atAlice) + total(atBob)) / (idList * 2)).toFixed(4)}x)`);
  } finally {
    await cluster.stop();
  }
}

if (ONLY === null || ONLY === "open") await benchOpen();
if (ONLY === null || ONLY === "send") await benchSend();
if (ONLY === null || ONLY === "sync") for (const history of HISTORY) await benchSync(history);
