// File transfer between two instances over the local discovery server, with
// two same-run limits, each run in turn:
//
// - transfer: 150 MiB from the click on "accept" reaching B's page to B's
//   card showing "done" in its DOM, both stamped in B's page (every chunk
//   read through A's back end, sent, received, checked and saved through
//   B's back end);
// - bare texts: a bare pair of data channels between the same two pages
//   (signalled from here, no back end at all) carrying the same 150 MiB as
//   the same messages (base64 chunks of 64 KiB in JSON, made once), paced on
//   the same queue marks, from the first send to the last arrival;
// - raw binary: the same pair carrying the 150 MiB as 64 KiB binary
//   messages, the same pacing (a text protocol's base64 caps it at 0.75 of
//   this).
//
// For each, MiB/s and CPU seconds per MiB summed over every process of the
// browser and both back ends (from /proc; the discovery server is left out),
// over 3 runs (RUNS), min and median, with the ratios to the transfer.
// Page memory during the first transfer: each page's JS heap together with
// the backing stores of its array buffers (CDP Runtime.getHeapUsage:
// usedSize + backingStorageSize), sampled every 250 ms from the accept to
// "done"; printed as the peak above the figure before the offer.
//
// The pages run in quietBrowser.js, a Chromium whose debugging pipe leaves
// the Network domain off: with it on, every bridge request and frame of the
// transfer is copied to the driver (and the bare pair's data channels are
// not), which charges the transfer alone for the observer. No debugger is
// attached while the runs are measured (the memory sampling of the first
// transfer is its own pass, left out of the figures).
// --network-events runs the plain Chromium instead, for comparison.
//
// Both pages run in one browser, whose one network service carries both
// ends' data channel and both back ends' bridge bytes; --browser-per-user
// gives each page a browser of its own, as on two machines.
//
// Run by hand: node files.bench.js  (about 5 minutes on an idle machine).
// RUNS (default 3), SIZE_MIB (default 150). Asserts nothing.
// --breakdown: with each measured run, its CPU seconds by process (each
// page's renderer, the network service, the GPU process, the browser, each
// back end) and, for the pages and the network service, by thread name.
// --profile: after the memory pass, one more transfer with a CPU profile of
// each page's main thread (its own pass, under the debugger, left out of
// the figures): the functions with the most self time.
// --queue: after the memory pass, one transfer and one bare run more with
// the sender's channel queue (bufferedAmount) sampled every 10 ms in the
// page: how often it stood empty or low, i.e. whether the sender kept the
// channel fed.

import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

if (!process.argv.includes("--network-events")) {
  process.env.CORVALIN_E2E_BROWSER ??= fileURLToPath(new URL("./quietBrowser.js", import.meta.url));
}
const { cpuSecondsUnder, printMachine, setUpUsers, skipReason, startCluster, stats } = await import("./common.js");

const skip = skipReason();
if (skip) {
  console.log(`skipping: ${skip}`);
  process.exit(0);
}

const RUNS = Number(process.env.RUNS ?? 3);
const BREAKDOWN = process.argv.includes("--breakdown");
const PROFILE = process.argv.includes("--profile");
const QUEUE = process.argv.includes("--queue");
const SIZE_MIB = Number(process.env.SIZE_MIB ?? 150);
const BROWSER_PER_USER = process.argv.includes("--browser-per-user");
const MiB = 1024 * 1024;
const WAIT = { timeout: 60_000 };

function writeFile(path, size) {
  const fd = openSync(path, "w");
  const block = Buffer.alloc(MiB);
  for (let at = 0, n = 0; at < size; at += MiB, n++) {
    for (let i = 0; i < block.length; i += 4096) block.writeUInt32LE((n * 257 + i) >>> 0, i);
    writeSync(fd, block, 0, Math.min(MiB, size - at));
  }
  closeSync(fd);
}

function card(page, fileName) {
  return page.getByTestId("message-list").locator("div.rounded.border").filter({ hasText: fileName });
}

/** A bare data channel from A's page to B's page; resolves once it is open. */
async function barePair(a, b) {
  await b.evaluate(() => {
    window.__bare = new RTCPeerConnection();
    window.__bareGot = { count: 0, bytes: 0, last: 0 };
    window.__bare.ondatachannel = (event) => {
      event.channel.onmessage = (m) => {
        window.__bareGot.count++;
        window.__bareGot.bytes += m.data.length;
        window.__bareGot.last = performance.timeOrigin + performance.now();
      };
    };
    window.__bareIce = [];
    window.__bare.onicecandidate = (e) => e.candidate && window.__bareIce.push(e.candidate.toJSON());
  });
  const offer = await a.evaluate(async () => {
    window.__bare = new RTCPeerConnection();
    window.__bareIce = [];
    window.__bare.onicecandidate = (e) => e.candidate && window.__bareIce.push(e.candidate.toJSON());
    window.__bareChannel = window.__bare.createDataChannel("bare", { ordered: true });
    const o = await window.__bare.createOffer();
    await window.__bare.setLocalDescription(o);
    return o;
  });
  const answer = await b.evaluate(async (o) => {
    await window.__bare.setRemoteDescription(o);
    const ans = await window.__bare.createAnswer();
    await window.__bare.setLocalDescription(ans);
    return ans;
  }, offer);
  await a.evaluate((ans) => window.__bare.setRemoteDescription(ans), answer);
  await new Promise((resolve) => setTimeout(resolve, 500));
  const aIce = await a.evaluate(() => window.__bareIce);
  const bIce = await b.evaluate(() => window.__bareIce);
  await b.evaluate(async (list) => {
    for (const c of list) await window.__bare.addIceCandidate(c);
  }, aIce);
  await a.evaluate(async (list) => {
    for (const c of list) await window.__bare.addIceCandidate(c);
  }, bIce);
  await a.waitForFunction(() => window.__bareChannel.readyState === "open", null, WAIT);
}

/** Sends `size` bytes as file-chunk messages over the bare channel; the seconds to the last arrival. */
async function bareRun(a, b, size) {
  await b.evaluate(() => (window.__bareGot = { count: 0, bytes: 0, last: 0 }));
  const total = Math.ceil(size / 65536);
  const start = await a.evaluate(async (chunks) => {
    const ch = window.__bareChannel;
    const bytes = new Uint8Array(65536);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
    const data = bytes.toBase64();
    const HIGH = 4 * 1024 * 1024;
    const LOW = 1024 * 1024;
    const t0 = performance.timeOrigin + performance.now();
    for (let i = 0; i < chunks; i++) {
      while (ch.bufferedAmount > HIGH) {
        await new Promise((resolve) => {
          ch.bufferedAmountLowThreshold = LOW;
          ch.onbufferedamountlow = resolve;
        });
      }
      ch.send(JSON.stringify({ type: "file-chunk", fileId: "bench", chunkIndex: i, totalChunks: chunks, data }));
    }
    return t0;
  }, total);
  await b.waitForFunction((n) => window.__bareGot.count >= n, total, { timeout: 300_000, polling: 20 });
  const last = await b.evaluate(() => window.__bareGot.last);
  return (last - start) / 1000;
}

/** Sends `size` bytes as 64 KiB binary messages over the bare channel; the seconds to the last arrival. */
async function rawRun(a, b, size) {
  await b.evaluate(() => (window.__bareGot = { count: 0, bytes: 0, last: 0 }));
  const total = Math.ceil(size / 65536);
  const start = await a.evaluate(async (chunks) => {
    const ch = window.__bareChannel;
    ch.binaryType = "arraybuffer";
    const bytes = new Uint8Array(65536);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) & 255;
    const HIGH = 4 * 1024 * 1024;
    const LOW = 1024 * 1024;
    const t0 = performance.timeOrigin + performance.now();
    for (let i = 0; i < chunks; i++) {
      while (ch.bufferedAmount > HIGH) {
        await new Promise((resolve) => {
          ch.bufferedAmountLowThreshold = LOW;
          ch.onbufferedamountlow = resolve;
        });
      }
      ch.send(bytes);
    }
    return t0;
  }, total);
  await b.waitForFunction((n) => window.__bareGot.count >= n, total, { timeout: 300_000, polling: 20 });
  const last = await b.evaluate(() => window.__bareGot.last);
  return (last - start) / 1000;
}

/** Clock ticks per second of /proc/<pid>/stat. */
const TICKS = 100;

function ownCpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / TICKS;
  } catch {
    return 0;
  }
}

/** CPU seconds so far of the browser (every process under this one but the back ends and the server) and of both back ends. */
function cpuNow(backendPids, serverPid) {
  const browser = cpuSecondsUnder(process.pid, [...backendPids, serverPid]);
  const backEnds = backendPids.reduce((sum, pid) => sum + ownCpuSeconds(pid) + cpuSecondsUnder(pid, []), 0);
  return { browser, backEnds };
}

function statFields(path) {
  try {
    const stat = readFileSync(path, "utf8");
    return { comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), fields: stat.slice(stat.lastIndexOf(")") + 2).split(" ") };
  } catch {
    return null;
  }
}

/** What a browser process is, from its command line. */
function roleOf(pid, pages) {
  if (pages.has(pid)) return pages.get(pid);
  let cmd = "";
  try {
    cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
  } catch {
    return "gone";
  }
  if (cmd.includes("--utility-sub-type=network.mojom.NetworkService")) return "network service";
  if (cmd.includes("--type=gpu-process")) return "gpu";
  if (cmd.includes("--type=renderer")) return "other renderer";
  if (cmd.includes("--type=")) return "other browser process";
  if (cmd.includes("chromium")) return "browser";
  return "driver";
}

/** Thread names of a process with their CPU ticks so far ("(ended threads)": what threads gone meanwhile used). */
function threadTicks(pid) {
  const out = new Map();
  const whole = statFields(`/proc/${pid}/stat`);
  if (!whole) return out;
  let sum = 0;
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    const t = statFields(`/proc/${pid}/task/${tid}/stat`);
    if (!t) continue;
    const ticks = Number(t.fields[11]) + Number(t.fields[12]);
    const name = t.comm.replace(/\d+$/, "#");
    out.set(name, (out.get(name) ?? 0) + ticks);
    sum += ticks;
  }
  out.set("(ended threads)", Number(whole.fields[11]) + Number(whole.fields[12]) - sum);
  return out;
}

/** Every process under the driver and the back ends, by role, with per-thread ticks for the pages and the network service. */
function cpuByRole(pids) {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const st = statFields(`/proc/${entry}/stat`);
    if (st) parent.set(Number(entry), Number(st.fields[1]));
  }
  const roles = new Map();
  const add = (role, pid, withThreads) => {
    const r = roles.get(role) ?? { ticks: 0, threads: new Map() };
    roles.set(role, r);
    const st = statFields(`/proc/${pid}/stat`);
    if (!st) return;
    r.ticks += Number(st.fields[11]) + Number(st.fields[12]);
    if (withThreads) for (const [name, t] of threadTicks(pid)) r.threads.set(name, (r.threads.get(name) ?? 0) + t);
  };
  const skip = new Set([...pids.backEnds, pids.server]);
  for (const pid of parent.keys()) {
    let under = false;
    for (let p = parent.get(pid); p > 1; p = parent.get(p) ?? 0) {
      if (skip.has(p)) break;
      if (p === process.pid) {
        under = true;
        break;
      }
    }
    if (!under || skip.has(pid)) continue;
    const role = roleOf(pid, pids.pages);
    add(role, pid, role.startsWith("page") || role === "network service");
  }
  pids.backEnds.forEach((pid, i) => add(`back end ${"AB"[i]}`, pid, true));
  return roles;
}

function printBreakdown(before, after) {
  const rows = [...after.entries()].map(([role, r]) => [role, (r.ticks - (before.get(role)?.ticks ?? 0)) / TICKS, r]);
  rows.sort((x, y) => y[1] - x[1]);
  for (const [role, seconds, r] of rows) {
    if (seconds < 0.05) continue;
    const threads = [...r.threads.entries()]
      .map(([name, t]) => [name, (t - (before.get(role)?.threads.get(name) ?? 0)) / TICKS])
      .filter(([, t]) => t >= 0.1)
      .sort((x, y) => y[1] - x[1])
      .map(([name, t]) => `${name} ${fmt(t)}`)
      .join(", ");
    console.log(`      ${role.padEnd(22)} ${fmt(seconds).padStart(6)} s${threads ? `  (${threads})` : ""}`);
  }
}

/** The renderer process of each page, told by a second of work done in it. */
async function pagePids(pages) {
  const found = new Map();
  for (const [label, page] of pages) {
    const renderers = () => {
      const out = new Map();
      for (const entry of readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
          if (!readFileSync(`/proc/${entry}/cmdline`, "utf8").includes("--type=renderer")) continue;
        } catch {
          continue;
        }
        out.set(Number(entry), ownCpuSeconds(Number(entry)));
      }
      return out;
    };
    const before = renderers();
    await page.evaluate(() => {
      const end = performance.now() + 1500;
      while (performance.now() < end);
    });
    const after = renderers();
    let best = 0;
    let pid = 0;
    for (const [p, t] of after) if (t - (before.get(p) ?? t) > best) [best, pid] = [t - (before.get(p) ?? t), p];
    if (pid) found.set(pid, label);
  }
  return found;
}

/** Runs `run` (which answers its seconds) and gives MiB/s and CPU seconds per MiB of the whole. */
async function measured(label, mib, pids, run) {
  const roles = BREAKDOWN ? cpuByRole(pids) : null;
  const before = cpuNow(pids.backEnds, pids.server);
  const seconds = await run();
  const after = cpuNow(pids.backEnds, pids.server);
  const browser = after.browser - before.browser;
  const backEnds = after.backEnds - before.backEnds;
  const result = { rate: mib / seconds, cpuPerMiB: (browser + backEnds) / mib, browser, backEnds };
  console.log(
    `  ${label.padEnd(12)} ${fmt(result.rate)} MiB/s, CPU ${result.cpuPerMiB.toFixed(3)} s/MiB (browser ${fmt(browser)} s, back ends ${fmt(backEnds)} s)`,
  );
  if (roles) printBreakdown(roles, cpuByRole(pids));
  return result;
}

async function transferRun(alice, bob, path, name) {
  alice.instance.answerFileDialog([path]);
  await alice.page.getByRole("button", { name: "Attach files" }).click();
  await alice.page.getByRole("button", { name: "send 1 file" }).click(WAIT);
  const accept = card(bob.page, name).getByRole("button", { name: "accept" });
  await accept.waitFor(WAIT);
  // Both ends are stamped in B's page, as the bare runs' are in theirs: the
  // click as it reaches the page, "done" as it reaches the card's DOM, with
  // none of the driver's own round trips to act and to look in between.
  await bob.page.evaluate((fileName) => {
    const stamps = (window.__transfer = { clicked: 0, done: 0 });
    const now = () => performance.timeOrigin + performance.now();
    document.addEventListener(
      "click",
      (e) => {
        if (!stamps.clicked && e.target instanceof Element && e.target.closest("button")?.textContent?.trim() === "accept") stamps.clicked = now();
      },
      { capture: true, once: false },
    );
    const showsDone = () =>
      [...document.querySelectorAll('[data-testid="message-list"] div.rounded.border')].some(
        (c) => c.textContent.includes(fileName) && [...c.querySelectorAll("*")].some((el) => el.childElementCount === 0 && el.textContent === "done"),
      );
    const observer = new MutationObserver(() => {
      if (!stamps.clicked || !showsDone()) return;
      stamps.done = now();
      observer.disconnect();
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  }, name);
  await accept.click();
  await card(bob.page, name).getByText("done", { exact: true }).waitFor({ timeout: 600_000 });
  const { clicked, done } = await bob.page.evaluate(() => window.__transfer);
  if (!clicked || !done || done < clicked) throw new Error(`the transfer's stamps are missing: clicked ${clicked}, done ${done}`);
  return (done - clicked) / 1000;
}

async function heapOf(session) {
  const usage = await session.send("Runtime.getHeapUsage");
  return usage.usedSize + (usage.backingStorageSize ?? 0);
}

const fmt = (v) => v.toFixed(1);

/** Samples, every 10 ms, the queue of the data channel the page sent on last (the app's or the bare one). */
async function watchQueue(page) {
  await page.evaluate(() => {
    if (!window.__queueHooked) {
      window.__queueHooked = true;
      const send = RTCDataChannel.prototype.send;
      RTCDataChannel.prototype.send = function (data) {
        window.__queueChannel = this;
        return send.call(this, data);
      };
    }
    // The bridge socket's read round trips: sent to answered, by request id.
    if (!window.__readsHooked) {
      window.__readsHooked = true;
      const wsSend = WebSocket.prototype.send;
      const watched = new Map();
      WebSocket.prototype.send = function (data) {
        if (!watched.has(this)) {
          const socket = watched.size;
          watched.set(this, socket);
          this.addEventListener("message", (ev) => {
            if (!(ev.data instanceof ArrayBuffer) || ev.data.byteLength < 8) return;
            const key = `${socket}:${new DataView(ev.data).getUint32(0, true)}`;
            const sent = window.__readSent.get(key);
            if (sent !== undefined) {
              window.__readSent.delete(key);
              window.__readTimes.push(performance.now() - sent);
            }
          });
        }
        if (typeof data === "string" && data.includes('"read_file_bytes"')) {
          const key = `${watched.get(this)}:${Number(/^\{"id":(\d+)/.exec(data)?.[1])}`;
          window.__readSent.set(key, performance.now());
          window.__readInFlight.push(window.__readSent.size);
        }
        return wsSend.call(this, data);
      };
    }
    window.__readSent = new Map();
    window.__readTimes = [];
    window.__readInFlight = [];
    window.__queue = [];
    window.__queueTimer = setInterval(() => {
      const ch = window.__queueChannel;
      if (ch) window.__queue.push(ch.bufferedAmount);
    }, 10);
  });
}

function printQueue(label, samples) {
  const MiB = 1024 * 1024;
  // From the first sample with data queued to the last: the run itself.
  const first = samples.findIndex((v) => v > 0);
  let last = samples.length - 1;
  while (last > first && samples[last] === 0) last--;
  const run = first < 0 ? [] : samples.slice(first, last + 1);
  const share = (test) => `${((run.filter(test).length / Math.max(1, run.length)) * 100).toFixed(0)} %`;
  console.log(
    `  queue, ${label}: ${run.length} samples; empty ${share((v) => v === 0)}, under 256 KiB ${share((v) => v < MiB / 4)}, under 1 MiB ${share((v) => v < MiB)}, 1-4 MiB ${share((v) => v >= MiB && v <= 4 * MiB)}, over 4 MiB ${share((v) => v > 4 * MiB)}`,
  );
}

/** Main-thread seconds of a CDP CPU profile and the functions with the most self time. */
function printProfile(label, profile, top = 24) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((node) => [node.id, node]));
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    if (!node) continue;
    const { functionName, url, lineNumber } = node.callFrame;
    const file = url ? url.replace(/^.*\//, "") : "";
    const key = `${functionName || "(anonymous)"} ${file}${file ? `:${lineNumber + 1}` : ""}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1e6);
  }
  const rows = [...self.entries()].filter(([key]) => !key.startsWith("(idle)")).sort((x, y) => y[1] - x[1]);
  const busy = rows.reduce((sum, [, t]) => sum + t, 0);
  console.log(`  ${label}: main thread busy ${busy.toFixed(2)} s; most self time:`);
  for (const [key, t] of rows.slice(0, top)) console.log(`    ${t.toFixed(3)} s ${((t / busy) * 100).toFixed(1).padStart(5)} %  ${key}`);
}

printMachine("file transfer");
console.log(`browser: ${process.env.CORVALIN_E2E_BROWSER ?? "the harness's Chromium, Network domain on"}`);
const cluster = await startCluster({ instances: 2, discovery: true, browserPerInstance: BROWSER_PER_USER });
try {
  const [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
  for (const [user, other] of [[alice, "bob"], [bob, "alice"]]) {
    await user.page.getByTestId("contact-row").filter({ hasText: other }).click();
    await user.page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, other, WAIT);
  }
  const dir = join(cluster.dataRoot, "bench-files");
  mkdirSync(dir, { recursive: true });
  await barePair(alice.page, bob.page);

  const size = SIZE_MIB * MiB;
  const pids = { backEnds: cluster.instances.map((instance) => instance.process.pid), server: cluster.discovery.process.pid, pages: new Map() };
  if (BREAKDOWN) pids.pages = await pagePids([["page A (sender)", alice.page], ["page B (receiver)", bob.page]]);

  // Memory first, in a pass of its own: the debugger it needs stays out of the measured runs.
  {
    const name = "memory-pass.bin";
    writeFile(join(dir, name), size);
    const sessions = [await alice.page.context().newCDPSession(alice.page), await bob.page.context().newCDPSession(bob.page)];
    for (const s of sessions) await s.send("HeapProfiler.collectGarbage");
    const base = await Promise.all(sessions.map(heapOf));
    const peak = [...base];
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        const now = await Promise.all(sessions.map(heapOf));
        now.forEach((v, i) => (peak[i] = Math.max(peak[i], v)));
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    })();
    const seconds = await transferRun(alice, bob, join(dir, name), name);
    sampling = false;
    await sampler;
    for (const s of sessions) await s.detach();
    console.log(`memory pass, ${SIZE_MIB} MiB transfer: ${fmt(seconds)} s (${fmt(SIZE_MIB / seconds)} MiB/s, under the debugger)`);
    console.log(`sender page heap and buffers: ${fmt(base[0] / MiB)} MiB before, peak ${fmt(peak[0] / MiB)} MiB (+${fmt((peak[0] - base[0]) / MiB)})`);
    console.log(`receiver page heap and buffers: ${fmt(base[1] / MiB)} MiB before, peak ${fmt(peak[1] / MiB)} MiB (+${fmt((peak[1] - base[1]) / MiB)})`);
  }

  if (PROFILE) {
    const name = "profile-pass.bin";
    writeFile(join(dir, name), size);
    const sessions = [await alice.page.context().newCDPSession(alice.page), await bob.page.context().newCDPSession(bob.page)];
    for (const s of sessions) {
      await s.send("Profiler.enable");
      await s.send("Profiler.setSamplingInterval", { interval: 200 });
      await s.send("Profiler.start");
    }
    const seconds = await transferRun(alice, bob, join(dir, name), name);
    const profiles = await Promise.all(sessions.map(async (s) => (await s.send("Profiler.stop")).profile));
    for (const s of sessions) await s.detach();
    console.log(`profile pass, ${SIZE_MIB} MiB transfer: ${fmt(seconds)} s (under the profiler)`);
    profiles.forEach((profile, i) => printProfile(["sender page", "receiver page"][i], profile));
  }

  if (QUEUE) {
    const name = "queue-pass.bin";
    writeFile(join(dir, name), size);
    for (const [label, run] of [
      ["transfer", () => transferRun(alice, bob, join(dir, name), name)],
      ["bare texts", () => bareRun(alice.page, bob.page, size)],
    ]) {
      await watchQueue(alice.page);
      const seconds = await run();
      const { samples, readTimes, inFlight } = await alice.page.evaluate(() => {
        clearInterval(window.__queueTimer);
        return { samples: window.__queue, readTimes: window.__readTimes, inFlight: window.__readInFlight };
      });
      printQueue(`${label}, ${fmt(SIZE_MIB / seconds)} MiB/s`, samples);
      if (readTimes.length > 0) {
        const t = stats(readTimes);
        const f = stats(inFlight);
        console.log(
          `  reads, ${label}: ${readTimes.length}, round trip median ${t.median.toFixed(1)} ms, p95 ${t.p95.toFixed(1)} ms, max ${t.max.toFixed(1)} ms; in flight at a request median ${f.median}, max ${f.max}`,
        );
      }
    }
  }

  const runs = { bare: [], raw: [], ours: [] };
  for (let run = 0; run < RUNS; run++) {
    const name = `run-${run}.bin`;
    writeFile(join(dir, name), size);
    console.log(`run ${run + 1}:`);
    runs.bare.push(await measured("bare texts", SIZE_MIB, pids, () => bareRun(alice.page, bob.page, size)));
    runs.raw.push(await measured("raw binary", SIZE_MIB, pids, () => rawRun(alice.page, bob.page, size)));
    runs.ours.push(await measured("transfer", SIZE_MIB, pids, () => transferRun(alice, bob, join(dir, name), name)));
  }
  if (RUNS > 0) {
    const line = (label, list) => {
      const r = stats(list.map((x) => x.rate));
      const c = stats(list.map((x) => x.cpuPerMiB));
      console.log(`${label.padEnd(26)} min ${fmt(r.min)} median ${fmt(r.median)} MiB/s; CPU per MiB min ${c.min.toFixed(3)} median ${c.median.toFixed(3)} s`);
      return { r, c };
    };
    console.log(`${SIZE_MIB} MiB, ${RUNS} runs:`);
    const bare = line("bare channel, same texts:", runs.bare);
    const raw = line("bare channel, raw binary:", runs.raw);
    const ours = line("transfer:", runs.ours);
    const perRun = (f) => runs.ours.map((o, i) => f(o, i));
    const ratios = stats(perRun((o, i) => o.rate / runs.bare[i].rate));
    const rawRatios = stats(perRun((o, i) => o.rate / runs.raw[i].rate));
    const cpuRatios = stats(perRun((o, i) => o.cpuPerMiB / runs.bare[i].cpuPerMiB));
    console.log(`throughput, transfer / bare texts: min ${ratios.min.toFixed(2)} median ${ratios.median.toFixed(2)} (goal at least 0.90); of the medians ${(ours.r.median / bare.r.median).toFixed(2)}`);
    console.log(`throughput, transfer / raw binary: min ${rawRatios.min.toFixed(2)} median ${rawRatios.median.toFixed(2)}; of the medians ${(ours.r.median / raw.r.median).toFixed(2)}`);
    console.log(`CPU per MiB, transfer / bare texts: min ${cpuRatios.min.toFixed(2)} median ${cpuRatios.median.toFixed(2)} (goal at most 1.30); of the medians ${(ours.c.median / bare.c.median).toFixed(2)}`);
  }
} finally {
  await cluster.stop();
}
