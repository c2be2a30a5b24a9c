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

import { generateKeyPairSync } from "node:crypto";
import { request, Agent } from "node:http";

import { WAIT, invoke, ms, printMachine, printStats, setUp, skipReason, startCluster, timeOpen as timeOpenRow } from "./common.js";

const timeOpen = (page, name, lastId) => timeOpenRow(page, page.getByTestId("recent-row").filter({ hasText: name }), lastId);

const arg = (name, fallback) => {
  const found = process.argv.find((a) => a.startsWith(`--${name}=`));
  const value = found ? Number(found.slice(name.length + 3)) : fallback;
  if (!Number.isInteger(value) || value < 1 || value > 50_000) throw new Error(`--${name} takes a whole number from 1 to 50000`);
  return value;
};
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
const ENCRYPTED_REOPENS = 3;
const MAX_SCROLL_FRAMES = 4000;
const IDLE_FRAMES = 120;

const BIG_PEER = "d".repeat(64);
const SMALL_PEER = "e".repeat(64);

const skip = skipReason();
if (skip) {
  console.log(`# skipping: ${skip}`);
  process.exit(0);
}

const WORDS = "the a message about lunch tomorrow meeting code review ship it sounds good thanks see you later maybe call me when free".split(" ");

/** Deterministic bodies of one to a few lines, so every run lays out the same list. */
function body(i) {
  let state = (i * 2654435761) >>> 0;
  const next = () => (state = (state * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const words = 2 + Math.floor(next() ** 2 * 60);
  const out = [`#${i}`];
  for (let w = 0; w < words; w++) out.push(WORDS[Math.floor(next() * WORDS.length)]);
  if (next() < 0.1) out.splice(Math.floor(out.length / 2), 0, "\n");
  return out.join(" ");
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

async function memory(page, cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  const m = Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
  const perf = await page.evaluate(() => ({
    used: performance.memory?.usedJSHeapSize,
    total: performance.memory?.totalJSHeapSize,
    nodes: document.getElementsByTagName("*").length,
    rows: document.querySelectorAll("[data-message-id]").length,
  }));
  return { heapUsed: m.JSHeapUsedSize, heapTotal: m.JSHeapTotalSize, domNodes: m.Nodes, documents: m.Documents, listeners: m.JSEventListeners, perfUsed: perf.used, perfTotal: perf.total, elements: perf.nodes, rows: perf.rows };
}

const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;

function printMemory(label, m) {
  console.log(
    `${label}: CDP JSHeapUsed ${mib(m.heapUsed)} of ${mib(m.heapTotal)}, DOM nodes ${m.domNodes}, listeners ${m.listeners}; performance.memory used ${mib(m.perfUsed)}; elements ${m.elements}, message rows ${m.rows}`,
  );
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

/** A command over the bridge's POST route from node, with the page's session cookie. */
function bridgeFrom(origin, cookie) {
  const url = new URL(origin);
  const agent = new Agent({ keepAlive: true, maxSockets: 16 });
  const call = (name, args) =>
    new Promise((resolve, reject) => {
      const body = JSON.stringify(args ?? {});
      const req = request(
        {
          agent,
          host: url.hostname,
          port: url.port,
          method: "POST",
          path: `/invoke/${encodeURIComponent(name)}`,
          headers: { Host: url.host, Origin: origin, Cookie: cookie, "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) },
        },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () => {
            try {
              const answer = JSON.parse(Buffer.concat(chunks).toString("utf8"));
              if (answer.ok) resolve(answer.value);
              else reject(new Error(`${name}: ${answer.error}`));
            } catch (err) {
              reject(err);
            }
          });
        },
      );
      req.on("error", reject);
      req.end(body);
    });
  return { call, close: () => agent.destroy() };
}

/** Stores `count` encrypted messages between the user and a peer with a known X25519 key. */
async function seedEncrypted(instance, ownId, peerId, name, count, prefix) {
  const { publicKey } = generateKeyPairSync("x25519");
  const peerKey = publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");
  const cookies = await instance.context.cookies(instance.origin);
  const session = cookies.find((c) => c.name === "corvalin_session");
  if (!session) throw new Error("no session cookie for the bridge");
  const bridge = bridgeFrom(instance.origin, `${session.name}=${session.value}`);
  try {
    await bridge.call("db_save_known_key", { peerId, x25519Public: peerKey });
    const probe = await bridge.call("encrypt_for_peer", { remoteX25519PublicHex: peerKey, remotePeerId: peerId, plaintext: "probe" });
    const back = await bridge.call("decrypt_from_peer", { remoteX25519PublicHex: peerKey, remotePeerId: peerId, ciphertextHex: probe });
    if (back !== "probe") throw new Error("a sealed body does not open again");
    const start = Date.now() - count * 60_000;
    const messages = Array.from({ length: count }, (_, i) => {
      const fromPeer = i % 3 !== 0;
      return {
        id: `01JBENCH${prefix}${String(i).padStart(17, "0")}`,
        senderPeerId: fromPeer ? peerId : ownId,
        senderName: fromPeer ? name : "alice",
        recipientPeerId: fromPeer ? ownId : peerId,
        plain: body(i),
        timestamp: start + i * 60_000,
      };
    });
    const lanes = 16;
    await Promise.all(
      Array.from({ length: lanes }, async (_, lane) => {
        for (let i = lane; i < messages.length; i += lanes) {
          const { plain, ...m } = messages[i];
          const sealed = await bridge.call("encrypt_for_peer", { remoteX25519PublicHex: peerKey, remotePeerId: peerId, plaintext: plain });
          await bridge.call("db_add_message", { message: { ...m, body: sealed, encrypted: true, messageType: "text" } });
        }
      }),
    );
    return messages;
  } finally {
    bridge.close();
  }
}

/** Counts the page's decrypt_from_peer calls, over either bridge route. */
function countDecrypts(page) {
  return page.evaluate(() => {
    window.__decrypts = 0;
    if (window.__decryptProbe) return;
    window.__decryptProbe = true;
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === "string" && data.includes('"name":"decrypt_from_peer"')) window.__decrypts += 1;
      return send.call(this, data);
    };
    const original = window.fetch.bind(window);
    window.fetch = (input, init) => {
      if (String(typeof input === "string" ? input : input.url).includes("/invoke/decrypt_from_peer")) window.__decrypts += 1;
      return original(input, init);
    };
  });
}

/** From the click on a sidebar row to the frame after the newest row shows `text`. */
async function timeOpenPlain(page, row, lastId, text) {
  await page.evaluate(
    ([id, expected]) => {
      window.__open = new Promise((resolve) => {
        document.addEventListener(
          "click",
          () => {
            const clicked = performance.now();
            const shown = () => {
              const list = document.querySelector('[data-testid="message-list"]');
              const row = document.querySelector(`[data-message-id="${id}"]`);
              if (!list || !row) return false;
              const l = list.getBoundingClientRect();
              const r = row.getBoundingClientRect();
              const body = row.querySelector('[data-testid="message-body"]')?.textContent ?? "";
              return r.height > 0 && r.bottom > l.top && r.top < l.bottom && body.includes(expected);
            };
            const frame = () => {
              if (!shown()) return requestAnimationFrame(frame);
              const laidOut = performance.now();
              const decrypts = window.__decrypts;
              requestAnimationFrame(() => resolve({ laidOut: laidOut - clicked, painted: performance.now() - clicked, decrypts, rows: document.querySelectorAll("[data-message-id]").length }));
            };
            requestAnimationFrame(frame);
          },
          { capture: true, once: true },
        );
      });
    },
    [lastId, text],
  );
  await row.click();
  return page.evaluate(() => window.__open);
}

async function openEncrypted(count) {
  console.log(`# encrypted conversation of ${count}`);
  const cluster = await startCluster({ instances: 1, viewport: { width: 1024, height: 768 } });
  try {
    const [instance] = cluster.instances;
    const { page } = instance;
    await setUp(page, "alice");
    const ownId = (await invoke(page, "get_identity_info")).public_key;
    const seeded = Date.now();
    const big = await seedEncrypted(instance, ownId, BIG_PEER, "bigchat", count, "E");
    await seedEncrypted(instance, ownId, SMALL_PEER, "smallchat", 20, "S");
    console.log(`# seeded ${count} + 20 encrypted messages in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
    const reloaded = Date.now();
    await page.reload();
    const bigRow = page.getByTestId("recent-row").filter({ hasText: "bigchat" });
    const smallRow = page.getByTestId("recent-row").filter({ hasText: "smallchat" });
    await bigRow.waitFor({ timeout: 300_000 });
    await smallRow.waitFor(WAIT);
    console.log(`# reload to the sidebar listing the conversation: ${((Date.now() - reloaded) / 1000).toFixed(1)} s`);

    const cdp = await instance.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await cdp.send("HeapProfiler.enable");
    await cdp.send("HeapProfiler.collectGarbage");
    const before = await memory(page, cdp);
    await countDecrypts(page);
    const last = big.at(-1);
    const newest = last.plain.split("\n")[0].trim();
    const first = await timeOpenPlain(page, bigRow, last.id, newest);
    console.log(
      `encrypted ${count}, first open: newest row in plain text ${ms(first.laidOut)} after the click, painted by ${ms(first.painted)}; ${first.decrypts} decrypt_from_peer calls until then; ${first.rows} rows built`,
    );
    const afterOpen = await memory(page, cdp);
    printMemory(`encrypted ${count}: memory before the open (after GC)`, before);
    printMemory(`encrypted ${count}: memory right after the open`, afterOpen);
    // The rest is opened in idle moments; memory once that settles.
    const settleStart = Date.now();
    let decrypts = await page.evaluate(() => window.__decrypts);
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 2000));
      const now = await page.evaluate(() => window.__decrypts);
      if (now === decrypts || Date.now() - settleStart > 240_000) break;
      decrypts = now;
    }
    await cdp.send("HeapProfiler.collectGarbage");
    const settled = await memory(page, cdp);
    console.log(`encrypted ${count}: ${decrypts} decrypt_from_peer calls in all, quiet ${((Date.now() - settleStart) / 1000).toFixed(1)} s after the open`);
    printMemory(`encrypted ${count}: memory once quiet (after GC)`, settled);
    console.log(`encrypted ${count}: JS heap growth from the open (after GC): ${mib(settled.heapUsed - before.heapUsed)}`);

    const reopens = [];
    const reopenDecrypts = [];
    for (let i = 0; i < ENCRYPTED_REOPENS; i++) {
      await smallRow.click();
      await page.waitForFunction(() => document.querySelector('[data-testid="peer-name"]')?.textContent === "smallchat", null, WAIT);
      await page.evaluate(() => (window.__decrypts = 0));
      const again = await timeOpenPlain(page, bigRow, last.id, newest);
      reopens.push(again.painted);
      reopenDecrypts.push(again.decrypts);
    }
    printStats(`encrypted ${count}: re-open from another conversation, click to painted`, reopens);
    console.log(`encrypted ${count}: decrypt_from_peer calls per re-open: ${reopenDecrypts.join(", ")}`);
    if (instance.pageErrors.length > 0) console.log(`# uncaught page errors: ${instance.pageErrors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }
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
