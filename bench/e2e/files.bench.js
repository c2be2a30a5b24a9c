// File transfer between two instances over the local discovery server.
//
// - Throughput of 50 MiB: from the click on "accept" on B's card to B's card
//   showing "done" (every chunk read through A's back end, sent, received,
//   checked and saved through B's back end). The same-run limit: a bare pair
//   of data channels between the same two pages (signalled from here, no
//   back end at all), carrying the same 50 MiB as the same messages (base64
//   chunks of 64 KiB in JSON) paced on the same queue marks, from the first
//   send to the last arrival. The ratio is transfer / bare throughput.
// - Page memory during a 150 MiB transfer: each page's JS heap together with
//   the backing stores of its array buffers (CDP Runtime.getHeapUsage:
//   usedSize + backingStorageSize; received chunks are bytes outside the JS
//   heap proper), sampled every 250 ms from the accept to "done"; printed as
//   the peak above the figure before the offer.
//
// The pages run in quietBrowser.js, a Chromium whose debugging pipe leaves
// the Network domain off: with it on, every bridge request and frame of the
// transfer is copied to the driver (and the bare pair's data channels are
// not), which charges the transfer alone for the observer.
// --network-events runs the plain Chromium instead, for comparison.
//
// Run by hand: node files.bench.js  (about 3 minutes on an idle machine).
// RUNS (default 3; 0 measures the memory only).
// Asserts nothing.

import { closeSync, mkdirSync, openSync, writeSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

if (!process.argv.includes("--network-events")) {
  process.env.CORVALIN_E2E_BROWSER ??= fileURLToPath(new URL("./quietBrowser.js", import.meta.url));
}
const { printMachine, setUpUsers, skipReason, startCluster, stats } = await import("./common.js");

const skip = skipReason();
if (skip) {
  console.log(`skipping: ${skip}`);
  process.exit(0);
}

const RUNS = Number(process.env.RUNS ?? 3);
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

  const size = 50 * MiB;
  const bare = [];
  const ours = [];
  for (let run = 0; run < RUNS; run++) {
    const name = `fifty-${run}.bin`;
    writeFile(join(dir, name), size);
    const bareSeconds = await bareRun(alice.page, bob.page, size);
    const ourSeconds = await transferRun(alice, bob, join(dir, name), name);
    bare.push(size / MiB / bareSeconds);
    ours.push(size / MiB / ourSeconds);
    console.log(`run ${run + 1}: bare ${fmt(size / MiB / bareSeconds)} MiB/s, transfer ${fmt(size / MiB / ourSeconds)} MiB/s (ratio ${(bareSeconds / ourSeconds).toFixed(2)})`);
  }
  if (RUNS > 0) {
    const b = stats(bare);
    const o = stats(ours);
    console.log(`50 MiB bare data channel: min ${fmt(b.min)} median ${fmt(b.median)} MiB/s`);
    console.log(`50 MiB transfer:          min ${fmt(o.min)} median ${fmt(o.median)} MiB/s`);
    console.log(`ratio of the medians: ${(o.median / b.median).toFixed(2)} (goal at least 0.70)`);
  }

  // Memory during a 150 MiB transfer.
  const big = "one-fifty.bin";
  writeFile(join(dir, big), 150 * MiB);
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
  const seconds = await transferRun(alice, bob, join(dir, big), big);
  sampling = false;
  await sampler;
  console.log(`150 MiB transfer: ${fmt(seconds)} s (${fmt(150 / seconds)} MiB/s)`);
  console.log(`sender page heap and buffers: ${fmt(base[0] / MiB)} MiB before, peak ${fmt(peak[0] / MiB)} MiB (+${fmt((peak[0] - base[0]) / MiB)})`);
  console.log(`receiver page heap and buffers: ${fmt(base[1] / MiB)} MiB before, peak ${fmt(peak[1] / MiB)} MiB (+${fmt((peak[1] - base[1]) / MiB)})`);
} finally {
  await cluster.stop();
}
