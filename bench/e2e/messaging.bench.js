// Two real instances, accepted contacts over the local discovery server, with
// the conversation open on both sides. Messages go in through A's composer
// and are counted when B's back end holds their rows.
//
//   (0) the limits, in the same run: a data channel of its own between the
//       two pages (back to back and from rest), the hops a message takes with
//       no work in them (common.js, bridgeChainTimes), a page's request to a
//       bare local server and a WebSocket echo from it (and from A's own
//       page);
//   (a) latency: one message at a time, from the Enter keydown in A's composer
//       to the commit that put the row in B's database, as B's write-ahead
//       log shows it (walCommits.js); nothing asks B's back end or either
//       page anything while a message is on its way;
//   (b) throughput: a burst typed into the composer as fast as it takes
//       input, until B's store holds every message of it;
//   (p) a renderer profile of a few more single messages at A and at B,
//       the functions that took the most time;
//   (c) opening conversations of 10,000 and 50,000 encrypted messages, each
//       in a fresh instance, after the two are stopped.
//
// Times are stamped inside the two pages on one shared clock (common.js), so
// playwright's own round trips fall outside them. The burst's arrivals are
// read from B's write-ahead log as (a)'s are, so nothing asks B's back end
// anything while it runs. With --poll-b, (a) polls B over its POST route,
// back to back, as this benchmark once measured it.
//
// The pages run in quietBrowser.js, a Chromium whose debugging pipe leaves
// the Network domain off: with it on, every bridge-socket frame a message
// makes (a handful at each side) is copied into a protocol event for the
// driver, a cost of the observer that the program's own window never pays.
// --network-events runs the plain Chromium instead, for comparison.

import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

if (!process.argv.includes("--network-events")) {
  process.env.CORVALIN_E2E_BROWSER ??= fileURLToPath(new URL("./quietBrowser.js", import.meta.url));
}
const {
  WAIT,
  becomeContacts,
  bridgeChainTimes,
  dataChannelRoundTrips,
  installClock,
  invoke,
  ms,
  nodeBridge,
  openEncrypted,
  pageRoundTrips,
  startBareServer,
  printMachine,
  printStats,
  setUp,
  skipReason,
  stampSends,
  startCluster,
  until,
  watchStoreFromNode,
  intArg,
  typeIntoComposer,
} = await import("./common.js");
const { watchCommits } = await import("./walCommits.js");

const arg = (name, fallback) => intArg(name, fallback, 10_000);
const LATENCY_COUNT = arg("latency", 100);
const BURST_COUNT = arg("burst", 1000);
const PROFILED = arg("profiled", 20);
const OPEN = (process.argv.find((a) => a.startsWith("--open="))?.slice(7) ?? "10000,50000")
  .split(",")
  .filter((v) => v !== "")
  .map(Number);
if (OPEN.some((n) => !Number.isInteger(n) || n < 1 || n > 50_000)) throw new Error("--open takes whole numbers from 1 to 50000, comma separated");
const WARM_UP = 5;
// The earlier measure, for comparison: B's store polled back to back from node.
const POLL_B = process.argv.includes("--poll-b");
// After an Enter, before the benchmark asks the pages anything: far more than
// a message takes (the latencies below are a few milliseconds).
const LATENCY_LOOK_AFTER_MS = 30;
// After the text is in the composer and before its Enter: a person's Enter
// follows the last key by far more, so the work that key started (the
// composer's redraw, the typing mark) is done and does not queue ahead of
// the Enter's.
const TYPED_SETTLE_MS = 50;
// Between the pings of the second data-channel limit: about the gap between two of the messages below.
const DC_REST_MS = 100;
// From the last message typed; in good runs the last one lands well under a second later.
const BURST_TIMEOUT_MS = 60_000;

const skip = skipReason();
if (skip) {
  console.log(`# skipping: ${skip}`);
  process.exit(0);
}

/**
 * Where the time of one message goes, and what each side asks of its back
 * end: A's channel send of the chat frame; every bridge call by command
 * name, whichever way it travels (a POST to /invoke/<name>, or a frame
 * {"id","name","args"} on the kept-open bridge socket); and B's
 * db_add_message call and its answer. The probes wrap the browser's own
 * send and fetch and change nothing they do. The benchmark's own store
 * watch polls from node and is not counted.
 */
async function probeStages(a, b) {
  await a.evaluate(() => {
    window.__chatSent = [];
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      // The frame is kept as it is and read after the message, so the probe adds nothing to the send.
      if (typeof data === "string" && data.startsWith('{"type":"chat"')) window.__chatSent.push({ t: window.__now(), data });
      return send.call(this, data);
    };
  });
  // B's read receipts: how many frames, and how large.
  await b.evaluate(() => {
    window.__receipts = { frames: 0, bytes: 0, ids: 0 };
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      if (typeof data === "string" && data.startsWith('{"type":"message-read"')) {
        window.__receipts.frames += 1;
        window.__receipts.bytes += data.length;
        window.__receipts.ids += JSON.parse(data).messageIds?.length ?? 0;
      }
      return send.call(this, data);
    };
  });
  for (const page of [a, b]) {
    await page.evaluate(() => {
      window.__calls = {};
      window.__persist = [];
      const count = (name) => {
        window.__calls[name] = (window.__calls[name] ?? 0) + 1;
        if (name !== "db_add_message") return null;
        const entry = { asked: window.__now(), answered: null };
        window.__persist.push(entry);
        return entry;
      };
      const original = window.fetch.bind(window);
      window.fetch = async (input, init) => {
        const url = String(typeof input === "string" ? input : input.url);
        if (!url.includes("/invoke/")) return original(input, init);
        const entry = count(decodeURIComponent(url.replace(/^.*\/invoke\//, "")));
        const response = await original(input, init);
        if (entry) entry.answered = window.__now();
        return response;
      };
      // Frames on the bridge socket: asked on send, answered by the frame with the same id.
      const pending = new Map();
      const watched = new WeakSet();
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && data.startsWith('{"id":')) {
          const head = /^\{"id":(\d+),"name":("(?:[^"\\]|\\.)*")/.exec(data);
          if (head) {
            const entry = count(JSON.parse(head[2]));
            if (entry) pending.set(Number(head[1]), entry);
            if (!watched.has(this)) {
              watched.add(this);
              this.addEventListener("message", (event) => {
                const id = typeof event.data === "string" ? /^\{"id":(\d+)/.exec(event.data)?.[1] : undefined;
                const entry = id === undefined ? undefined : pending.get(Number(id));
                if (!entry) return;
                pending.delete(Number(id));
                entry.answered = window.__now();
              });
            }
          }
        }
        return send.call(this, data);
      };
    });
  }
}

/**
 * Set in B's page before the interface loads: for every chat frame the
 * interface's channel handler takes, the message event's own time stamp
 * (when the renderer queued it) and when the handler began, in the page's
 * performance.now() time.
 */
function stampArrivals() {
  window.__arrivals = [];
  const slot = Object.getOwnPropertyDescriptor(RTCDataChannel.prototype, "onmessage");
  Object.defineProperty(RTCDataChannel.prototype, "onmessage", {
    configurable: true,
    get() {
      return slot.get.call(this);
    },
    set(handler) {
      if (typeof handler !== "function") return slot.set.call(this, handler);
      slot.set.call(this, function (event) {
        if (typeof event.data !== "string" || !event.data.startsWith('{"type":"chat"')) return handler.call(this, event);
        window.__arrivals.push({ queued: event.timeStamp, began: performance.now() });
        return handler.call(this, event);
      });
    },
  });
}

/** B's arrival stamps of chat frame `n` on the pages' shared clock (`__now`). */
function arrivalAt(b, n) {
  return b.evaluate((i) => {
    const entry = window.__arrivals[i];
    if (!entry) return null;
    const shift = window.__now() - performance.now();
    return { queued: entry.queued + shift, began: entry.began + shift };
  }, n);
}

/** The calls a page made since the last reset, by name, and resets the count. */
function bridgeCalls(page) {
  return page.evaluate(() => {
    const taken = window.__calls;
    window.__calls = {};
    return taken;
  });
}

/** B's read receipts since the last call, per message received, and resets them. */
async function printReceipts(label, b, messages) {
  const r = await b.evaluate(() => {
    const taken = window.__receipts;
    window.__receipts = { frames: 0, bytes: 0, ids: 0 };
    return taken;
  });
  console.log(
    `${label}: ${(r.frames / messages).toFixed(2)} "message-read" frames per message, ${(r.ids / messages).toFixed(2)} ids and ${(r.bytes / messages / 1024).toFixed(2)} KiB each message; ${(r.bytes / 1024).toFixed(1)} KiB in all`,
  );
}

/** One line per side: every command's calls per message, most frequent first. */
function printCallsPerMessage(label, calls, messages) {
  const rows = Object.entries(calls).sort((x, y) => y[1] - x[1]);
  const total = rows.reduce((sum, [, n]) => sum + n, 0);
  console.log(
    `${label} (${messages} messages, ${(total / messages).toFixed(2)} calls each): ${rows.map(([name, n]) => `${name} ${(n / messages).toFixed(2)}`).join(", ")}`,
  );
}

/**
 * Samples A's renderer CPU while the burst runs: every `everyMs`, the
 * page's main-thread task and script time (CDP Performance.getMetrics) and
 * how many messages the composer had taken by then.
 */
function sampleCpu(cdp, page, everyMs = 1000) {
  const samples = [];
  const handle = { stop: false, done: null };
  handle.done = (async () => {
    for (;;) {
      const [{ metrics }, taken] = await Promise.all([cdp.send("Performance.getMetrics"), page.evaluate(() => window.__burstAt?.length ?? 0)]);
      const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
      samples.push({ taken, task: m.TaskDuration * 1000, script: m.ScriptDuration * 1000, layout: (m.LayoutDuration + m.RecalcStyleDuration) * 1000 });
      if (handle.stop) return samples;
      await sleep(everyMs);
    }
  })();
  return handle;
}

/**
 * The burst by tenths: at A, the time between one message taken by the
 * composer and the next (median, mean, p95) and the renderer's main-thread
 * time per message from the CPU samples; at B, the arrival rate.
 */
function printTenths(t0, takenAt, arrived, samples) {
  const n = takenAt.length;
  if (n < 10) return;
  const gaps = takenAt.map((t, i) => t - (i === 0 ? t0 : takenAt[i - 1]));
  console.log("(b) by tenth of the burst: A's time per message taken (median / mean / p95), A's main-thread ms per message (all tasks / script / style+layout), B's arrivals per second");
  for (let k = 0; k < 10; k++) {
    const from = Math.floor((k * n) / 10);
    const to = Math.floor(((k + 1) * n) / 10);
    const part = gaps.slice(from, to).sort((x, y) => x - y);
    const median = part[Math.floor(part.length / 2)];
    const mean = part.reduce((sum, v) => sum + v, 0) / part.length;
    const p95 = part[Math.min(part.length - 1, Math.ceil(part.length * 0.95) - 1)];
    // Main-thread time between the samples whose counts fall in this tenth, per message taken meanwhile.
    let task = 0;
    let script = 0;
    let layout = 0;
    let count = 0;
    for (let i = 1; i < samples.length; i++) {
      const mid = (samples[i - 1].taken + samples[i].taken) / 2;
      const taken = samples[i].taken - samples[i - 1].taken;
      if (taken <= 0 || mid < from || mid >= to) continue;
      task += samples[i].task - samples[i - 1].task;
      script += samples[i].script - samples[i - 1].script;
      layout += samples[i].layout - samples[i - 1].layout;
      count += taken;
    }
    const cpu = count > 0 ? `${(task / count).toFixed(2)} / ${(script / count).toFixed(2)} / ${(layout / count).toFixed(2)} ms` : "no sample";
    const got = arrived.slice(from, to);
    const rate = got.length > 1 ? ((got.length - 1) / ((got.at(-1) - got[0]) / 1000)).toFixed(1) : "-";
    console.log(`    tenth ${k + 1} (messages ${from + 1}-${to}): ${ms(median)} / ${ms(mean)} / ${ms(p95)}; ${cpu}; ${rate} messages/s at B`);
  }
}

/** The limits of this run: a raw data channel, a bare request and a WebSocket echo. */
async function measureLimits(cluster, a, b) {
  const bare = await startBareServer();
  try {
    const dc = await dataChannelRoundTrips(a, b, 100);
    const dcAtRest = await dataChannelRoundTrips(a, b, 50, 5, { gapMs: DC_REST_MS });
    const chain = await bridgeChainTimes(a, b, 50, 5, { gapMs: DC_REST_MS });
    const page = await cluster.instances[0].context.newPage();
    try {
      await page.goto(`${bare.url}/`);
      const fetchTimes = await pageRoundTrips(page, "fetch", bare.url, 100);
      const wsTimes = await pageRoundTrips(page, "ws", bare.ws, 100);
      // From the interface's own page too: the same renderer that runs the chat.
      const appWs = await pageRoundTrips(a, "ws", bare.ws, 100);
      const limits = {
        dc: printStats("(0) raw data-channel round trip A to B and back", dc),
        dcAtRest: printStats(`(0) the same, each ping ${DC_REST_MS} ms after the last (from rest, as the messages below)`, dcAtRest),
        chain: printStats(
          `(0) a message's hops with no work in them, ${DC_REST_MS} ms apart: A's page asks its back end, then the channel, then B's page asks its back end (is_unlocked each time)`,
          chain,
        ),
        fetch: printStats("(0) page request to a bare local server", fetchTimes),
        ws: printStats("(0) page WebSocket echo from a bare page", wsTimes),
        appWs: printStats("(0) page WebSocket echo from A's interface page", appWs),
      };
      return limits;
    } finally {
      await page.close();
    }
  } finally {
    await bare.close();
  }
}

/**
 * Self time by function from a CDP CPU profile, most first: the idle and
 * the profiler's own entries are left out of the top but summed apart.
 */
function profileSummary(profile, messages, top = 12) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    if (!node) continue;
    const { functionName, url, lineNumber } = node.callFrame;
    const file = url ? url.replace(/^.*\//, "") : "";
    const key = `${functionName || "(anonymous)"} ${file}${file ? `:${lineNumber + 1}` : ""}`;
    self.set(key, (self.get(key) ?? 0) + dt);
  }
  const idle = self.get("(idle) ") ?? 0;
  const rows = [...self.entries()].filter(([key]) => !key.startsWith("(idle)")).sort((x, y) => y[1] - x[1]);
  const busy = rows.reduce((sum, [, t]) => sum + t, 0);
  return { busyPerMessage: busy / messages, idle, top: rows.slice(0, top).map(([key, t]) => [key, t / messages]) };
}

function printProfile(label, summary) {
  console.log(`${label}: ${ms(summary.busyPerMessage)} of renderer main-thread time per message; most self time per message:`);
  for (const [key, t] of summary.top) console.log(`    ${ms(t)}  ${key}`);
}

async function main() {
  printMachine(`messaging: ${LATENCY_COUNT} one at a time, then a burst of ${BURST_COUNT}`);
  console.log(`# browser: ${process.env.CORVALIN_E2E_BROWSER ?? "the harness's Chromium, Network domain on"}`);
  const cluster = await startCluster({ instances: 2, discovery: true });
  try {
    const [a, b] = cluster.instances.map((instance) => instance.page);
    const started = Date.now();
    await cluster.instances[1].context.addInitScript(stampArrivals);
    await b.reload();
    await Promise.all([setUp(a, "alice"), setUp(b, "bob")]);
    const aId = (await invoke(a, "get_identity_info")).public_key;
    const bId = (await invoke(b, "get_identity_info")).public_key;
    await becomeContacts(a, "alice", b, "bob", bId);

    await a.getByTestId("contact-row").filter({ hasText: "bob" }).click();
    await b.getByTestId("contact-row").filter({ hasText: "alice" }).click();
    await a.getByTestId("direct-chat").waitFor(WAIT);
    await b.getByTestId("direct-chat").waitFor(WAIT);
    // Measured only once the channel is up and the keys are pinned, as a conversation runs.
    await a.getByText("encrypted", { exact: true }).waitFor(WAIT);
    console.log(`# set-up, contact request and channel: ${((Date.now() - started) / 1000).toFixed(1)} s`);

    await Promise.all([installClock(a), installClock(b)]);
    const aCdp = await cluster.instances[0].context.newCDPSession(a);
    await aCdp.send("Performance.enable");
    await stampSends(a);
    await probeStages(a, b);
    const composer = a.getByLabel("Message bob", { exact: true });

    // (0) the limits of this run
    const limits = await measureLimits(cluster, a, b);

    // (a) one at a time
    await Promise.all([a, b].map((page) => bridgeCalls(page)));
    // Only with --poll-b: the earlier measure's back-to-back poll, which also keeps B's back end awake.
    const latencyWatch = POLL_B ? await watchStoreFromNode(cluster.instances[1], aId, 0) : null;
    const commits = watchCommits(cluster.instances[1].dataDir);
    const latencies = [];
    const polled = [];
    const stages = { aSide: [], channelToB: [], queuedToHandler: [], handlerToCall: [], bStore: [], committed: [] };
    const arrivalsBefore = await b.evaluate(() => window.__arrivals.length);
    for (let i = 0; i < WARM_UP + LATENCY_COUNT; i++) {
      await composer.fill(`latency ${i} ${"x".repeat(i % 40)}`);
      await sleep(TYPED_SETTLE_MS);
      await composer.press("Enter");
      // Both pages are asked only once the message is well on its way, so neither waits on the benchmark meanwhile.
      await sleep(LATENCY_LOOK_AFTER_MS);
      const frame = await until(`message ${i} on A's channel`, () => a.evaluate((n) => window.__chatSent[n] ?? null, i), WAIT.timeout, 5);
      const id = JSON.parse(frame.data).message.id;
      const committed = await until(`message ${i} in B's log`, async () => commits.commitTime(id), WAIT.timeout, 1);
      if (latencyWatch) await until(`message ${i} at B's poll`, async () => latencyWatch.seen() > i, WAIT.timeout, 2);
      if (i >= WARM_UP) {
        const sent = await a.evaluate((n) => window.__sent[n], i);
        latencies.push(committed - sent);
        if (latencyWatch) polled.push(latencyWatch.rows[i].t - sent);
        await until(`message ${i}'s insert answered at B`, () => b.evaluate((n) => window.__persist[n]?.answered != null, i), WAIT.timeout, 2).catch(() => {});
        const persist = await b.evaluate((n) => window.__persist[n], i);
        const arrival = await arrivalAt(b, arrivalsBefore + i);
        if (persist?.answered && arrival) {
          stages.aSide.push(frame.t - sent);
          stages.channelToB.push(arrival.queued - frame.t);
          stages.queuedToHandler.push(arrival.began - arrival.queued);
          stages.handlerToCall.push(persist.asked - arrival.began);
          stages.bStore.push(persist.answered - persist.asked);
          stages.committed.push(committed - persist.asked);
        }
      }
    }
    commits.stop();
    if (latencyWatch) {
      await latencyWatch.stop();
      console.log(`# B's store polled ${latencyWatch.polls} times from node, back to back`);
    }
    console.log(`# ${commits.commits} commits read from B's log`);
    // A reads B's receipts as they come; a moment lets the last ones land.
    await sleep(1000);
    const typedOneByOne = WARM_UP + LATENCY_COUNT;
    const latencyCalls = { A: await bridgeCalls(a), B: await bridgeCalls(b) };
    const latency = printStats(`(a) send to stored at B (its commit in B's log), one at a time`, latencies);
    const latencyPolled = latencyWatch ? printStats(`(a) send to the node poll that first returned the row`, polled) : null;
    console.log(
      `(a) against this run's raw data-channel round trip: median ${(latency.median / limits.dc.median).toFixed(1)}x (goal 3x), p95 ${(latency.p95 / limits.dc.p95).toFixed(1)}x; from rest: median ${(latency.median / limits.dcAtRest.median).toFixed(1)}x, p95 ${(latency.p95 / limits.dcAtRest.p95).toFixed(1)}x; against the page WebSocket echo: median ${(latency.median / limits.appWs.median).toFixed(1)}x; against the hops with no work in them: median ${(latency.median / limits.chain.median).toFixed(1)}x (those hops alone: ${(limits.chain.median / limits.dc.median).toFixed(1)}x the round trip, ${(limits.chain.median / limits.dcAtRest.median).toFixed(1)}x from rest)${latencyPolled ? `; to the poll: median ${(latencyPolled.median / limits.dc.median).toFixed(1)}x, from rest ${(latencyPolled.median / limits.dcAtRest.median).toFixed(1)}x` : ""}`,
    );
    if (stages.aSide.length === latencies.length) {
      printStats(`    A: Enter to chat frame on the channel`, stages.aSide);
      printStats(`    A's channel send to the message event queued in B's page (its time stamp)`, stages.channelToB);
      printStats(`    queued to B's channel handler`, stages.queuedToHandler);
      printStats(`    B's handler to its db_add_message call`, stages.handlerToCall);
      printStats(`    B's db_add_message round trip as its page sees it (the answer can wait behind the page's work)`, stages.bStore);
      printStats(`    B's db_add_message call to its commit in B's log`, stages.committed);
    } else {
      console.log(`# stage probes matched ${stages.aSide.length} of ${latencies.length} messages; no breakdown`);
    }

    printCallsPerMessage(`(a) bridge calls per sent message at A`, latencyCalls.A, typedOneByOne);
    printCallsPerMessage(`(a) bridge calls per received message at B`, latencyCalls.B, typedOneByOne);
    await printReceipts(`(a) B's read receipts`, b, typedOneByOne);

    // (b) burst
    await Promise.all([a, b].map((page) => bridgeCalls(page)));
    // Arrivals from B's write-ahead log, as in (a): a poll of B's store would
    // load the back end being measured, and from a window behind the newest
    // row it misses rows committed further out of id order than the window.
    const burstCommits = watchCommits(cluster.instances[1].dataDir, { indexIds: true });
    const framesBefore = await a.evaluate(() => window.__chatSent.length);
    const burstCpu = sampleCpu(aCdp, a);
    const burst = await a.evaluate(
      async ([count]) => {
        const field = document.querySelector('textarea[aria-label="Message bob"]');
        // React reads a controlled field's value through this setter; a plain assignment would be lost.
        const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
        const nextTask = () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(0);
          });
        let retries = 0;
        // When each message had been taken (the composer cleared after its Enter).
        window.__burstAt = [];
        const t0 = window.__now();
        for (let i = 0; i < count; i++) {
          setValue.call(field, `burst ${i} ${"y".repeat(i % 40)}`);
          field.dispatchEvent(new Event("input", { bubbles: true }));
          // The composer clears itself once it has sent; until then its text was not rendered yet.
          for (;;) {
            field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
            if (field.value === "") break;
            retries += 1;
            await nextTask();
          }
          window.__burstAt.push(window.__now());
        }
        return { t0, typed: window.__now(), retries };
      },
      [BURST_COUNT],
    );
    burstCpu.stop = true;
    const cpuSamples = await burstCpu.done;
    // The burst's ids, from the chat frames A sent (all of them once the last has left).
    const burstIds = await until(
      `${BURST_COUNT} burst frames on A's channel`,
      async () => {
        const frames = await a.evaluate((from) => window.__chatSent.slice(from).map((f) => f.data), framesBefore);
        return frames.length >= BURST_COUNT ? frames.map((data) => JSON.parse(data).message.id) : null;
      },
      BURST_TIMEOUT_MS,
      20,
    ).catch(() => null);
    const storedTimes = () => (burstIds ?? []).map((id) => burstCommits.indexedTime(id)).filter((t) => t !== null);
    const complete =
      burstIds !== null && (await until(`${BURST_COUNT} burst messages at B`, async () => storedTimes().length >= BURST_COUNT, BURST_TIMEOUT_MS, 20).catch(() => false));
    const arrived = storedTimes().sort((x, y) => x - y);
    burstCommits.stop();
    console.log(`(b) burst of ${BURST_COUNT}: composer took them in ${ms(burst.typed - burst.t0)} (${burst.retries} re-sent keydowns)`);
    if (arrived.length > 0) console.log(`(b) first stored at B after ${ms(arrived[0] - burst.t0)} (commits in B's log)`);
    if (complete) {
      const total = arrived[BURST_COUNT - 1] - burst.t0;
      console.log(`(b) all ${BURST_COUNT} stored at B after ${ms(total)}, ${ms(arrived[BURST_COUNT - 1] - burst.typed)} after the last was typed`);
      console.log(`(b) throughput: ${((BURST_COUNT / total) * 1000).toFixed(1)} messages/s`);
    } else {
      const last = arrived.at(-1);
      console.log(`(b) INCOMPLETE: ${arrived.length} of ${BURST_COUNT} stored at B within ${BURST_TIMEOUT_MS / 1000} s of the last typed${last ? `; the last of them after ${ms(last - burst.t0)}` : ""}`);
      const heldAtA = (await invoke(a, "db_get_messages", { peerId1: aId, peerId2: bId })).length;
      console.log(`# A holds ${heldAtA} rows of the conversation`);
    }

    const takenAt = await a.evaluate(() => window.__burstAt);
    printTenths(burst.t0, takenAt, arrived, cpuSamples);

    // What each side asked of its back end for the burst, once the stragglers have settled.
    await sleep(2000);
    const burstCalls = { A: await bridgeCalls(a), B: await bridgeCalls(b) };
    printCallsPerMessage(`(b) bridge calls per sent message at A`, burstCalls.A, BURST_COUNT);
    printCallsPerMessage(`(b) bridge calls per received message at B`, burstCalls.B, BURST_COUNT);
    await printReceipts(`(b) B's read receipts`, b, BURST_COUNT);
    // (p) where a single message's renderer time goes, on both sides
    const cdps = [aCdp, await cluster.instances[1].context.newCDPSession(b)];
    for (const cdp of cdps) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
      await cdp.send("Profiler.start");
    }
    // Typed by a script in the page and watched at B from node, so that
    // neither playwright's selector engine nor the store poll is profiled.
    const bBridge = await nodeBridge(cluster.instances[1]);
    try {
      let last = (await bBridge.call("db_get_messages", { peerId1: aId, peerId2: bId })).at(-1)?.id ?? "";
      for (let i = 0; i < PROFILED; i++) {
        await typeIntoComposer(a, `profiled ${i}`);
        await until(`profiled message ${i} at B`, async () => {
          const rows = await bBridge.call("db_get_messages_since", { lastId: last });
          const mine = rows.filter((r) => r.senderPeerId === aId);
          if (rows.length > 0) last = rows.at(-1).id;
          return mine.length > 0;
        }, WAIT.timeout, 5);
      }
      await sleep(500);
    } finally {
      bBridge.close();
    }
    const [aProfile, bProfile] = await Promise.all(cdps.map(async (cdp) => (await cdp.send("Profiler.stop")).profile));
    printProfile(`(p) A, ${PROFILED} messages sent one at a time`, profileSummary(aProfile, PROFILED));
    printProfile(`(p) B, the same messages received`, profileSummary(bProfile, PROFILED));

    const stored = await invoke(b, "db_get_messages", { peerId1: aId, peerId2: bId });
    const expected = WARM_UP + LATENCY_COUNT + BURST_COUNT + PROFILED;
    console.log(`# B holds ${stored.length} rows of the conversation (${expected} sent)`);
    const errors = cluster.instances.flatMap((instance) => instance.pageErrors);
    if (errors.length > 0) console.log(`# uncaught page errors: ${errors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }

  // (c) long encrypted conversations, each in a fresh instance
  for (const count of OPEN) {
    const open = await openEncrypted(count);
    console.log(
      `(c) ${count} encrypted: sidebar ${(open.toSidebar / 1000).toFixed(1)} s after the reload; newest row in plain text ${ms(open.first.laidOut)} after the click (goal about 1,000 ms: ${(open.first.laidOut / 1000).toFixed(2)}x); renderer JS heap ${(open.afterOpen.heapUsed / 2 ** 20).toFixed(1)} MiB right after, ${(open.settled.heapUsed / 2 ** 20).toFixed(1)} MiB once quiet`,
    );
  }
}

await main();
