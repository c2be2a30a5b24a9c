// Where a single message's renderer time goes, from a browser trace rather
// than a sampling profile (whose own interrupts land in "(program)").
//
// Two instances and the local discovery server, both users in the open
// conversation; after five messages not counted, N messages are typed into
// A's composer by a script in the page, one at a time with a gap, each
// waited for at B's back end from node. The trace covers only those
// messages. Printed per message and per renderer main thread (A sends, B
// receives): the time in tasks, in rendering (frames: style, layout,
// paint), in script, in idle callbacks and in garbage collection, with the
// number of frames.
//
// Run by hand: node rendering.bench.js [--messages=N] [--gap=MS]  (about a minute).
// Asserts nothing.

import { intArg, nodeBridge, printMachine, setUpUsers, skipReason, startCluster, typeIntoComposer, until } from "./common.js";

const skip = skipReason();
if (skip) {
  console.log(`skipping: ${skip}`);
  process.exit(0);
}

const N = intArg("messages", 10, 1000);
const GAP = intArg("gap", 400, 10_000);
const WARM_UP = 5;
const CATEGORIES = "devtools.timeline,disabled-by-default-devtools.timeline,v8,blink,cc,toplevel";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Sums of the events of one main thread; nested events of one name count once. */
function mainThreadSums(events, pid, tid) {
  const mine = events.filter((e) => e.ph === "X" && e.pid === pid && e.tid === tid && e.dur).sort((x, y) => x.ts - y.ts);
  const sums = new Map();
  const counts = new Map();
  const openUntil = new Map();
  for (const e of mine) {
    const end = e.ts + e.dur;
    if ((openUntil.get(e.name) ?? -1) > e.ts) continue;
    openUntil.set(e.name, end);
    sums.set(e.name, (sums.get(e.name) ?? 0) + e.dur / 1000);
    counts.set(e.name, (counts.get(e.name) ?? 0) + 1);
  }
  return { sum: (name) => sums.get(name) ?? 0, count: (name) => counts.get(name) ?? 0 };
}

printMachine(`rendering: ${N} messages one at a time, ${GAP} ms apart`);
const cluster = await startCluster({ instances: 2, discovery: true });
try {
  const [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
  for (const [user, other] of [[alice, "bob"], [bob, "alice"]]) {
    await user.page.getByTestId("contact-row").filter({ hasText: other }).click();
    await user.page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, other);
  }
  await alice.page.getByText("encrypted", { exact: true }).waitFor();
  const aBridge = await nodeBridge(alice.instance);
  const bBridge = await nodeBridge(bob.instance);
  const aId = (await aBridge.call("get_identity_info", {})).public_key;
  aBridge.close();
  let last = "";
  const send = async (text) => {
    await typeIntoComposer(alice.page, text);
    await until(`"${text}" at B`, async () => {
      const rows = await bBridge.call("db_get_messages_since", { lastId: last });
      if (rows.length > 0) last = rows.at(-1).id;
      return rows.some((r) => r.senderPeerId === aId);
    }, 30_000, 20);
  };
  for (let i = 0; i < WARM_UP; i++) await send(`warm-up ${i}`);
  await sleep(1500);

  const cdp = await alice.instance.context.newCDPSession(alice.page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", { categories: CATEGORIES, transferMode: "ReportEvents" });
  for (let i = 0; i < N; i++) {
    await send(`traced ${i}`);
    await sleep(GAP);
  }
  await cdp.send("Tracing.end");
  await complete;
  bBridge.close();

  // Each page's renderer by the origin of its frame, and its main thread.
  const pids = new Map();
  for (const e of events) {
    for (const frame of e.args?.data?.frames ?? []) {
      if (typeof frame.url !== "string" || frame.processId === undefined) continue;
      for (const [label, instance] of [["A", alice.instance], ["B", bob.instance]]) if (frame.url.startsWith(instance.origin)) pids.set(label, frame.processId);
    }
  }
  const mainThreads = new Map();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain") mainThreads.set(e.pid, e.tid);
  // The trace names the frames of the traced page only: B's renderer is the
  // busiest other one.
  if (!pids.has("B")) {
    const busiest = [...mainThreads]
      .filter(([pid]) => pid !== pids.get("A"))
      .map(([pid, tid]) => [pid, mainThreadSums(events, pid, tid).sum("ThreadControllerImpl::RunTask")])
      .sort((x, y) => y[1] - x[1]);
    if (busiest.length > 0) pids.set("B", busiest[0][0]);
  }
  for (const label of ["A", "B"]) {
    const pid = pids.get(label);
    if (pid === undefined || !mainThreads.has(pid)) {
      console.log(`${label}: its renderer is not in the trace`);
      continue;
    }
    const t = mainThreadSums(events, pid, mainThreads.get(pid));
    const per = (v) => `${(v / N).toFixed(2)} ms`;
    console.log(
      `${label} (${label === "A" ? "sends" : "receives"}), per message: tasks ${per(t.sum("ThreadControllerImpl::RunTask"))}; ` +
        `frames ${(t.count("ProxyMain::BeginMainFrame") / N).toFixed(1)} taking ${per(t.sum("ProxyMain::BeginMainFrame"))} ` +
        `(style ${per(t.sum("UpdateLayoutTree"))}, layout ${per(t.sum("Layout"))}, paint ${per(t.sum("Paint"))}); ` +
        `script ${per(t.sum("FunctionCall"))}; idle callbacks ${(t.count("FireIdleCallback") / N).toFixed(1)} taking ${per(t.sum("FireIdleCallback"))}; ` +
        `garbage collection ${per(t.sum("MinorGC") + t.sum("MajorGC"))}`,
    );
  }
} finally {
  await cluster.stop();
}
