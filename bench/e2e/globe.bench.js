// The idle screen's globe: time to its first frame and what it costs the
// browser while it sits there. One instance against the stub discovery
// server of the globe test (three positioned servers, the own peer at the
// browser's position), in the harness's headless Chromium with its software
// WebGL (SwiftShader).
//
// - First frame, cold: from the start of a page load to the first marker the
//   renderer places (it places them in the same cycle that draws the globe,
//   and only once the earth texture is in). Reloads, 5 times.
// - First frame, warm: from the click that closes the settings pane to that
//   first marker (module and renderer already loaded), 10 times, with the
//   three-server map and with a 1,000-server map.
// - CPU of the browser (all its processes, in % of one core) over 10 s:
//   the idle screen with the globe shown; the same with the page hidden;
//   and the settings pane, where no globe exists, as the floor measured in
//   the same run. Headless Chromium never hides a page, so "hidden" sets
//   `document.hidden` and sends the page its "visibilitychange", which is
//   what the window's hiding does to the page.
//
// Run by hand: node globe.bench.js  (about 3 minutes). Asserts nothing.
//
// node globe.bench.js idle  (about 4 minutes) measures only what a set-up
// user on the main screen, left alone, costs: the CPU of the whole process
// tree this script started (the browser's processes and the back end, from
// /proc) over 20 s, against the same browser showing a blank page (the back
// end still running) in the same round; with a map of 3 positioned servers
// and 20 peers, and with a map whose server and peer have no position (a
// globe without markers), and that map again under the settings pane (no
// globe: what the rest of the program costs). Three rounds; min and median
// of each, and each round's figure above the blank page.

import { readFileSync } from "node:fs";
import { setTimeout as sleep } from "node:timers/promises";
import { cpuSecondsUnder, skipReason, startCluster, setUp, stats } from "./common.js";
import { startMapStub } from "../../tests/e2e/mapStub.js";

const skip = skipReason();
if (skip) {
  console.log(`skipping: ${skip}`);
  process.exit(0);
}

const WAIT = { timeout: 60_000 };
const CPU_WINDOW_MS = 10_000;

const IDLE_ONLY = process.argv[2] === "idle";
const IDLE_WINDOW_MS = 20_000;
// Seconds between opening the main screen and measuring it (--settle=N).
const SETTLE_S = Number(process.argv.find((a) => a.startsWith("--settle="))?.slice(9) ?? 6);

let big = false;
// "idle" runs: "full" is 3 servers and 20 peers, "bare" one server and the own peer without positions.
let idleMap = "full";
const twentyPeers = (url, own) => [
  own,
  ...Array.from({ length: 19 }, (_, i) => ({
    peerId: (i.toString(16).padStart(2, "0") + "e").repeat(22).slice(0, 64),
    displayName: `peer${i}`,
    fingerprint: "",
    serverUrl: [url, `${url}/b`, `${url}/c`][i % 3],
    geo: { lat: 40 + (i % 7) * 2.5, lng: -5 + (i % 5) * 6 },
  })),
];
const three = (url) => [
  { url, peerCount: 1, geo: { lat: 52.52, lng: 13.38 } },
  { url: `${url}/b`, peerCount: 0, geo: { lat: 48.86, lng: 2.35 } },
  { url: `${url}/c`, peerCount: 0, geo: { lat: 52.23, lng: 21.01 } },
];
const thousand = () => Array.from({ length: 1000 }, (_, i) => ({ url: `ws://n${i}`, peerCount: 0, geo: { lat: (i % 170) - 85, lng: ((i * 7) % 360) - 180 } }));
function makeMap(conn) {
  if (!IDLE_ONLY) return { servers: big ? [...three(stub.url), ...thousand()] : three(stub.url), peers: [conn.peer()] };
  if (idleMap === "bare") return { servers: [{ url: stub.url, peerCount: 1, geo: null }], peers: [{ ...conn.peer(), geo: null }] };
  return { servers: three(stub.url), peers: twentyPeers(stub.url, conn.peer()) };
}
const stub = await startMapStub(makeMap, { sendBeforePosition: false });
const cluster = await startCluster({ instances: 1, discoveryUrl: stub.url });
const [instance] = cluster.instances;
const { page } = instance;


async function cpuPercent() {
  // The browser is this script's child; the back end is too, and is left out.
  const count = () => cpuSecondsUnder(process.pid, [instance.process.pid]);
  const start = count();
  const began = performance.now();
  await sleep(CPU_WINDOW_MS);
  return ((count() - start) / ((performance.now() - began) / 1000)) * 100;
}

const settingsButton = '[aria-label="Settings"]';

/** Closes the settings pane from inside the page and times the globe's first marker after it. */
function warmFirstFrame() {
  return page.evaluate(
    (selector) =>
      new Promise((resolve) => {
        const start = performance.now();
        const watch = new MutationObserver(() => {
          if (document.querySelector('[data-testid="globe-marker"]')) {
            watch.disconnect();
            resolve(performance.now() - start);
          }
        });
        watch.observe(document.body, { childList: true, subtree: true });
        document.querySelector(selector).click();
      }),
    settingsButton,
  );
}

async function openSettings() {
  await page.locator(settingsButton).click();
  await page.getByTestId("idle-screen").waitFor({ state: "detached", ...WAIT });
}

function setHidden(hidden) {
  return page.evaluate((value) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

const navigatorCores = () => readFileSync("/proc/cpuinfo", "utf8").split("\n").filter((l) => l.startsWith("processor")).length;

const line = (label, values, unit) => {
  const s = stats(values);
  console.log(`${label}: n=${s.count} min ${s.min.toFixed(1)} ${unit}  median ${s.median.toFixed(1)} ${unit}  max ${s.max.toFixed(1)} ${unit}`);
  return s;
};

/** CPU of everything this script started (browser and back end), in % of one core, over `ms`. */
async function treePercent(ms) {
  const count = () => cpuSecondsUnder(process.pid, []);
  const start = count();
  const began = performance.now();
  await sleep(ms);
  return ((count() - start) / ((performance.now() - began) / 1000)) * 100;
}

async function idleRounds() {
  await instance.context.grantPermissions(["geolocation"], { origin: instance.origin });
  await instance.context.setGeolocation({ latitude: 50.11, longitude: 8.68 });
  await setUp(page, "bench");
  const figures = { blank: [], bare: [], full: [], settings: [] };
  for (let round = 0; round < 3; round++) {
    await page.goto("about:blank");
    await sleep(3000);
    figures.blank.push(await treePercent(IDLE_WINDOW_MS));
    for (const map of ["bare", "full"]) {
      idleMap = map;
      await page.goto(`${instance.origin}/`);
      await page.getByTestId("globe").locator("canvas").waitFor(WAIT);
      if (map === "full") await page.locator('[data-testid="globe-marker"]').nth(22).waitFor(WAIT);
      // The texture, the flight and the first maps are over, and the start-up's own work.
      await sleep(SETTLE_S * 1000);
      figures[map].push(await treePercent(IDLE_WINDOW_MS));
    }
    // The same map with the settings pane in place of the globe: what the rest of the program costs.
    await openSettings();
    await sleep(2000);
    figures.settings.push(await treePercent(IDLE_WINDOW_MS));
    await page.locator(settingsButton).click();
    console.log(
      `round ${round + 1}: blank ${figures.blank[round].toFixed(2)} %, no positions ${figures.bare[round].toFixed(2)} %, ` +
        `3 servers and 20 peers ${figures.full[round].toFixed(2)} %, the same map under the settings pane ${figures.settings[round].toFixed(2)} %`,
    );
  }
  console.log(`settled ${SETTLE_S} s before each main-screen figure; ${navigatorCores()} cores; load average ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  const b = line(`CPU over ${IDLE_WINDOW_MS / 1000} s, blank page (browser and back end)`, figures.blank, "%");
  for (const [map, label] of [
    ["bare", "main screen, a map without positions"],
    ["full", "main screen, 3 servers and 20 peers"],
    ["settings", "the same map, settings pane instead of the globe"],
  ]) {
    const m = line(`CPU over ${IDLE_WINDOW_MS / 1000} s, ${label}`, figures[map], "%");
    const above = figures[map].map((v, i) => v - figures.blank[i]);
    const a = stats(above);
    console.log(`  above the blank page of its round: min ${a.min.toFixed(2)} %, median ${a.median.toFixed(2)} % of a core (goal at most 3 %); medians ${(m.median / b.median).toFixed(2)}x the blank page`);
  }
}

try {
  if (IDLE_ONLY) {
    await idleRounds();
    process.exitCode = 0;
  } else {
  await instance.context.grantPermissions(["geolocation"], { origin: instance.origin });
  await instance.context.setGeolocation({ latitude: 50.11, longitude: 8.68 });
  // Every load records when the renderer placed its first marker.
  await instance.context.addInitScript(() => {
    new MutationObserver((_, watch) => {
      if (document.querySelector('[data-testid="globe-marker"]')) {
        window.__firstMarkerAt = performance.now();
        watch.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await setUp(page, "bench");

  const cold = [];
  for (let i = 0; i < 5; i++) {
    await page.reload();
    await page.waitForURL((url) => url.pathname === "/" || url.pathname === "/unlock", WAIT);
    if (new URL(page.url()).pathname === "/unlock") throw new Error("a reload asked to unlock: the cold figure would include typing");
    await page.waitForFunction(() => window.__firstMarkerAt !== undefined, null, WAIT);
    cold.push(await page.evaluate(() => window.__firstMarkerAt));
  }

  const warm = { three: [], thousand: [] };
  for (const [name, isBig] of [["three", false], ["thousand", true]]) {
    big = isBig;
    stub.sendMaps();
    await sleep(2000);
    for (let i = 0; i < 10; i++) {
      await openSettings();
      warm[name].push(await warmFirstFrame());
      await sleep(1500);
    }
  }
  big = false;
  stub.sendMaps();

  const cpu = { visible: [], hidden: [], settings: [] };
  for (let round = 0; round < 3; round++) {
    await sleep(2000); // the flight is over
    cpu.visible.push(await cpuPercent());
    await setHidden(true);
    cpu.hidden.push(await cpuPercent());
    await setHidden(false);
    await openSettings();
    cpu.settings.push(await cpuPercent());
    await page.locator(settingsButton).click();
    await page.getByTestId("globe-marker").first().waitFor(WAIT);
  }

  const renderer = await page.evaluate(() => {
    const gl = document.createElement("canvas").getContext("webgl2");
    const info = gl?.getExtension("WEBGL_debug_renderer_info");
    return info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : "unknown";
  });
  console.log(`WebGL renderer: ${renderer}; ${navigatorCores()} cores`);
  line("first frame, cold (page load to first marker)", cold, "ms");
  const w3 = line("first frame, warm, 3 servers (click to first marker)", warm.three, "ms");
  const w1000 = line("first frame, warm, 1,003 servers", warm.thousand, "ms");
  console.log(`  1,003 servers against 3, medians: ${(w1000.median / w3.median).toFixed(2)}x`);
  const v = line("CPU, idle screen with the globe shown", cpu.visible, "%");
  const h = line("CPU, idle screen hidden", cpu.hidden, "%");
  const f = line("CPU, settings pane (no globe; the floor)", cpu.settings, "%");
  console.log(`  shown against the floor: ${(v.median / f.median).toFixed(2)}x; hidden against the floor: ${(h.median / f.median).toFixed(2)}x`);
  }
} finally {
  await cluster.stop();
  await stub.stop();
}
