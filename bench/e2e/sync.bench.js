// A new device of an identity receiving the first device's history by
// change sets: 5,000 and then 50,000 messages (one in a hundred a 4,000-
// character sealed body) seeded through the first device's back end. For
// each size: the time from the second device's main window to the last row
// in its database, the "cr-sync-response" pages it received (count, largest
// text), and the peak JavaScript heap of both pages while it ran. Prints
// figures, asserts nothing about them.
//
//   node sync.bench.js [sizes...] [--settings]
//
// Sizes default to 5000 50000. With --settings both windows show the
// settings pane instead of the idle screen's globe, which headless Chromium
// draws in software on the pages' own threads.

import { randomBytes } from "node:crypto";

import { invoke, printMachine, skipReason, startCluster, until } from "./common.js";

const args = process.argv.slice(2);
const SETTINGS = args.includes("--settings");
const SIZES = args.filter((a) => /^\d+$/.test(a)).map(Number);
if (SIZES.length === 0) SIZES.push(5_000, 50_000);
const PASSWORD = "correct horse";
const CAROL = "c".repeat(64);
const SYNC_WAIT_MS = 1_800_000;
const idOf = (i) => `01JSYNCBENCH${String(i).padStart(14, "0")}`;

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
        id: idOf(i),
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
  if (SETTINGS) await instance.page.locator('[aria-label="Settings"]').click();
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
    // The newest row arrives last (pages apply in version order, and the ids
    // rise with the versions); asking for what follows the one before it is a
    // small answer, where reading the whole table each second would load both
    // the back end and the page being measured.
    const lastBut = idOf(size - 2);
    await until(
      `${size} messages on the new device`,
      async () => (await invoke(a2.page, "db_get_messages_since", { lastId: lastBut })).length >= 1,
      SYNC_WAIT_MS,
      1_000,
    );
    const seconds = (Date.now() - started) / 1000;
    const held = (await invoke(a2.page, "db_get_all_messages")).length;
    if (held !== size) console.log(`  the new device holds ${held} of ${size} at the newest one's arrival`);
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
  printMachine(`sync: a new device receiving the history${SETTINGS ? " (both windows on the settings pane)" : ""}`);
  for (const size of SIZES) await run(size);
}
