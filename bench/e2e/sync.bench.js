// A new device of an identity receiving the first device's history by
// change sets: 5,000 and then 50,000 messages (one in a hundred a 4,000-
// character sealed body) seeded through the first device's back end. For
// each size: the time from the second device's main window to the last row
// in its database, the "cr-sync-response" pages it received (count, largest
// text), and the peak JavaScript heap of both pages while it ran. Prints
// figures, asserts nothing about them.

import { randomBytes } from "node:crypto";

import { invoke, printMachine, skipReason, startCluster, until } from "./common.js";

const SIZES = [5_000, 50_000];
const PASSWORD = "correct horse";
const CAROL = "c".repeat(64);
const SYNC_WAIT_MS = 1_800_000;

// Runs in the page before the interface loads: counts the sync pages the
// page's data channels deliver, and samples the heap.
function probe() {
  window.__pages = { count: 0, largest: 0 };
  window.__peakHeap = 0;
  const Native = window.RTCPeerConnection;
  function Probed(...args) {
    const pc = new Native(...args);
    const watch = (channel) =>
      channel.addEventListener("message", (event) => {
        if (typeof event.data === "string" && event.data.includes('"type":"cr-sync-response"')) {
          window.__pages.count += 1;
          window.__pages.largest = Math.max(window.__pages.largest, event.data.length);
        }
      });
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
}

async function seed(page, ownId, count) {
  const start = Date.now() - count * 1000;
  for (let from = 0; from < count; from += 1_000) {
    const batch = [];
    for (let i = from; i < Math.min(count, from + 1_000); i++) {
      const long = i % 100 === 7;
      const fromCarol = i % 2 === 0;
      batch.push({
        id: `01JSYNCBENCH${String(i).padStart(14, "0")}`,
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

async function openMain(instance) {
  await instance.page.goto(`${instance.origin}/`);
  await instance.page.getByTestId("main-layout").waitFor({ timeout: 60_000 });
}

async function run(size) {
  const cluster = await startCluster({ instances: 2, discovery: true });
  try {
    const [a1, a2] = cluster.instances;
    for (const instance of cluster.instances) await instance.context.addInitScript(probe);
    const username = `ann-${randomBytes(4).toString("hex")}`;
    await a1.page.waitForURL("**/setup");
    await invoke(a1.page, "setup_identity", { username, password: PASSWORD, displayName: "Ann" });
    const ownId = (await invoke(a1.page, "get_identity_info")).public_key;
    const seeding = Date.now();
    await seed(a1.page, ownId, size);
    console.log(`seeded ${size} messages in ${((Date.now() - seeding) / 1000).toFixed(1)} s`);
    await openMain(a1);

    await a2.page.waitForURL("**/setup");
    await invoke(a2.page, "setup_identity", { username, password: PASSWORD, displayName: "Ann" });
    const started = Date.now();
    await openMain(a2);
    await until(`${size} messages on the new device`, async () => (await invoke(a2.page, "db_get_all_messages")).length >= size, SYNC_WAIT_MS, 1_000);
    const seconds = (Date.now() - started) / 1000;
    const pages = await a2.page.evaluate(() => window.__pages);
    const heaps = await Promise.all([a1, a2].map((i) => i.page.evaluate(() => window.__peakHeap)));
    const mb = (bytes) => `${(bytes / 1_048_576).toFixed(1)} MiB`;
    console.log(
      `${size} messages: ${seconds.toFixed(1)} s to the last row (${(size / seconds).toFixed(0)} messages/s); ` +
        `${pages.count} pages, largest ${pages.largest} characters; peak heap ${mb(heaps[0])} on the first device, ${mb(heaps[1])} on the new one`,
    );
  } finally {
    await cluster.stop();
  }
}

const skip = skipReason();
if (skip) {
  console.log(`# skipping the sync benchmark: ${skip}`);
} else {
  printMachine("sync: a new device receiving the history");
  for (const size of SIZES) await run(size);
}
