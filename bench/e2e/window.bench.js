// Enter at A to the row stored at B with no debugging protocol attached:
// the program as a user runs it, `build/corvalin` opening its own window,
// on a virtual X display (Xvfb), typed into with xdotool. The same two
// users, the same conversation and the same measure run before and after
// it in the harness's pages (which playwright drives over the debugging
// protocol), so the three figures come from one run on one machine.
//
//   (1) attached: two harness instances; alice and bob made on the set-up
//       screen and made contacts; the raw data-channel round trip between
//       the two pages; then one message at a time, from the Enter keydown
//       in A's composer (stamped in the page) to the commit that put the
//       row in B's database, as B's write-ahead log shows it;
//   (2) windows: the same data directories, each back end started with its
//       window (CORVALIN_BROWSER is windowBrowser.js, which starts Chromium
//       with the host's arguments and hands the benchmark the session);
//       both identities unlocked over the bridge, the conversation opened
//       and the composer focused by clicks at the places the harness pages
//       showed them, then one message at a time, from the moment the Return
//       keystroke is handed to the X server to the same commit;
//   (3) attached again, after the windows are closed: the load may drift.
//
// In every phase alike, B's back end is asked from node over its POST route
// with its session (db_get_messages_since from the last id seen) which row
// came, once the message has had time to arrive; the row's time is read from
// B's log (walCommits.js).
//
// The window's figure also holds the keystroke's way through the X server
// and the browser process to the page, which the attached figure (stamped at
// the page's keydown) leaves out; xdotool's own acknowledgement of each
// keystroke bounds the first part.

import { spawn, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { BROWSER_BIN, CORVALIN_BIN, PASSWORD, startDiscovery, unlock } from "../../tests/e2e/harness.js";
import {
  WAIT,
  becomeContacts,
  bridgeFrom,
  cpuSecondsUnder,
  dataChannelRoundTrips,
  installClock,
  invoke,
  ms,
  nodeBridge,
  printMachine,
  printStats,
  setUp,
  skipReason,
  stampSends,
  startCluster,
  stats,
  until,
  intArg,
  wallNow,
} from "./common.js";
import { watchCommits } from "./walCommits.js";

const arg = (name, fallback) => intArg(name, fallback, 10_000);
const COUNT = arg("latency", 100);
const WARM_UP = 5;
const RECEIVER_IN_BACKGROUND = process.env.RECEIVER_FOCUSED !== "1";
// B is first asked this long after the Return, far more than a message takes,
// so nothing asks its back end anything while a message is on its way; the
// time comes from B's log. Slower messages are polled for after that.
const LOOK_AFTER_MS = 30;
const POLL_GAP_MS = 5;
const TYPED_SETTLE_MS = Number(process.env.TYPED_SETTLE_MS ?? 400);
const IDLE_SAMPLE_MS = 5_000;
// Between the pings of the data-channel limit from rest: about the gap between two messages.
const DC_REST_MS = 100;
// The window's size (windowBrowser.js's --window-size) and the harness pages' viewport.
const VIEWPORT = { width: 768, height: 600 };
// Where the second window is moved, so the two never overlap on the display.
const SECOND_WINDOW_X = 800;
const WINDOW_BROWSER = fileURLToPath(new URL("./windowBrowser.js", import.meta.url));

const skip = skipReason() ?? missingTools();
if (skip) {
  console.log(`# skipping: ${skip}`);
  process.exit(0);
}

function missingTools() {
  for (const tool of ["Xvfb", "xdotool"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) return `${tool} is not installed (scripts/setup installs it)`;
  }
  return null;
}


/**
 * CPU time per message of `cpu()` (seconds so far) over `loop`, less what
 * the same processes take idle at that place: a few seconds with nothing
 * typed first. Milliseconds.
 */
async function cpuPerMessage(cpu, messages, loop) {
  const idleStart = cpu();
  const idleWall = wallNow();
  await sleep(IDLE_SAMPLE_MS);
  const idlePerMs = (cpu() - idleStart) / (wallNow() - idleWall);
  const start = cpu();
  const wall = wallNow();
  await loop();
  const used = cpu() - start;
  return { idle: idlePerMs * 1000 * 1000, perMessage: ((used - idlePerMs * (wallNow() - wall)) / messages) * 1000 };
}

/** CPU seconds so far of one process itself (the X server has no children to count). */
function ownCpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

/**
 * Waits `LOOK_AFTER_MS`, then polls B until a row from `senderId` past `state.last` arrives (moving
 * `state.last` on): the wall-clock time of the commit that stored it, read
 * from B's log through `commits` (watchCommits), and the row's
 * `timestamp`, the time A's interface made the message once its body was
 * sealed (whole milliseconds, on the same clock: both run here).
 */
async function untilStored(bridge, commits, senderId, state, what, timeout = WAIT.timeout) {
  const deadline = Date.now() + timeout;
  await sleep(LOOK_AFTER_MS);
  for (;;) {
    const rows = await bridge.call("db_get_messages_since", { lastId: state.last });
    if (rows.length > 0) state.last = rows.at(-1).id;
    const row = rows.find((r) => r.senderPeerId === senderId);
    if (row) {
      const at = commits.commitTime(row.id);
      if (at === null) throw new Error(`${what} (${row.id}) is in B's store but in no commit of its log seen since the watch began`);
      return { at, made: row.timestamp };
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} at B`);
    await sleep(POLL_GAP_MS);
  }
}

/** Latencies split where A made the message: input to made, made to stored. */
function timing() {
  const t = { total: [], toMade: [], madeToStored: [] };
  t.add = (start, { at, made }) => {
    t.total.push(at - start);
    t.toMade.push(made - start);
    t.madeToStored.push(at - made);
  };
  return t;
}

function printTiming(label, t, start) {
  printStats(`${label}: ${start} to stored at B`, t.total);
  printStats(`    ${start} to the message made at A (after its encrypt_for_peer; the row's timestamp, whole ms)`, t.toMade);
  printStats(`    made at A to stored at B`, t.madeToStored);
}

function printCpu(label, cpu) {
  console.log(`${label}: CPU ${ms(cpu.perMessage)} per message typed and stored, above ${ms(cpu.idle)} per second idle`);
}

const center = async (locator) => {
  const box = await locator.boundingBox();
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
};

// ---- (1) and (3): the harness's pages -----------------------------------------

async function attachedRun(root, discovery, { fresh }) {
  const cluster = await startCluster({
    instances: 2,
    discoveryUrl: discovery.url,
    viewport: VIEWPORT,
    prepareDataDir: fresh ? undefined : (dir, i) => cpSync(join(root, `instance-${i}`), dir, { recursive: true }),
  });
  try {
    const [a, b] = cluster.instances.map((instance) => instance.page);
    // Only one window can hold the keyboard: with A's, B's window is in the
    // background, where a message that arrives also plays the notification
    // sound. A headless page always has focus; B's says it has none, so
    // both kinds of run do the same work.
    if (RECEIVER_IN_BACKGROUND) {
      await cluster.instances[1].context.addInitScript(() => {
        Document.prototype.hasFocus = () => false;
      });
      await b.reload();
    }
    if (fresh) {
      await Promise.all([setUp(a, "alice"), setUp(b, "bob")]);
    } else {
      await Promise.all([unlock(a), unlock(b)]);
    }
    const aId = (await invoke(a, "get_identity_info")).public_key;
    const bId = (await invoke(b, "get_identity_info")).public_key;
    if (fresh) await becomeContacts(a, "alice", b, "bob", bId);
    const aRow = a.getByTestId("contact-row").filter({ hasText: "bob" });
    const bRow = b.getByTestId("contact-row").filter({ hasText: "alice" });
    await aRow.click();
    await bRow.click();
    await a.getByText("encrypted", { exact: true }).waitFor(WAIT);
    const composer = a.getByLabel("Message bob", { exact: true });
    // Where the windows will be clicked: the same interface at the same size.
    const places = { aRow: await center(aRow), bRow: await center(bRow), composer: await center(composer) };

    const dc = await dataChannelRoundTrips(a, b);
    const dcAtRest = await dataChannelRoundTrips(a, b, 50, 5, { gapMs: DC_REST_MS });
    await installClock(a);
    await stampSends(a);
    const bBridge = await nodeBridge(cluster.instances[1]);
    const latencies = timing();
    // The browser's processes: everything this script started but the back
    // ends and the discovery server. Its debugger work is in it too.
    const others = [...cluster.instances.map((instance) => instance.process.pid), discovery.process.pid];
    let browserCpu;
    const commits = watchCommits(cluster.instances[1].dataDir);
    try {
      const state = { last: (await bBridge.call("db_get_messages_since", { lastId: "" })).at(-1)?.id ?? "" };
      browserCpu = await cpuPerMessage(() => cpuSecondsUnder(process.pid, others), WARM_UP + COUNT, async () => {
        for (let i = 0; i < WARM_UP + COUNT; i++) {
          await composer.fill(`attached ${i} ${"x".repeat(i % 40)}`);
          // As in the windows: the Return follows the text after a pause.
          await sleep(TYPED_SETTLE_MS);
          const storing = untilStored(bBridge, commits, aId, state, `message ${i}`);
          await composer.press("Enter");
          const stored = await storing;
          const sent = await a.evaluate((n) => window.__sent[n], i);
          if (i >= WARM_UP) latencies.add(sent, stored);
        }
      });
    } finally {
      commits.stop();
      bBridge.close();
    }
    for (const instance of cluster.instances) await instance.stopBackend();
    if (fresh) for (const instance of cluster.instances) cpSync(instance.dataDir, join(root, `instance-${instance.index}`), { recursive: true });
    return { aId, bId, places, dc, dcAtRest, latencies, browserCpu };
  } finally {
    await cluster.stop();
  }
}

// ---- (2): the program's own windows -------------------------------------------

async function startDisplay() {
  for (let n = 90; n < 130; n++) {
    if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const child = spawn("Xvfb", [`:${n}`, "-screen", "0", "1600x700x24", "-nolisten", "tcp"], { stdio: "ignore" });
    try {
      await until(`the X display :${n}`, () => existsSync(`/tmp/.X11-unix/X${n}`) || child.exitCode !== null, 10_000, 50);
    } catch (err) {
      child.kill();
      throw err;
    }
    if (child.exitCode === null) return { display: `:${n}`, child };
  }
  throw new Error("no free X display number from :90 to :129");
}

/** xdotool reading commands from its input; each batch resolves when xdotool has run it. */
function startXdo(display) {
  const child = spawn("xdotool", ["-"], { env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "pipe", "inherit"] });
  const waiting = [];
  let buffered = "";
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf("\n")) >= 0) {
      buffered = buffered.slice(end + 1);
      waiting.shift()?.(wallNow());
    }
  });
  return {
    /** Runs the lines; resolves with the time xdotool answered after the last one. */
    run(lines) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${lines.join("\n")}\ngetmouselocation\n`);
      });
    },
    stop() {
      child.stdin.end();
      child.kill();
    },
  };
}

function xdotool(display, args) {
  const done = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8", timeout: 30_000 });
  if (done.status !== 0) throw new Error(`xdotool ${args.join(" ")} failed: ${done.stderr}`);
  return done.stdout.trim();
}

async function windowRun(root, discovery) {
  const x = await startDisplay();
  const hosts = [];
  let xdo = null;
  const bridges = [];
  try {
    for (const i of [0, 1]) {
      const home = join(root, `home-${i}`);
      mkdirSync(join(home, ".config"), { recursive: true, mode: 0o700 });
      const session = join(root, `session-${i}.json`);
      const go = join(root, `go-${i}`);
      for (const file of [session, `${session}.pid`, go]) rmSync(file, { force: true });
      const env = {
        ...process.env,
        DISPLAY: x.display,
        HOME: home,
        XDG_CONFIG_HOME: join(home, ".config"),
        CORVALIN_DATA_DIR: join(root, `instance-${i}`),
        CORVALIN_DISCOVERY_URL: discovery.url,
        CORVALIN_BROWSER: WINDOW_BROWSER,
        CORVALIN_BENCH_CHROMIUM: BROWSER_BIN,
        CORVALIN_BENCH_SESSION: session,
        CORVALIN_BENCH_GO: go,
        CORVALIN_BENCH_WINDOW_SIZE: `${VIEWPORT.width},${VIEWPORT.height}`,
      };
      const child = spawn(CORVALIN_BIN, [], { env, stdio: ["ignore", "ignore", "pipe"] });
      const host = { child, session, go, stderr: "" };
      child.stderr.on("data", (chunk) => (host.stderr += chunk));
      hosts.push(host);
    }
    for (const host of hosts) {
      await until("the window program's session", () => existsSync(host.session) || host.child.exitCode !== null, WAIT.timeout, 20);
      if (host.child.exitCode !== null) throw new Error(`corvalin ended at start: ${host.stderr}`);
      const { origin, cookie } = JSON.parse(readFileSync(host.session, "utf8"));
      const bridge = bridgeFrom(origin, cookie);
      bridges.push(bridge);
      // The window then opens on the main screen, as after the unlock screen.
      await bridge.call("unlock_identity", { password: PASSWORD, username: null });
      writeFileSync(host.go, "");
    }
    const health = discovery.url.replace(/^ws:/, "http:") + "/health";
    await until("both windows registered at the discovery server", async () => (await (await fetch(health)).json()).peers >= 2, 60_000, 100);
    const windows = [];
    for (const [i, host] of hosts.entries()) {
      await until("the browser's process id", () => existsSync(`${host.session}.pid`), WAIT.timeout, 20);
      const pid = readFileSync(`${host.session}.pid`, "utf8").trim();
      const id = xdotool(x.display, ["search", "--sync", "--onlyvisible", "--pid", pid]).split("\n")[0];
      const left = i === 0 ? 0 : SECOND_WINDOW_X;
      xdotool(x.display, ["windowmove", "--sync", id, String(left), "0"]);
      windows.push({ id, left });
    }
    xdo = startXdo(x.display);
    const click = (w, place) => xdo.run([`mousemove ${w.left + place.x} ${place.y}`, "click 1"]);
    return { x, hosts, bridges, windows, xdo, click };
  } catch (err) {
    await stopWindows({ x, hosts, bridges, xdo });
    throw err;
  }
}

async function stopWindows({ x, hosts, bridges, xdo }) {
  xdo?.stop();
  for (const bridge of bridges) bridge.close();
  await Promise.all(
    hosts.map(
      (host) =>
        new Promise((resolve) => {
          if (host.child.exitCode !== null) return resolve();
          const timer = setTimeout(() => host.child.kill("SIGKILL"), 10_000);
          host.child.once("exit", () => {
            clearTimeout(timer);
            resolve();
          });
          host.child.kill("SIGTERM");
        }),
    ),
  );
  x.child.kill();
}

async function measureWindows(root, discovery, { aId, places }) {
  const run = await windowRun(root, discovery);
  let commits = null;
  try {
    const { windows, xdo, click, bridges, hosts } = run;
    const [aWindow, bWindow] = windows;
    const bBridge = bridges[1];
    const state = { last: (await bBridge.call("db_get_messages_since", { lastId: "" })).at(-1)?.id ?? "" };
    // Taken once the back end has B's database open, so its log exists.
    commits = watchCommits(join(root, "instance-1"));
    // Opening the conversation on both sides and focusing A's composer; the
    // first message shows whether the clicks landed, so they are tried again
    // until one arrives. Typed text has no spaces: xdotool reads its input as words.
    let opened = false;
    for (let attempt = 0; attempt < 5 && !opened; attempt++) {
      await click(bWindow, places.bRow);
      await click(aWindow, places.aRow);
      await sleep(500);
      await click(aWindow, places.composer);
      await xdo.run([`type --delay 1 warm-up-${attempt}`]);
      await xdo.run(["key --delay 0 Return"]);
      opened = await untilStored(bBridge, commits, aId, state, "the first message", 15_000)
        .then(() => true)
        .catch(() => false);
    }
    if (!opened) throw new Error("no message typed into A's window reached B: the clicks did not open the conversation");

    const latencies = timing();
    const acks = [];
    const windowsCpu = () => hosts.reduce((sum, host) => sum + cpuSecondsUnder(host.child.pid, []), 0) + ownCpuSeconds(run.x.child.pid);
    const browserCpu = await cpuPerMessage(windowsCpu, WARM_UP + COUNT, async () => {
      for (let i = 0; i < WARM_UP + COUNT; i++) {
        await xdo.run([`type --delay 1 window-${i}`]);
        // Each keystroke is an event the page handles (the composer redraws and
        // a typing notice may go out); the Return must not queue behind them.
        await sleep(TYPED_SETTLE_MS);
        const pressed = wallNow();
        const acked = xdo.run(["key --delay 0 Return"]);
        const stored = await untilStored(bBridge, commits, aId, state, `message ${i}`);
        if (i >= WARM_UP) {
          latencies.add(pressed, stored);
          acks.push((await acked) - pressed);
        }
      }
    });
    return { latencies, acks, browserCpu };
  } finally {
    commits?.stop();
    await stopWindows(run);
  }
}

async function main() {
  printMachine(`window: ${COUNT} messages one at a time, in the harness's pages, in the program's own windows, in the harness's pages again`);
  const root = mkdtempSync(join(tmpdir(), "corvalin-window-bench-"));
  const discovery = await startDiscovery();
  try {
    const first = await attachedRun(root, discovery, { fresh: true });
    printStats(`(1) attached: raw data-channel round trip`, first.dc);
    printStats(`(1) attached: the same, each ping ${DC_REST_MS} ms after the last (from rest)`, first.dcAtRest);
    printTiming(`(1) attached`, first.latencies, "Enter keydown");
    printCpu(`(1) attached: the browser (both pages, its debugger's work included)`, first.browserCpu);
    printMachine("(2) windows");
    const windowed = await measureWindows(root, discovery, first);
    printTiming(`(2) windows, no debugger`, windowed.latencies, "Return handed to X");
    printStats(`(2) windows: xdotool's acknowledgement of the Return after it was handed over`, windowed.acks);
    printCpu(`(2) windows: both windows' Chromium and the X server`, windowed.browserCpu);
    printMachine("(3) attached again");
    const second = await attachedRun(root, discovery, { fresh: false });
    printStats(`(3) attached: raw data-channel round trip`, second.dc);
    printStats(`(3) attached: the same, each ping ${DC_REST_MS} ms after the last (from rest)`, second.dcAtRest);
    printTiming(`(3) attached`, second.latencies, "Enter keydown");
    printCpu(`(3) attached: the browser (both pages, its debugger's work included)`, second.browserCpu);

    const w = stats(windowed.latencies.total);
    for (const [label, run] of [["(1)", first], ["(3)", second]]) {
      const s = stats(run.latencies.total);
      const d = stats(run.dc);
      const r = stats(run.dcAtRest);
      const m = stats(run.latencies.madeToStored);
      const wm = stats(windowed.latencies.madeToStored);
      console.log(
        `${label} windows against attached: median ${(w.median / s.median).toFixed(2)}x, min ${(w.min / s.min).toFixed(2)}x; ` +
          `against ${label}'s data-channel round trip (median ${ms(d.median)}): windows ${(w.median / d.median).toFixed(1)}x, attached ${(s.median / d.median).toFixed(1)}x (goal 3x); ` +
          `from rest (median ${ms(r.median)}): windows ${(w.median / r.median).toFixed(1)}x, attached ${(s.median / r.median).toFixed(1)}x; ` +
          `made at A to stored at B: windows ${(wm.median / r.median).toFixed(1)}x, attached ${(m.median / r.median).toFixed(1)}x of the round trip from rest`,
      );
    }
  } finally {
    await discovery.stop();
    rmSync(root, { recursive: true, force: true });
  }
}

await main();
