// Shared by the end-to-end benchmarks: the test harness (imported by path, so
// its installed playwright-core serves here too) with its set-up, contact and
// group steps done through the real interface, an in-page clock and plain
// figures.

import { generateKeyPairSync } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import { Agent, request } from "node:http";
import { cpus, loadavg } from "node:os";

import { until as poll } from "../../tests/e2e/harness.js";

import { invokeInPage as invoke, setUpIdentity as setUp, startCluster } from "../../tests/e2e/harness.js";

export {
  becomeContacts,
  createGroupFromForm,
  invokeInPage as invoke,
  setUpIdentity as setUp,
  setUpUsers,
  skipReason,
  startCluster,
} from "../../tests/e2e/harness.js";

export const WAIT = { timeout: 30_000 };

/** A whole-number `--name=N` argument from 1 to `max`, or `fallback` when it is not given. */
export function intArg(name, fallback, max) {
  const found = process.argv.find((a) => a.startsWith(`--${name}=`));
  const value = found ? Number(found.slice(name.length + 3)) : fallback;
  if (!Number.isInteger(value) || value < 1 || value > max) throw new Error(`--${name} takes a whole number from 1 to ${max}`);
  return value;
}


/**
 * Installs `window.__now()` in a page: the shared wall clock in milliseconds
 * with sub-millisecond steps. Pages live in separate renderer processes, so
 * each one's high-resolution time is tied to Date.now() by an offset measured
 * in that page; times stamped in two pages can then be subtracted.
 */
export async function installClock(page) {
  await page.evaluate(async () => {
    const hr = () => performance.timeOrigin + performance.now();
    const offsets = [];
    // Sampled at the moments Date.now() ticks, where the two agree best.
    for (let i = 0; i < 40; i++) {
      const start = Date.now();
      let now;
      while ((now = Date.now()) === start);
      offsets.push(hr() - now);
      await new Promise((resolve) => setTimeout(resolve, 3));
    }
    offsets.sort((x, y) => x - y);
    const offset = offsets[Math.floor(offsets.length / 2)];
    window.__now = () => hr() - offset;
  });
}

export function stats(values) {
  const sorted = [...values].sort((x, y) => x - y);
  const rank = (p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
  const mean = sorted.reduce((sum, v) => sum + v, 0) / sorted.length;
  return { count: sorted.length, min: sorted[0], median: rank(50), p95: rank(95), p99: rank(99), max: sorted.at(-1), mean };
}

export const ms = (value) => `${value.toFixed(2)} ms`;

export function printStats(label, values) {
  const s = stats(values);
  console.log(
    `${label}: n=${s.count} median ${ms(s.median)}  p95 ${ms(s.p95)}  p99 ${ms(s.p99)}  min ${ms(s.min)}  max ${ms(s.max)}  mean ${ms(s.mean)}`,
  );
  return s;
}

export function printMachine(title) {
  const cpu = cpus();
  console.log(`# ${title}`);
  console.log(`# ${new Date().toISOString()}  ${cpu.length} logical CPUs (${cpu[0]?.model ?? "unknown"})  load ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
}

/** Polls `check` from node until it yields a truthy value; `what` names it in the timeout error. */
export function until(what, check, timeout = WAIT.timeout, every = 50) {
  return poll(what, check, timeout, every);
}

/** Stamps every Enter that submits a composer in the page, before the interface's own handler sees it. */
export function stampSends(page) {
  return page.evaluate(() => {
    window.__sent = [];
    document.addEventListener(
      "keydown",
      (event) => {
        if (event.key === "Enter" && !event.shiftKey && event.target instanceof HTMLTextAreaElement) window.__sent.push(window.__now());
      },
      true,
    );
  });
}

/**
 * Types `text` into the composer of the open conversation with `peerName`
 * by a script in the page (no selector engine, no per-key round trips) and
 * presses Enter once, again only if the composer has not taken it after a
 * second; resolves once the field shows empty.
 */
export function typeIntoComposer(page, text, peerName = "bob") {
  return page.evaluate(
    ([body, name]) => {
      const field = document.querySelector(`textarea[aria-label="Message ${name}"]`);
      const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
      setValue.call(field, body);
      field.dispatchEvent(new Event("input", { bubbles: true }));
      // One Enter, as a person presses it; the field empties once the
      // message is handed over. Pressed again only if it has not emptied
      // after a while (each Enter is a keydown the page handles, which a
      // press every turn charged to the message many times over).
      return new Promise((resolve) => {
        let pressedAt = 0;
        const press = () => {
          pressedAt = performance.now();
          field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
        };
        const check = () => {
          if (field.value === "") return resolve();
          if (performance.now() - pressedAt > 1000) press();
          setTimeout(check, 5);
        };
        press();
        check();
      });
    },
    [text, peerName],
  );
}

/**
 * Starts a loop in a receiver's page that records, for each new row from
 * `senderId` (and to `recipientId` when given), when a poll of its store
 * first returned it.
 */
export function watchStore(page, senderId, gapMs, recipientId = null) {
  return page.evaluate(
    async ([sender, gap, recipient]) => {
      window.__watch?.stop();
      const call = async (name, body) => {
        const answer = await (await fetch(`/invoke/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
        if (!answer.ok) throw new Error(answer.error);
        return answer.value;
      };
      const all = await call("db_get_all_messages", {});
      const watch = { rows: [], polls: 0, last: all.at(-1)?.id ?? "", running: true, error: null };
      watch.stop = () => {
        watch.running = false;
      };
      window.__watch = watch;
      void (async () => {
        try {
          while (watch.running) {
            const rows = await call("db_get_messages_since", { lastId: watch.last });
            const t = window.__now();
            watch.polls += 1;
            for (const row of rows) {
              if (row.senderPeerId === sender && (recipient === null || row.recipientPeerId === recipient)) watch.rows.push({ id: row.id, t });
              watch.last = row.id;
            }
            await new Promise((resolve) => setTimeout(resolve, gap));
          }
        } catch (err) {
          watch.error = String(err);
        }
      })();
    },
    [senderId, gapMs, recipientId],
  );
}

/**
 * The same watch run from node over the instance's POST route with its
 * session: the receiving page does nothing for it, so a poll neither waits
 * behind that page's own work nor adds to it. Rows are stamped with the
 * wall clock the pages' `__now` follows. The back end's workers may commit
 * two inserts out of id order, so with `lag` each poll asks again from the
 * id that many rows behind the newest seen.
 */
export async function watchStoreFromNode(instance, senderId, gapMs, { recipientId = null, lag = 0 } = {}) {
  const bridge = await nodeBridge(instance);
  const all = await bridge.call("db_get_all_messages", {});
  const start = all.at(-1)?.id ?? "";
  const watch = { rows: [], polls: 0, running: true, error: null };
  const seen = new Set();
  const ids = [];
  const from = () => (ids.length > lag ? ids[ids.length - 1 - lag] : start);
  const loop = (async () => {
    try {
      while (watch.running) {
        const rows = await bridge.call("db_get_messages_since", { lastId: from() });
        const t = wallNow();
        watch.polls += 1;
        for (const row of rows) {
          if (seen.has(row.id)) continue;
          seen.add(row.id);
          let at = ids.length;
          while (at > 0 && ids[at - 1] > row.id) at -= 1;
          ids.splice(at, 0, row.id);
          if (row.senderPeerId === senderId && (recipientId === null || row.recipientPeerId === recipientId)) watch.rows.push({ id: row.id, t });
        }
        if (gapMs > 0) await new Promise((resolve) => setTimeout(resolve, gapMs));
      }
    } catch (err) {
      watch.error = String(err);
    }
  })();
  watch.stop = async () => {
    watch.running = false;
    await loop;
    bridge.close();
  };
  watch.seen = () => {
    if (watch.error) throw new Error(`the store poll failed: ${watch.error}`);
    return watch.rows.length;
  };
  return watch;
}

/** The wall clock in milliseconds with the precision of performance.now(). */
export const wallNow = () => performance.timeOrigin + performance.now();

/** How many rows the page's store watch has recorded; fails when its poll failed. */
export const seenAtStore = (page) =>
  page.evaluate(() => {
    if (window.__watch.error) throw new Error(`the store poll failed: ${window.__watch.error}`);
    return window.__watch.rows.length;
  });

/**
 * Clicks a conversation's sidebar row (a locator) and resolves with the time
 * from the click to the frame after the newest row became visible, and how
 * many rows were built; stamped in the page.
 */
export async function timeOpen(page, row, lastId) {
  await page.evaluate((id) => {
    window.__open = new Promise((resolve) => {
      document.addEventListener(
        "click",
        () => {
          const clicked = performance.now();
          const visible = () => {
            const list = document.querySelector('[data-testid="message-list"]');
            const row = document.querySelector(`[data-message-id="${id}"]`);
            if (!list || !row) return false;
            const l = list.getBoundingClientRect();
            const r = row.getBoundingClientRect();
            return r.height > 0 && r.bottom > l.top && r.top < l.bottom;
          };
          const frame = () => {
            if (!visible()) return requestAnimationFrame(frame);
            const laidOut = performance.now();
            // The frame holding the row is painted before the next one begins.
            requestAnimationFrame(() => resolve({ laidOut: laidOut - clicked, painted: performance.now() - clicked, rows: document.querySelectorAll("[data-message-id]").length }));
          };
          requestAnimationFrame(frame);
        },
        { capture: true, once: true },
      );
    });
  }, lastId);
  await row.click();
  return page.evaluate(() => window.__open);
}

// ---- the limits a message path is measured against --------------------------

/**
 * A bare local server for the limits: `GET /` answers a tiny page, `GET /ping`
 * an empty 204, and a WebSocket on the same port echoes each frame. Nothing
 * else runs in it, so a page's round trip to it is the browser's own cost.
 */
export async function startBareServer() {
  const { createServer } = await import("node:http");
  const { createRequire } = await import("node:module");
  const { WebSocketServer } = createRequire(new URL("../../tests/e2e/package.json", import.meta.url))("ws");
  const server = createServer((req, res) => {
    res.setHeader("Connection", "keep-alive");
    if (req.url === "/ping") {
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>bare</title>");
  });
  server.on("connection", (socket) => socket.setNoDelay(true));
  const wss = new WebSocketServer({ server });
  wss.on("connection", (ws) => {
    ws.on("message", (data, binary) => ws.send(data, { binary }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    ws: `ws://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      for (const client of wss.clients) client.terminate();
      wss.close();
      server.close(() => resolve());
      server.closeAllConnections?.();
    }),
  };
}

/** Sequential round trips from a page: `kind` "fetch" (GET /ping) or "ws" (an echoed frame); times in ms. */
export function pageRoundTrips(page, kind, target, count = 100, warmUp = 10) {
  return page.evaluate(
    async ([kind, target, count, warmUp]) => {
      const times = [];
      if (kind === "fetch") {
        for (let i = 0; i < warmUp + count; i++) {
          const t = performance.now();
          await (await fetch(`${target}/ping`, { cache: "no-store" })).arrayBuffer();
          if (i >= warmUp) times.push(performance.now() - t);
        }
        return times;
      }
      const ws = new WebSocket(target);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error("the echo socket did not open"));
      });
      for (let i = 0; i < warmUp + count; i++) {
        const t = performance.now();
        await new Promise((resolve) => {
          ws.onmessage = resolve;
          ws.send(`{"id":${i},"name":"echo","args":{}}`);
        });
        if (i >= warmUp) times.push(performance.now() - t);
      }
      ws.close();
      return times;
    },
    [kind, target, count, warmUp],
  );
}

/**
 * A data channel of its own between two pages (the instances' own windows,
 * so the same renderers under the same load), signalled through node with
 * complete descriptions. B answers each frame as `mode` says: "echo" sends
 * it back; "chain" first asks its own back end `is_unlocked` over a bridge
 * socket of its own, then sends back the time (on the shared clock of
 * installClock) that the answer came. Leaves `window.__limit` in both pages.
 */
async function openLimitChannel(a, b, mode) {
  const offer = await a.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    const channel = pc.createDataChannel("limit", { ordered: true });
    window.__limit = { pc, channel };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === "complete") return resolve();
      pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
    });
    return pc.localDescription.toJSON();
  });
  const answer = await b.evaluate(
    async ([offer, mode]) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.__limit = { pc };
      if (mode === "chain") window.__limit.bridge = await openBridge();
      pc.ondatachannel = ({ channel }) => {
        window.__limit.channel = channel;
        if (mode === "echo") {
          channel.onmessage = ({ data }) => channel.send(data);
          return;
        }
        const bridge = window.__limit.bridge;
        let next = 0;
        channel.onmessage = () => {
          const id = ++next;
          bridge.onmessage = ({ data }) => {
            if (data.startsWith(`{"id":${id},`)) channel.send(String(window.__now()));
          };
          bridge.send(`{"id":${id},"name":"is_unlocked","args":{}}`);
        };
      };
      await pc.setRemoteDescription(offer);
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === "complete") return resolve();
        pc.addEventListener("icegatheringstatechange", () => pc.iceGatheringState === "complete" && resolve());
      });
      return pc.localDescription.toJSON();

      function openBridge() {
        const ws = new WebSocket(`ws://${location.host}/bridge`);
        return new Promise((resolve, reject) => {
          ws.onopen = () => resolve(ws);
          ws.onerror = () => reject(new Error("the bridge socket did not open"));
        });
      }
    },
    [offer, mode],
  );
  await a.evaluate(async (answer) => {
    const { pc, channel } = window.__limit;
    await pc.setRemoteDescription(answer);
    if (channel.readyState !== "open") await new Promise((resolve) => channel.addEventListener("open", resolve, { once: true }));
  }, answer);
}

/** Runs `run` in `a` with `args` over a limit channel of `mode` (openLimitChannel), closed after. */
async function onLimitChannel(a, b, mode, run, args) {
  await openLimitChannel(a, b, mode);
  try {
    return await a.evaluate(run, args);
  } finally {
    await Promise.all(
      [a, b].map((page) =>
        page.evaluate(() => {
          window.__limit?.bridge?.close();
          window.__limit?.pc.close();
        }),
      ),
    );
  }
}

/**
 * `count` sequential pings over a data channel of its own from `a`, each
 * echoed by `b`, timed in `a`: the raw round trip a chat frame cannot beat.
 * Back to back, every thread on the way is awake; with `gapMs` between pings
 * each one starts from rest, as a message typed by a person does.
 */
export function dataChannelRoundTrips(a, b, count = 100, warmUp = 10, { gapMs = 0 } = {}) {
  return onLimitChannel(
    a,
    b,
    "echo",
    async ([count, warmUp, gapMs]) => {
      const { channel } = window.__limit;
      const times = [];
      const frame = JSON.stringify({ type: "ping", pad: "x".repeat(120) });
      for (let i = 0; i < warmUp + count; i++) {
        const t = performance.now();
        await new Promise((resolve) => {
          channel.onmessage = resolve;
          channel.send(frame);
        });
        if (i >= warmUp) times.push(performance.now() - t);
        if (gapMs > 0) await new Promise((resolve) => setTimeout(resolve, gapMs));
      }
      return times;
    },
    [count, warmUp, gapMs],
  );
}

/**
 * The hops a message takes with no work in them, `gapMs` apart: A's page asks
 * its back end a command over a bridge socket of its own (`is_unlocked`, as
 * the sealing is asked), sends a frame over a data channel of its own when
 * the answer comes, and B's page asks its back end the same on the frame (as
 * the insert is asked). Each time runs from A's ask to B's answer, on the
 * pages' shared clock (installClock in both first). What a message costs
 * above it is the interface's and the commands' own work.
 */
export function bridgeChainTimes(a, b, count = 50, warmUp = 5, { gapMs = 100 } = {}) {
  return onLimitChannel(
    a,
    b,
    "chain",
    async ([count, warmUp, gapMs]) => {
      const { channel } = window.__limit;
      const bridge = new WebSocket(`ws://${location.host}/bridge`);
      await new Promise((resolve, reject) => {
        bridge.onopen = resolve;
        bridge.onerror = () => reject(new Error("the bridge socket did not open"));
      });
      const frame = JSON.stringify({ type: "ping", pad: "x".repeat(120) });
      const times = [];
      for (let i = 0; i < warmUp + count; i++) {
        const id = i + 1;
        const t = window.__now();
        const storedAt = await new Promise((resolve) => {
          channel.onmessage = ({ data }) => resolve(Number(data));
          bridge.onmessage = ({ data }) => {
            if (data.startsWith(`{"id":${id},`)) channel.send(frame);
          };
          bridge.send(`{"id":${id},"name":"is_unlocked","args":{}}`);
        });
        if (i >= warmUp) times.push(storedAt - t);
        await new Promise((resolve) => setTimeout(resolve, gapMs));
      }
      bridge.close();
      return times;
    },
    [count, warmUp, gapMs],
  );
}

// ---- long encrypted conversations ---------------------------------------------

const BIG_PEER = "d".repeat(64);
const SMALL_PEER = "e".repeat(64);

const WORDS = "the a message about lunch tomorrow meeting code review ship it sounds good thanks see you later maybe call me when free".split(" ");

/** Deterministic bodies of one to a few lines, so every run lays out the same list. */
export function body(i) {
  let state = (i * 2654435761) >>> 0;
  const next = () => (state = (state * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const words = 2 + Math.floor(next() ** 2 * 60);
  const out = [`#${i}`];
  for (let w = 0; w < words; w++) out.push(WORDS[Math.floor(next() * WORDS.length)]);
  if (next() < 0.1) out.splice(Math.floor(out.length / 2), 0, "\n");
  return out.join(" ");
}

export async function memory(page, cdp) {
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

export const mib = (bytes) => `${(bytes / 2 ** 20).toFixed(1)} MiB`;

export function printMemory(label, m) {
  console.log(
    `${label}: CDP JSHeapUsed ${mib(m.heapUsed)} of ${mib(m.heapTotal)}, DOM nodes ${m.domNodes}, listeners ${m.listeners}; performance.memory used ${mib(m.perfUsed)}; elements ${m.elements}, message rows ${m.rows}`,
  );
}

/** A command over the bridge's POST route from node, with the page's session cookie. */
export function bridgeFrom(origin, cookie) {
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

/** The bridge's POST route from node with an instance's session: calls that cost its page nothing. */
export async function nodeBridge(instance) {
  const cookies = await instance.context.cookies(instance.origin);
  const session = cookies.find((c) => c.name === "corvalin_session");
  if (!session) throw new Error("no session cookie for the bridge");
  return bridgeFrom(instance.origin, `${session.name}=${session.value}`);
}

/** Stores `count` encrypted messages between the user and a peer with a known X25519 key. */
export async function seedEncrypted(instance, ownId, peerId, name, count, prefix) {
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
    // The user's own messages of a long conversation went out long ago:
    // delivered, not queued (start-up reads every queued one, however old).
    const own = messages.filter((m) => m.senderPeerId === ownId).map((m) => m.id);
    for (let i = 0; i < own.length; i += 5_000) await bridge.call("db_mark_delivered_batch", { ids: own.slice(i, i + 5_000), status: 2 });
    return messages;
  } finally {
    bridge.close();
  }
}

/** Counts the page's decrypt_from_peer calls, over either bridge route. */
export function countDecrypts(page) {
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
export async function timeOpenPlain(page, row, lastId, text) {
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

/**
 * A fresh instance holding `count` encrypted messages with one peer (and 20
 * with another): after a reload, the time to the sidebar, then from the
 * click to the frame after the newest row shows its plain text, the
 * decryptions until then, memory, and re-opens. Answers the figures.
 */
export async function openEncrypted(count, { reopens: reopenCount = 3 } = {}) {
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
    const toSidebar = Date.now() - reloaded;
    console.log(`# reload to the sidebar listing the conversation: ${(toSidebar / 1000).toFixed(1)} s`);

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
    for (let i = 0; i < reopenCount; i++) {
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
    return { count, toSidebar, first, afterOpen, settled, reopens };
  } finally {
    await cluster.stop();
  }
}

/** Clock ticks per second of /proc/<pid>/stat on Linux. */
const TICKS_PER_SECOND = 100;

/** CPU seconds so far of every process under `rootPid`, leaving out the trees under `exceptPids`. */
export function cpuSecondsUnder(rootPid, exceptPids) {
  const parent = new Map();
  const ticks = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parent.set(Number(entry), Number(fields[1]));
      ticks.set(Number(entry), Number(fields[11]) + Number(fields[12]));
    } catch {
      // Gone meanwhile.
    }
  }
  let total = 0;
  for (const [pid, t] of ticks) {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) {
      if (exceptPids.includes(p)) break;
      if (p === rootPid && pid !== rootPid) {
        total += t;
        break;
      }
    }
  }
  return total / TICKS_PER_SECOND;
}
