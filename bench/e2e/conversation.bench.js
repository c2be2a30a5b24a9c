// One instance holding a conversation of 5,000 messages, seeded with the back
// end's own db_add_message from the page and loaded the way the message
// store loads at every start (a reload). Then, through the sidebar:
//
//   - first paint: from the click on the conversation to the frame after
//     the one in which the newest row is laid out inside the visible list
//     (the list opens at its newest end); the first open, then re-opens
//     from another conversation;
//   - memory after it: CDP Performance.getMetrics and performance.memory,
//     before and after a forced garbage collection, against the same page
//     before the open;
//   - scrolling: the list is scrolled up to its top by a fixed step in every
//     animation frame, and the gaps between frames are the frame times.
//
// The bodies are plain text from a peer with no key, so no row waits on a
// decryption; their lengths vary so rows differ in height as in a real chat.
//
// Then, each in a fresh instance, conversations of 10,000 and 50,000
// encrypted messages (`--encrypted=N,M`): every body sealed with
// encrypt_for_peer for a peer whose X25519 key is stored as known, and
// stored with db_add_message, both sent from here over the bridge's POST
// route with the page's session (many at once: seeding is not what is
// measured). After a reload: from the click to the frame after the newest
// row shows its plain text, the decrypt_from_peer calls made until then, the
// renderer's memory after it, and re-opens.

import {
  WAIT,
  body,
  invoke,
  memory,
  mib,
  ms,
  openEncrypted,
  printMachine,
  printMemory,
  printStats,
  setUp,
  skipReason,
  startCluster,
  timeOpen as timeOpenRow,
  intArg,
} from "./common.js";

const timeOpen = (page, name, lastId) => timeOpenRow(page, page.getByTestId("recent-row").filter({ hasText: name }), lastId);

const arg = (name, fallback) => intArg(name, fallback, 50_000);
const COUNT = arg("messages", 5000);
const REOPENS = arg("reopens", 5);
// Pixels per frame: about two wheel notches each frame, a fast steady scroll
// that still crosses 5,000 rows in well under a minute.
const SCROLL_STEP_PX = arg("step", 240);
const ENCRYPTED = (process.argv.find((a) => a.startsWith("--encrypted="))?.slice(12) ?? "10000,50000")
  .split(",")
  .filter((v) => v !== "")
  .map(Number);
if (ENCRYPTED.some((n) => !Number.isInteger(n) || n < 1 || n > 50_000)) throw new Error("--encrypted takes whole numbers from 1 to 50000, comma separated");
const ONLY = process.argv.find((a) => a.startsWith("--only="))?.slice(7) ?? "";
const MAX_SCROLL_FRAMES = 4000;
const IDLE_FRAMES = 120;

const BIG_PEER = "d".repeat(64);
const SMALL_PEER = "e".repeat(64);

const skip = skipReason();
if (skip) {
  console.log(`# skipping: ${skip}`);
  process.exit(0);
}

async function seed(page, ownId, peerId, name, count, prefix) {
  const start = Date.now() - count * 60_000;
  const messages = Array.from({ length: count }, (_, i) => {
    const fromPeer = i % 3 !== 0;
    return {
      // Message ids are ULID texts; a fixed prefix and a counter keep them in order.
      id: `01JBENCH${prefix}${String(i).padStart(17, "0")}`,
      senderPeerId: fromPeer ? peerId : ownId,
      senderName: fromPeer ? name : "alice",
      recipientPeerId: fromPeer ? ownId : peerId,
      body: body(i),
      timestamp: start + i * 60_000,
      encrypted: false,
      messageType: "text",
    };
  });
  await page.evaluate(async (list) => {
    const call = async (body) => {
      const answer = await (await fetch(`/invoke/db_add_message`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
      if (!answer.ok) throw new Error(answer.error);
    };
    // A few at a time: the order of the rows comes from their ids, not from the order stored.
    const lanes = 4;
    await Promise.all(Array.from({ length: lanes }, async (_, lane) => {
      for (let i = lane; i < list.length; i += lanes) await call({ message: list[i] });
    }));
  }, messages);
  return messages;
}

/** Frame gaps with nothing happening: the page's own cadence on this machine. */
function idleFrames(page, count) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const gaps = [];
        let last = null;
        const frame = (t) => {
          if (last !== null) gaps.push(t - last);
          last = t;
          if (gaps.length < n) requestAnimationFrame(frame);
          else resolve(gaps);
        };
        requestAnimationFrame(frame);
      }),
    count,
  );
}

function scrollUp(page, step, maxFrames) {
  return page.evaluate(
    ([px, limit]) =>
      new Promise((resolve) => {
        const list = document.querySelector('[data-testid="message-list"]');
        const gaps = [];
        const built = [];
        const startTop = list.scrollTop;
        const startHeight = list.scrollHeight;
        let last = null;
        const frame = (t) => {
          if (last !== null) gaps.push(t - last);
          last = t;
          built.push(document.querySelectorAll("[data-message-id]").length);
          if (list.scrollTop <= 0 || gaps.length >= limit) {
            resolve({ gaps, built, startTop, startHeight, endTop: list.scrollTop, scrollHeight: list.scrollHeight });
            return;
          }
          list.scrollTop = Math.max(0, list.scrollTop - px);
          requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
    [step, maxFrames],
  );
}

async function main() {
  printMachine(`conversation: ${COUNT} messages, ${REOPENS} re-opens, scroll step ${SCROLL_STEP_PX} px per frame; encrypted ${ENCRYPTED.join(", ") || "none"}`);
  if (ONLY !== "encrypted") await openPlain();
  if (ONLY !== "plain") for (const count of ENCRYPTED) await openEncrypted(count);
}

async function openPlain() {
  const cluster = await startCluster({ instances: 1, viewport: { width: 1024, height: 768 } });
  try {
    const [instance] = cluster.instances;
    const { page } = instance;
    await setUp(page, "alice");
    const ownId = (await invoke(page, "get_identity_info")).public_key;

    const seeded = Date.now();
    const big = await seed(page, ownId, BIG_PEER, "bigchat", COUNT, "B");
    await seed(page, ownId, SMALL_PEER, "smallchat", 20, "S");
    console.log(`# seeded ${COUNT} + 20 messages with db_add_message in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
    await page.reload();
    await page.getByTestId("recent-row").filter({ hasText: "bigchat" }).waitFor(WAIT);
    await page.getByTestId("recent-row").filter({ hasText: "smallchat" }).waitFor(WAIT);

    const cdp = await instance.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await cdp.send("HeapProfiler.enable");
    await cdp.send("HeapProfiler.collectGarbage");
    const before = await memory(page, cdp);

    const lastId = big.at(-1).id;
    const first = await timeOpen(page, "bigchat", lastId);
    console.log(`first open of ${COUNT}: newest row laid out ${ms(first.laidOut)} after the click, painted by ${ms(first.painted)}; ${first.rows} rows built`);

    const afterOpen = await memory(page, cdp);
    await cdp.send("HeapProfiler.collectGarbage");
    const afterGc = await memory(page, cdp);
    printMemory("memory before the open (after GC)", before);
    printMemory("memory after the open", afterOpen);
    printMemory("memory after the open (after GC)", afterGc);
    console.log(`memory growth from the open (after GC): JS heap ${mib(afterGc.heapUsed - before.heapUsed)}, DOM nodes ${afterGc.domNodes - before.domNodes}`);

    const reopens = [];
    for (let i = 0; i < REOPENS; i++) {
      await page.getByTestId("recent-row").filter({ hasText: "smallchat" }).click();
      await page.waitForFunction(() => document.querySelector('[data-testid="peer-name"]')?.textContent === "smallchat", null, WAIT);
      reopens.push((await timeOpen(page, "bigchat", lastId)).painted);
    }
    printStats(`re-open from another conversation, click to painted`, reopens);

    const idle = await idleFrames(page, IDLE_FRAMES);
    printStats(`idle frame time (no scrolling)`, idle);
    const scroll = await scrollUp(page, SCROLL_STEP_PX, MAX_SCROLL_FRAMES);
    const reachedTop = scroll.endTop <= 0;
    console.log(
      `# scrolled from ${Math.round(scroll.startTop)} to ${Math.round(scroll.endTop)} px (list height ${scroll.startHeight} px at the start, ${scroll.scrollHeight} at the end) in ${scroll.gaps.length} frames${reachedTop ? " (top reached)" : " (frame limit)"}; rows built ${Math.min(...scroll.built)}-${Math.max(...scroll.built)}`,
    );
    const s = printStats(`scrolling frame time`, scroll.gaps);
    const over = (limit) => scroll.gaps.filter((g) => g > limit).length;
    console.log(`scrolling frames over 20 ms: ${over(20)}, over 33 ms: ${over(33.4)}, over 50 ms: ${over(50)} of ${s.count}`);
    const oldest = await page.getByText(big[0].body.split("\n")[0].trim(), { exact: false }).count();
    console.log(`# oldest message built at the top: ${oldest > 0 ? "yes" : "no"}`);
    if (instance.pageErrors.length > 0) console.log(`# uncaught page errors: ${instance.pageErrors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }
}

await main();
