// Unlock to interactive, against the empty history of the same run.
//
// For each history size (--messages=0,50000 by default), one instance: the
// user made on the set-up screen, then that many plain messages spread over
// ten conversations stored through the back end from node (the user's own
// ones marked delivered, as a long history's are), each peer's display name
// among its rows. Then --runs=N times (3): the back end is stopped and
// started again on the same data directory, the page shows the unlock
// screen, the password is typed, and from the click on "Unlock" (stamped in
// the page) to
//   - sidebar: the frame after the main layout shows with a sidebar row for
//     every conversation held (with none held, the main layout's first
//     showing: an empty history has nothing further to wait for);
//   - interactive: from then on the first moment the page's main thread
//     answers input without a long task: the start of the first 500 ms in
//     which every timer posted back to back ran within 50 ms of being posted
//     (the background reading of older pages may go on meanwhile).
// The sizes are timed in turns, run by run (each instance waits on its unlock
// screen while another is timed), so a change of the machine's load during
// the benchmark falls on every size alike. Each size's figures are printed
// with the empty history's (min and median over the runs, and their ratios).
//
// Before the runs of a size with messages, the newest rows of each conversation
// as the start-up reads them are timed from node over the bridge against the
// same rows read a page of each conversation at a time.
//
// Run by hand: node startup.bench.js [--messages=0,50000] [--runs=N] [--calls]  (about 3 minutes).
// Asserts nothing.

import { intArg, invoke, ms, nodeBridge, printMachine, setUp, skipReason, startCluster, stats, body } from "./common.js";
import { PASSWORD } from "../../tests/e2e/harness.js";

const skip = skipReason();
if (skip) {
  console.log(`# skipping: ${skip}`);
  process.exit(0);
}

const SIZES = (process.argv.find((a) => a.startsWith("--messages="))?.slice(11) ?? "0,50000").split(",").map(Number);
if (SIZES.some((n) => !Number.isInteger(n) || n < 0 || n > 200_000)) throw new Error("--messages takes whole numbers from 0 to 200000, comma separated");
if (!SIZES.includes(0)) SIZES.unshift(0);
const RUNS = intArg("runs", 3, 20);
// --calls lists the bridge calls (and the long tasks) of each run until its interactive moment.
const CALLS = process.argv.includes("--calls");
const CONVERSATIONS = 10;
// The newest rows of each conversation the first screen waits for (the message store's page).
const START_PAGE = 30;
// No long task (one that holds input back more than 50 ms) for half a second.
const QUIET_WINDOW_MS = 500;
const ANSWER_MS = 50;
const TIMEOUT_MS = 120_000;

const peerOf = (c) => String(c + 1).padStart(2, "0").repeat(32);

async function seed(instance, ownId, count) {
  const bridge = await nodeBridge(instance);
  try {
    const start = Date.now() - count * 1000;
    const own = [];
    const lanes = 16;
    await Promise.all(
      Array.from({ length: lanes }, async (_, lane) => {
        for (let i = lane; i < count; i += lanes) {
          const peer = peerOf(i % CONVERSATIONS);
          const fromPeer = i % 3 !== 0;
          const id = `01JBENCHSTART${String(i).padStart(13, "0")}`;
          if (!fromPeer) own.push(id);
          await bridge.call("db_add_message", {
            message: {
              id,
              senderPeerId: fromPeer ? peer : ownId,
              senderName: fromPeer ? `peer${i % CONVERSATIONS}` : "alice",
              recipientPeerId: fromPeer ? ownId : peer,
              body: body(i),
              timestamp: start + i * 1000,
              encrypted: false,
              messageType: "text",
            },
          });
        }
      }),
    );
    own.sort();
    for (let i = 0; i < own.length; i += 5_000) await bridge.call("db_mark_delivered_batch", { ids: own.slice(i, i + 5_000), status: 2 });
  } finally {
    bridge.close();
  }
}

/**
 * The start-up's read of the newest rows over the bridge from node, against
 * the limit: the same rows read a page at a time, one page of each
 * conversation (as a conversation's older pages are read). Min and median
 * of `times` of each, taken in turns.
 */
async function timeNewestRead(instance, ownId, times = 15) {
  const bridge = await nodeBridge(instance);
  try {
    const recent = [];
    const bare = [];
    let rows = 0;
    let bareRows = 0;
    for (let i = 0; i < times; i++) {
      let start = performance.now();
      rows = (await bridge.call("db_get_recent_messages", { perConversation: START_PAGE, ownPeerId: "" })).length;
      recent.push(performance.now() - start);
      start = performance.now();
      bareRows = 0;
      for (let c = 0; c < CONVERSATIONS; c++) {
        const page = await bridge.call("db_get_messages_before", { peerId1: ownId, peerId2: peerOf(c), beforeId: "", limit: START_PAGE });
        bareRows += page.length;
      }
      bare.push(performance.now() - start);
    }
    return { rows, bareRows, recent: stats(recent), bare: stats(bare) };
  } finally {
    bridge.close();
  }
}

/** Installs the in-page watch of the unlock screen: the click, the sidebar's frame, the first quiet moment. */
function watchUnlock(page, rows) {
  return page.evaluate(
    ([expectedRows, quietMs, answerMs]) => {
      window.__startup = null;
      const result = {};
      // The bridge calls the start-up makes, with when each went and came back.
      const calls = (result.calls = []);
      const pending = new Map();
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === "string" && result.click !== undefined && result.interactive === undefined) {
          const m = /^\{"id":(\d+),"name":"([a-z0-9_]+)"/.exec(data);
          if (m) {
            const call = { name: m[2], sent: performance.now() - result.click, answered: null };
            calls.push(call);
            pending.set(`${m[1]}`, call);
            if (!this.__watched) {
              this.__watched = true;
              this.addEventListener("message", (event) => {
                const id = typeof event.data === "string" ? /^\{"id":(\d+)/.exec(event.data)?.[1] : undefined;
                const call = id === undefined ? undefined : pending.get(id);
                if (call) {
                  pending.delete(id);
                  call.answered = performance.now() - result.click;
                  // When the answer was queued to the page, before its handlers ran.
                  call.arrived = event.timeStamp - result.click;
                }
              });
            }
          }
        }
        return send.call(this, data);
      };
      const fetched = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const name = /\/invoke\/([a-z0-9_]+)/.exec(String(typeof input === "string" ? input : input.url))?.[1];
        if (name === undefined || result.click === undefined || result.interactive !== undefined) return fetched(input, init);
        const call = { name: `${name} (POST)`, sent: performance.now() - result.click, answered: null };
        calls.push(call);
        return fetched(input, init).finally(() => (call.answered = performance.now() - result.click));
      };
      // Tasks over 50 ms until the interactive moment, as when they started and how long they took.
      const longTasks = (result.longTasks = []);
      if (typeof PerformanceObserver === "function" && PerformanceObserver.supportedEntryTypes?.includes("longtask")) {
        new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) {
            if (result.click === undefined || result.interactive !== undefined || entry.startTime < result.click) continue;
            longTasks.push({ start: entry.startTime - result.click, duration: entry.duration });
          }
        }).observe({ type: "longtask" });
      }
      window.__startupDone = new Promise((resolve) => {
        document.addEventListener(
          "click",
          (event) => {
            if (!(event.target instanceof Element) || !event.target.closest("button")) return;
            result.click = performance.now();
            const ready = () => {
              if (document.querySelector('[data-testid="main-layout"]') === null) return false;
              if (result.layout === undefined) result.layout = performance.now() - result.click;
              return document.querySelectorAll('[data-testid="recent-row"]').length >= expectedRows;
            };
            const probeQuiet = () => {
              let windowStart = performance.now();
              const probe = () => {
                const posted = performance.now();
                setTimeout(() => {
                  const now = performance.now();
                  if (now - posted > answerMs) windowStart = now;
                  else if (now - windowStart >= quietMs) {
                    result.interactive = windowStart - result.click;
                    resolve(result);
                    return;
                  }
                  probe();
                }, 0);
              };
              probe();
            };
            const seen = () => {
              requestAnimationFrame(() => {
                result.sidebar = performance.now() - result.click;
                probeQuiet();
              });
            };
            if (ready()) return seen();
            const observer = new MutationObserver(() => {
              if (!ready()) return;
              observer.disconnect();
              seen();
            });
            observer.observe(document.body, { childList: true, subtree: true });
          },
          { capture: true, once: true },
        );
      });
    },
    [rows, QUIET_WINDOW_MS, ANSWER_MS],
  );
}

/** One unlock of `instance`, timed; the instance is then left on its unlock screen again. */
async function timeUnlock(instance, rows) {
  const page = await instance.restartBackend();
  await page.waitForURL("**/unlock", { timeout: TIMEOUT_MS });
  await page.getByPlaceholder("Password", { exact: true }).fill(PASSWORD);
  await watchUnlock(page, rows);
  await page.getByRole("button", { name: "Unlock" }).click();
  const run = await page.evaluate((timeout) => Promise.race([window.__startupDone, new Promise((_, reject) => setTimeout(() => reject(new Error("no interactive moment")), timeout))]), TIMEOUT_MS);
  // Unlocked, it would read its older pages and connect while the next size is timed.
  const parked = await instance.restartBackend();
  await parked.waitForURL("**/unlock", { timeout: TIMEOUT_MS });
  return run;
}

function line(label, values, limit) {
  const v = stats(values);
  const l = stats(limit);
  return `${label}: min ${ms(v.min)}, median ${ms(v.median)}; empty history min ${ms(l.min)}, median ${ms(l.median)} (${(v.min / l.min).toFixed(2)}x, ${(v.median / l.median).toFixed(2)}x)`;
}

printMachine(`start-up: unlock to interactive at ${SIZES.join(" and ")} messages over ${CONVERSATIONS} conversations, ${RUNS} runs each`);
const results = new Map();
const cluster = await startCluster({ instances: SIZES.length });
try {
  const prepared = [];
  for (const [i, size] of SIZES.entries()) {
    const instance = cluster.instances[i];
    await setUp(instance.page, "alice");
    const ownId = (await invoke(instance.page, "get_identity_info")).public_key;
    if (size > 0) {
      const seeded = Date.now();
      await seed(instance, ownId, size);
      console.log(`# seeded ${size} messages in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
      const read = await timeNewestRead(instance, ownId);
      console.log(
        `# newest ${START_PAGE} rows of each conversation (${read.rows} rows) over the bridge: min ${ms(read.recent.min)}, median ${ms(read.recent.median)}; ` +
          `the same a page per conversation (${read.bareRows} rows): min ${ms(read.bare.min)}, median ${ms(read.bare.median)} (${(read.recent.median / read.bare.median).toFixed(2)}x)`,
      );
    }
    const parked = await instance.restartBackend();
    await parked.waitForURL("**/unlock", { timeout: TIMEOUT_MS });
    prepared.push({ size, instance, rows: Math.min(size, CONVERSATIONS) });
    results.set(size, []);
  }
  for (let run = 0; run < RUNS; run++) {
    for (const { size, instance, rows } of prepared) results.get(size).push(await timeUnlock(instance, rows));
  }
  for (const { size, instance } of prepared) {
    const runs = results.get(size);
    console.log(`${size} messages: ${runs.map((r) => `sidebar ${ms(r.sidebar)}, interactive ${ms(r.interactive)}`).join("; ")}`);
    if (CALLS) {
      runs.forEach((run, i) => {
        console.log(`    run ${i + 1}: main layout at ${ms(run.layout)}; bridge calls until the interactive moment (sent, arrived, answered, after the click):`);
        const shown = run.calls.findIndex((c) => c.sent >= run.sidebar);
        const at = (t) => (t === null || t === undefined ? "       -" : t.toFixed(1).padStart(8));
        const lines = run.calls.map((c) => `      ${at(c.sent)} ${at(c.arrived)} ${at(c.answered)}  ${c.name}`);
        lines.splice(shown < 0 ? lines.length : shown, 0, `      -- sidebar at ${ms(run.sidebar)}`);
        for (const l of lines) console.log(l);
        for (const t of run.longTasks) console.log(`      long task at ${t.start.toFixed(1)} for ${t.duration.toFixed(1)} ms`);
        console.log(`      -- interactive at ${ms(run.interactive)}`);
      });
    }
    if (instance.pageErrors.length > 0) console.log(`# uncaught page errors: ${instance.pageErrors.join(" | ")}`);
  }
} finally {
  await cluster.stop();
}
const empty = results.get(0);
for (const size of SIZES.filter((n) => n > 0)) {
  const runs = results.get(size);
  console.log(line(`${size} messages, unlock to sidebar`, runs.map((r) => r.sidebar), empty.map((r) => r.sidebar)));
  console.log(line(`${size} messages, unlock to interactive`, runs.map((r) => r.interactive), empty.map((r) => r.interactive)));
}
