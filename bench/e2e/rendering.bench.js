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
// number of frames, and the pages' React commits per message.
//
// The same run then traces as many gaps with no message (the floor of both
// pages at rest), then two bare pages making the same changes on screen
// with nothing of the program (the browser's own floor for a message: its
// frames, the typed text, a row added to a list held at its bottom), and
// prints each page's time against its bare page's; last, a sampling profile
// of both pages over N more messages for the functions with the most self
// time.
//
// Run by hand: node rendering.bench.js [--messages=N] [--gap=MS] [--network-events]  (about a minute).
// Asserts nothing.

import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// The pages run in quietBrowser.js (the Network domain off: with it on, every
// bridge-socket frame is copied to the driver, at the page's cost);
// --network-events runs the plain Chromium.
if (!process.argv.includes("--network-events")) {
  process.env.CORVALIN_E2E_BROWSER ??= fileURLToPath(new URL("./quietBrowser.js", import.meta.url));
}
const { intArg, nodeBridge, printMachine, setUpUsers, skipReason, startCluster, typeIntoComposer, until } = await import("./common.js");

const skip = skipReason();
if (skip) {
  console.log(`skipping: ${skip}`);
  process.exit(0);
}

const N = intArg("messages", 10, 1000);
const GAP = intArg("gap", 400, 10_000);
const WARM_UP = 5;
// --trace-out=PATH keeps each phase's trace as PATH.<phase>.json (for chrome://tracing or a script)
// and the sampling profiles as PATH.A.cpuprofile and PATH.B.cpuprofile.
const TRACE_OUT = process.argv.find((a) => a.startsWith("--trace-out="))?.slice("--trace-out=".length) ?? "";
const CATEGORIES = "devtools.timeline,disabled-by-default-devtools.timeline,v8,blink,cc,toplevel";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** An init script: counts the page's React commits in `window.__commits`. */
function countCommits() {
  window.__commits = 0;
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    renderers: new Map(),
    supportsFiber: true,
    inject: () => 1,
    checkDCE: () => {},
    onScheduleFiberRoot: () => {},
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
    onCommitFiberRoot: () => {
      window.__commits++;
    },
  };
}

/** Sums of the events of one main thread; nested events of one name count once. */
function mainThreadSums(events, pid, tid) {
  const mine = events.filter((e) => e.ph === "X" && e.pid === pid && e.tid === tid && e.dur).sort((x, y) => x.ts - y.ts);
  const sums = new Map();
  const threadSums = new Map();
  const counts = new Map();
  const openUntil = new Map();
  for (const e of mine) {
    const end = e.ts + e.dur;
    if ((openUntil.get(e.name) ?? -1) > e.ts) continue;
    openUntil.set(e.name, end);
    sums.set(e.name, (sums.get(e.name) ?? 0) + e.dur / 1000);
    threadSums.set(e.name, (threadSums.get(e.name) ?? 0) + (e.tdur ?? e.dur) / 1000);
    counts.set(e.name, (counts.get(e.name) ?? 0) + 1);
  }
  return {
    sum: (name) => sums.get(name) ?? 0,
    // By the thread's own clock: the time the thread ran, without the time a
    // loaded machine kept it off its core in the midst of a task.
    threadSum: (name) => threadSums.get(name) ?? 0,
    count: (name) => counts.get(name) ?? 0,
  };
}

/** Self time by function from a CDP CPU profile, most first, idle left out. */
function profileTop(profile, messages, top = 15) {
  const self = new Map();
  const where = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const dt = (profile.timeDeltas[i + 1] ?? 0) / 1000;
    if (!node) continue;
    const { functionName, url, lineNumber, columnNumber } = node.callFrame;
    const file = url ? url.replace(/^.*\//, "") : "";
    const key = `${functionName || "(anonymous)"} ${file}${file ? `:${lineNumber + 1}:${columnNumber + 1}` : ""}`;
    self.set(key, (self.get(key) ?? 0) + dt);
    if (url) where.set(key, { url, lineNumber, columnNumber });
  }
  const rows = [...self.entries()].filter(([key]) => !key.startsWith("(idle)")).sort((x, y) => y[1] - x[1]);
  const busy = rows.reduce((sum, [, t]) => sum + t, 0);
  return { busy: busy / messages, top: rows.slice(0, top).map(([key, t]) => [key, t / messages, where.get(key)]) };
}

/**
 * A bare page that makes a message's changes on screen: a list of rows held
 * at its bottom, a field, a typing line. `__send` types, presses Enter,
 * appends the row and empties the field, then changes the row's mark as a
 * receipt would; `__receive` shows the typing line, then adds the row and
 * hides the line. Each resolves after the frames that show them.
 */
function bareHtml(label) {
  return `<!doctype html><html><head><title>${label}</title><style>
    body { margin: 0; font: 14px sans-serif; display: flex; flex-direction: column; height: 100vh; }
    #list { flex: 1; overflow-y: auto; contain: strict; }
    .row { contain: content; padding: 4px 12px; display: flex; gap: 8px; }
    .row .mark { color: #888; font-size: 11px; }
    #typing { height: 18px; color: #888; }
    textarea { height: 40px; margin: 8px; }
  </style></head><body><div id="list"></div><div id="typing"></div><textarea></textarea><script>
    const list = document.getElementById("list"), typing = document.getElementById("typing"), field = document.querySelector("textarea");
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const row = (text) => {
      const el = document.createElement("div");
      el.className = "row";
      el.innerHTML = '<span class="body"></span><span class="time">12:00</span><span class="mark">sent</span>';
      el.firstChild.textContent = text;
      list.appendChild(el);
      list.scrollTop = list.scrollHeight;
      return el;
    };
    for (let i = 0; i < 60; i++) row("earlier message " + i);
    field.addEventListener("keydown", (e) => {
      if (e.key !== "Enter") return;
      e.preventDefault();
      window.__last = row(field.value);
      field.value = "";
    });
    window.__send = async (text) => {
      console.timeStamp("${label}");
      field.value = text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
      await frame();
      await wait(10);
      window.__last.querySelector(".mark").textContent = "read";
      await frame();
    };
    window.__receive = async (text) => {
      console.timeStamp("${label}");
      typing.textContent = "alice is typing";
      await frame();
      await wait(6);
      row(text);
      typing.textContent = "";
      await frame();
    };
  </script></body></html>`;
}

printMachine(`rendering: ${N} messages one at a time, ${GAP} ms apart`);

console.log(`# browser: ${process.env.CORVALIN_E2E_BROWSER ?? "the harness's Chromium, Network domain on"}`);
const cluster = await startCluster({ instances: 2, discovery: true });
try {
  // React's commits, counted by a stand-in for its developer-tools hook,
  // which the page must hold before its first script runs.
  for (const instance of cluster.instances) {
    await instance.context.addInitScript(countCommits);
    await instance.page.reload();
  }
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
  if (TRACE_OUT) {
    // The bundle the trace's places point into (minified, and rebuilt with every change).
    const scripts = await alice.page.evaluate(async () =>
      Promise.all([...document.scripts].filter((s) => s.src).map(async (s) => [s.src, await (await fetch(s.src)).text()])),
    );
    for (const [src, text] of scripts) writeFileSync(`${TRACE_OUT}.${src.replace(/^.*\//, "")}`, text);
  }
  // `stamps` names each page by a console.timeStamp its page makes while traced.
  const trace = async (phase, work, stamps = null) => {
    const events = [];
    const onData = (e) => events.push(...e.value);
    cdp.on("Tracing.dataCollected", onData);
    const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.start", { categories: CATEGORIES, transferMode: "ReportEvents" });
    await work();
    await cdp.send("Tracing.end");
    await complete;
    cdp.off("Tracing.dataCollected", onData);
    if (TRACE_OUT) writeFileSync(`${TRACE_OUT}.${phase}.json`, JSON.stringify({ traceEvents: events }));
    report(phase, events, stamps);
  };

  // Each phase's task time per message and page, for the ratios at the end.
  const perMessage = {};
  // Each page's renderer (by its time stamps, or by the origin of its frame), and its main thread.
  const report = (phase, events, stamps) => {
    const pids = new Map();
    for (const e of events) {
      if (stamps) {
        for (const [label, stamp] of Object.entries(stamps)) if (e.name === "TimeStamp" && e.args?.data?.message === stamp) pids.set(label, e.pid);
        continue;
      }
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
        console.log(`${phase}: ${label}: its renderer is not in the trace`);
        continue;
      }
      const t = mainThreadSums(events, pid, mainThreads.get(pid));
      perMessage[phase] ??= {};
      perMessage[phase][label] = { tasks: t.sum("ThreadControllerImpl::RunTask") / N, thread: t.threadSum("ThreadControllerImpl::RunTask") / N };
      const per = (v) => `${(v / N).toFixed(2)} ms`;
      console.log(
        `${phase}: ${label} (${label === "A" ? "sends" : "receives"}), per ${phase === "idle" ? "gap" : "message"}: tasks ${per(t.sum("ThreadControllerImpl::RunTask"))} (${per(t.threadSum("ThreadControllerImpl::RunTask"))} on the thread's clock); ` +
          `frames ${(t.count("ProxyMain::BeginMainFrame") / N).toFixed(1)} taking ${per(t.sum("ProxyMain::BeginMainFrame"))} ` +
          `(style ${per(t.sum("UpdateLayoutTree"))}, layout ${per(t.sum("Layout"))}, paint ${per(t.sum("Paint"))}); ` +
          `script ${per(t.sum("FunctionCall"))}; idle callbacks ${(t.count("FireIdleCallback") / N).toFixed(1)} taking ${per(t.sum("FireIdleCallback"))}; ` +
          `timers ${(t.count("TimerFire") / N).toFixed(1)}; garbage collection ${per(t.sum("MinorGC") + t.sum("MajorGC"))}`,
      );
    }
  };

  const commits = () => Promise.all([alice, bob].map((user) => user.page.evaluate(() => window.__commits ?? 0)));
  const commitsBefore = await commits();
  await trace("messages", async () => {
    for (let i = 0; i < N; i++) {
      await send(`traced ${i}`);
      await sleep(GAP);
    }
  });
  const commitsAfter = await commits();
  console.log(`messages: React commits per message: A ${((commitsAfter[0] - commitsBefore[0]) / N).toFixed(1)}, B ${((commitsAfter[1] - commitsBefore[1]) / N).toFixed(1)}`);
  // The floor of the same run: as many gaps, each with the store poll a
  // message has, and nothing sent.
  await trace("idle", async () => {
    for (let i = 0; i < N; i++) {
      await bBridge.call("db_get_messages_since", { lastId: last });
      await sleep(GAP);
    }
  });

  // The browser's own floor in the same run: two bare pages, each in a
  // context of its own, making per message the changes a message makes on
  // screen with no framework, no bridge and no channel (A: the text typed,
  // Enter, a new row at the end of a list held at its bottom, the field
  // emptied, the row's mark changed when the receipt would come; B: the
  // typing line shown, then the row added and the line hidden). Traced as
  // the messages were.
  const bareA = await cluster.browser.newContext({ viewport: { width: 768, height: 600 } });
  const bareB = await cluster.browser.newContext({ viewport: { width: 768, height: 600 } });
  const barePages = [await bareA.newPage(), await bareB.newPage()];
  for (const [i, page] of barePages.entries()) await page.goto(`data:text/html,${encodeURIComponent(bareHtml(i === 0 ? "bare-A" : "bare-B"))}`);
  await trace("bare", async () => {
    for (let i = 0; i < N; i++) {
      await Promise.all([
        barePages[0].evaluate((text) => window.__send(text), `traced ${i}`),
        barePages[1].evaluate((text) => window.__receive(text), `traced ${i}`),
      ]);
      await sleep(GAP);
    }
  }, { A: "bare-A", B: "bare-B" });
  await bareA.close();
  await bareB.close();
  for (const label of ["A", "B"]) {
    const ours = perMessage.messages?.[label];
    const bare = perMessage.bare?.[label];
    if (!ours || !bare) continue;
    console.log(
      `against the bare page: ${label} ${ours.tasks.toFixed(2)} / ${bare.tasks.toFixed(2)} ms = ${(ours.tasks / bare.tasks).toFixed(2)}x ` +
        `(on the thread's clock ${ours.thread.toFixed(2)} / ${bare.thread.toFixed(2)} ms = ${(ours.thread / bare.thread).toFixed(2)}x)`,
    );
  }

  // Which functions: a sampling profile of both pages over as many messages.
  const sessions = [cdp, await bob.instance.context.newCDPSession(bob.page)];
  for (const session of sessions) {
    await session.send("Profiler.enable");
    await session.send("Profiler.setSamplingInterval", { interval: 100 });
    await session.send("Profiler.start");
  }
  for (let i = 0; i < N; i++) {
    await send(`profiled ${i}`);
    await sleep(GAP);
  }
  const profiles = await Promise.all(sessions.map(async (session) => (await session.send("Profiler.stop")).profile));
  if (TRACE_OUT) profiles.forEach((profile, i) => writeFileSync(`${TRACE_OUT}.${i === 0 ? "A" : "B"}.cpuprofile`, JSON.stringify(profile)));
  bBridge.close();
  for (const [label, profile] of [["A (sends)", profiles[0]], ["B (receives)", profiles[1]]]) {
    const summary = profileTop(profile, N);
    console.log(`profile: ${label}, ${summary.busy.toFixed(2)} ms sampled busy per message; most self time per message:`);
    // The bundle is minified: a few characters of the source at each place name it.
    const sources = new Map();
    for (const [key, t, at] of summary.top) {
      let context = "";
      if (at) {
        if (!sources.has(at.url)) sources.set(at.url, await alice.page.evaluate((u) => fetch(u).then((r) => r.text()).catch(() => ""), at.url));
        const line = sources.get(at.url).split("\n")[at.lineNumber] ?? "";
        context = `  «${line.slice(at.columnNumber, at.columnNumber + 90)}»`;
      }
      console.log(`    ${t.toFixed(2)} ms  ${key}${context}`);
    }
  }
} finally {
  await cluster.stop();
}
