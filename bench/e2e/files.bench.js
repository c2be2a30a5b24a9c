// File transfer between two instances over the local discovery server, with
// two same-run limits, each run in turn:
//
// - transfer: 150 MiB from the click on "accept" on B's card to B's card
//   showing "done" (every chunk read through A's back end, sent, received,
//   checked and saved through B's back end);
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
// Run by hand: node files.bench.js  (about 5 minutes on an idle machine).
// RUNS (default 3), SIZE_MIB (default 150). Asserts nothing.

import { closeSync, mkdirSync, openSync, readFileSync, writeSync } from "node:fs";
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
const SIZE_MIB = Number(process.env.SIZE_MIB ?? 150);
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

/** Runs `run` (which answers its seconds) and gives MiB/s and CPU seconds per MiB of the whole. */
async function measured(label, mib, pids, run) {
  const before = cpuNow(pids.backEnds, pids.server);
  const seconds = await run();
  const after = cpuNow(pids.backEnds, pids.server);
  const browser = after.browser - before.browser;
  const backEnds = after.backEnds - before.backEnds;
  const result = { rate: mib / seconds, cpuPerMiB: (browser + backEnds) / mib, browser, backEnds };
  console.log(
    `  ${label.padEnd(12)} ${fmt(result.rate)} MiB/s, CPU ${result.cpuPerMiB.toFixed(3)} s/MiB (browser ${fmt(browser)} s, back ends ${fmt(backEnds)} s)`,
  );
  return result;
}

async function transferRun(alice, bob, path, name) {
  alice.instance.answerFileDialog([path]);
  await alice.page.getByRole("button", { name: "Attach files" }).click();
  await alice.page.getByRole("button", { name: "send 1 file" }).click(WAIT);
  const accept = card(bob.page, name).getByRole("button", { name: "accept" });
  await accept.waitFor(WAIT);
  const t0 = Date.now();
  await accept.click();
  await card(bob.page, name).getByText("done", { exact: true }).waitFor({ timeout: 600_000 });
  return (Date.now() - t0) / 1000;
}

async function heapOf(session) {
  const usage = await session.send("Runtime.getHeapUsage");
  return usage.usedSize + (usage.backingStorageSize ?? 0);
}

const fmt = (v) => v.toFixed(1);

printMachine("file transfer");
console.log(`browser: ${process.env.CORVALIN_E2E_BROWSER ?? "the harness's Chromium, Network domain on"}`);
const cluster = await startCluster({ instances: 2, discovery: true });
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
  const pids = { backEnds: cluster.instances.map((instance) => instance.process.pid), server: cluster.discovery.process.pid };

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
