// The idle screen's globe and the node pane against a stub discovery server
// whose maps the test writes: three positioned servers, the own peer at the
// browser's position and a peer whose name is markup. Markers, tooltips and
// the flight are read from the page; the earth's texture and the markers'
// colours from screenshots of the globe. The renderer's draws are counted:
// none at rest, some on a drag and on a new map, none while the page is
// hidden. An own peer without a position leaves only its own marker out. A map of a
// thousand servers must leave the window responsive; a window without
// WebGL, or a globe module that cannot be loaded, leaves the rest of the
// layout in place with a short note.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, it } from "node:test";
import { chromium } from "playwright-core";
import { BROWSER_BIN, chromiumArgs, setUpIdentity, skipReason, startCluster, unlock, until } from "./harness.js";
import { startMapStub } from "./mapStub.js";
import { decodePng, discDetail } from "./png.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end globe tests: ${skip}`);

const WAIT = { timeout: 30_000 };
// A window that stops answering for this long is frozen, not slow.
const RESPONSIVE = { timeout: 15_000 };

const BERLIN = { lat: 52.5163, lng: 13.3777 };
const PARIS = { lat: 48.8566, lng: 2.3522 };
const WARSAW = { lat: 52.2297, lng: 21.0122 };
const MADRID = { lat: 40.4168, lng: -3.7038 };
const FRANKFURT = { latitude: 50.1109, longitude: 8.6821 };
const HOSTILE_NAME = "<img src=x onerror=alert(1)>";
const HOSTILE_ID = randomBytes(32).toString("hex");

const hostOf = (url) => url.replace(/^wss?:\/\//, "");

/** Centre of an element's box in page pixels, or null while it is not shown. */
async function centre(locator) {
  const box = await locator.boundingBox();
  return box ? { x: box.x + box.width / 2, y: box.y + box.height / 2 } : null;
}

const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);

/** Runs `step`, failing once `ms` have passed even if the page never answers. */
async function withinTime(what, ms, step) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the window did not answer within ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([step(), deadline]);
  } finally {
    clearTimeout(timer);
  }
}

describe("the globe and the node pane", { skip }, () => {
  let stub;
  let cluster;
  let page;
  let dialogs;
  // What the stub's maps hold; the cases change it.
  let mapMode = "three";
  let ownGeoOverride = null;

  const servers = () => [
    { url: stub.url, peerCount: 1, geo: BERLIN, version: "0.5.0" },
    { url: `${stub.url}/b`, peerCount: 0, geo: PARIS },
    { url: `${stub.url}/c`, peerCount: 0, geo: WARSAW },
  ];

  const bigServers = () =>
    Array.from({ length: 1000 }, (_, i) => ({ url: `ws://n${i}`, peerCount: 0, geo: { lat: (i % 170) - 85, lng: ((i * 7) % 360) - 180 } }));

  const makeMap = (conn) => {
    const own = conn.peer();
    if (ownGeoOverride !== null) own.geo = ownGeoOverride === "none" ? null : ownGeoOverride;
    const hostile = { peerId: HOSTILE_ID, displayName: HOSTILE_NAME, fingerprint: "forged", serverUrl: stub.url, geo: MADRID };
    return {
      servers: mapMode === "big" ? [...servers(), ...bigServers()] : servers(),
      peers: [own, hostile],
    };
  };

  const globe = () => page.getByTestId("globe");
  const markers = (kind) => page.locator(`[data-testid="globe"] [data-testid="globe-marker"][data-kind="${kind}"]`);
  const serverMarker = (url) =>
    page.locator('[data-testid="globe-marker"][data-kind="server"]').filter({ has: page.getByTestId("globe-tooltip").getByText(`${hostOf(url)} (`, { exact: false }) });

  /** Waits until the own marker stands at the middle of the globe: the camera looks at it. */
  async function ownMarkerCentred(what) {
    await until(
      what,
      async () => {
        const [own, middle] = await Promise.all([centre(markers("local-peer")), centre(globe())]);
        return own && middle && distance(own, middle) < 12;
      },
      WAIT.timeout,
    );
  }

  /**
   * Counts the renderer's draws from now on: each frame it draws starts by
   * clearing its canvas, so clears of a WebGL context are counted.
   */
  async function countDraws() {
    await page.evaluate(() => {
      if (window.__globeClears !== undefined) return;
      window.__globeClears = 0;
      for (const proto of [WebGLRenderingContext.prototype, WebGL2RenderingContext.prototype]) {
        const clear = proto.clear;
        proto.clear = function (...args) {
          window.__globeClears += 1;
          return clear.apply(this, args);
        };
      }
    });
  }
  const draws = () => page.evaluate(() => window.__globeClears);
  async function drawsDuring(ms, step) {
    const before = await draws();
    await Promise.all([page.waitForTimeout(ms), step?.()]);
    return (await draws()) - before;
  }
  const ownGlow = () => markers("local-peer").locator("[data-pulse]").evaluate((el) => el.style.transform);
  // Headless Chromium never hides a page: the page is told, as hiding the window tells it.
  const setHidden = (hidden) =>
    page.evaluate((value) => {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (value ? "hidden" : "visible") });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);

  /** The strongest pixel of `colour` ("green" or "blue") in a box around a marker's centre. */
  async function markerColour(locator, colour) {
    const at = await centre(locator);
    const image = decodePng(await page.screenshot({ clip: { x: at.x - 8, y: at.y - 8, width: 16, height: 16 } }));
    let best = 0;
    for (let y = 0; y < image.height; y++) {
      for (let x = 0; x < image.width; x++) {
        const [r, g, b] = image.pixel(x, y);
        best = Math.max(best, colour === "green" ? g - Math.max(r, b) : b - Math.max(r, g));
      }
    }
    return best;
  }

  async function backToIdle() {
    const settings = page.getByRole("button", { name: "Settings", exact: true });
    await settings.click();
    await page.getByTestId("idle-screen").waitFor({ state: "detached" });
    await settings.click();
    await page.getByTestId("idle-screen").waitFor(WAIT);
  }

  before(async () => {
    // The first map waits for the peer's position, so the flight has one goal.
    stub = await startMapStub(makeMap, { sendBeforePosition: false });
    cluster = await startCluster({ instances: 1, discoveryUrl: stub.url });
    const [instance] = cluster.instances;
    page = instance.page;
    dialogs = [];
    page.on("dialog", (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    await instance.context.grantPermissions(["geolocation"], { origin: instance.origin });
    await instance.context.setGeolocation(FRANKFURT);
    await setUpIdentity(page, "globetrotter");
  });

  after(async () => {
    await cluster?.stop();
    await stub?.stop();
  });

  it("draws a marker per positioned server and peer, with tooltips and names as text", async () => {
    await globe().locator("canvas").waitFor(WAIT);
    await until("three server markers", async () => (await markers("server").count()) === 3);
    assert.equal(await markers("local-peer").count(), 1);
    assert.equal(await markers("remote-peer").count(), 1);
    const [conn] = stub.connections;
    const ownId = conn.register.peerId;

    const tooltips = await page.getByTestId("globe-tooltip").allTextContents();
    assert.deepEqual(new Set(tooltips), new Set([
      `${hostOf(stub.url)} (1 peers)`,
      `${hostOf(stub.url)}/b (0 peers)`,
      `${hostOf(stub.url)}/c (0 peers)`,
      `globetrotter (${ownId.slice(-6)})`,
      // The fingerprint is the id's own, whatever the map claims.
      `${HOSTILE_NAME} (${HOSTILE_ID.slice(-6)})`,
    ]));

    // The name is text on the globe and in the sidebar, never an element.
    assert.equal(await page.locator('[data-testid="globe"] img, [data-testid="sidebar"] img').count(), 0);
    await page.getByTestId("peer-row").filter({ hasText: HOSTILE_NAME }).waitFor(WAIT);
    assert.equal(await page.locator("img[src=x]").count(), 0);

    // A tooltip shows while the pointer is on its marker.
    const berlin = serverMarker(stub.url);
    const tip = berlin.getByTestId("globe-tooltip");
    assert.equal(await tip.evaluate((el) => getComputedStyle(el).opacity), "0");
    await berlin.hover();
    await until("the tooltip to fade in", async () => (await tip.evaluate((el) => getComputedStyle(el).opacity)) === "1");
    assert.equal(await tip.textContent(), `${hostOf(stub.url)} (1 peers)`);
    await page.mouse.move(5, 590);
    await until("the tooltip to fade out", async () => (await tip.evaluate((el) => getComputedStyle(el).opacity)) === "0");

    // The earth is grey, the markers keep their colours: no filter above them.
    const filters = await markers("remote-peer").evaluate((el) => {
      const found = [];
      for (let node = el; node; node = node.parentElement) {
        const filter = getComputedStyle(node).filter;
        if (filter !== "none") found.push(filter);
      }
      return found;
    });
    assert.deepEqual(filters, []);
    // Measured here: the green triangle and the blue dots read about 150 and 190; greyed, 0.
    assert.ok((await markerColour(berlin, "green")) > 60, "the server marker is green");
    assert.ok((await markerColour(markers("remote-peer"), "blue")) > 60, "the peer marker is blue");

    assert.deepEqual(dialogs, []);
    assert.deepEqual(cluster.instances[0].pageErrors, []);
  });

  it("turns to the browser's position and draws the textured earth", async () => {
    await ownMarkerCentred("the camera above the own position");
    const role = await globe().evaluate((el) => [el.getAttribute("role"), el.getAttribute("aria-label")]);
    assert.deepEqual(role, ["img", "Network topology globe showing connected nodes and peers"]);
    // Let the texture arrive and a few frames draw.
    await page.waitForTimeout(1500);
    const box = await globe().boundingBox();
    const shot = await page.screenshot({ clip: box });
    const image = decodePng(shot);
    const detail = discDetail(image, image.width / 2, image.height / 2, Math.min(image.width, image.height) / 4);
    console.log(`# globe centre: mean step ${detail.meanStep.toFixed(2)}, spread ${detail.spread.toFixed(2)}, mean ${detail.mean.toFixed(1)}`);
    await cluster.screenshot(page, "globe-idle");
    // Measured here: the earth gives steps near 3 and a spread near 27; the
    // same globe with a blank texture gives 0.13 and 4.
    assert.ok(detail.mean > 20, `the disc is drawn, not empty (mean brightness ${detail.mean})`);
    assert.ok(detail.meanStep > 1 && detail.spread > 10, `the disc shows land and sea, not a blank sphere (${JSON.stringify(detail)})`);
  });

  it("opens Node Info from a server marker", async () => {
    await serverMarker(stub.url).click();
    const pane = page.getByTestId("node-info");
    await pane.waitFor(WAIT);
    assert.equal(await pane.getByRole("heading").textContent(), "Node Info");
    assert.equal(await pane.getByTestId("node-url").textContent(), stub.url);
    assert.equal(await pane.getByTestId("node-version").textContent(), "v0.5.0");
    assert.equal(await pane.getByTestId("node-peers").textContent(), "1 peers");
    assert.equal(await pane.getByTestId("node-location").textContent(), "52.52, 13.38");
    assert.equal(await pane.getByTestId("node-connected").textContent(), "Connected");
    assert.equal(await globe().count(), 0, "the globe is gone with its pane");
  });

  it("connects to another server from its row's pane", async () => {
    await page.getByTestId("server-row").filter({ hasText: `${hostOf(stub.url)}/b` }).click();
    const pane = page.getByTestId("node-info");
    await until("the pane of the second server", async () => (await pane.getByTestId("node-url").textContent()) === `${stub.url}/b`);
    assert.equal(await pane.getByTestId("node-peers").textContent(), "0 peers");
    assert.equal(await pane.getByTestId("node-location").textContent(), "48.86, 2.35");
    assert.equal(await pane.getByTestId("node-version").count(), 0);
    await pane.getByRole("button", { name: "Connect", exact: true }).click();
    await pane.getByTestId("node-connected").waitFor(WAIT);
    await until("the stub to hold the new connection", async () => [...stub.connections].some((c) => c.path === "/b"));
  });

  it("moves markers but not the camera on a later map, and flies again on a new globe", async () => {
    await backToIdle();
    await ownMarkerCentred("the new globe's flight");
    const before = await centre(serverMarker(stub.url));
    ownGeoOverride = WARSAW;
    stub.sendMaps();
    await until("the own marker to move away", async () => {
      const [own, middle] = await Promise.all([centre(markers("local-peer")), centre(globe())]);
      return own && middle && distance(own, middle) > 40;
    });
    // Markers glide to their new places; once settled the server has not moved on screen.
    await page.waitForTimeout(1500);
    assert.ok(distance(await centre(serverMarker(stub.url)), before) < 3, "the camera stayed");

    await backToIdle();
    await ownMarkerCentred("the flight to the new position");
  });

  it("draws only when its view changes: not at rest, on a drag, on a new map, never while hidden", async () => {
    await countDraws();
    await backToIdle();
    await ownMarkerCentred("the new globe's flight");
    // The flight and the texture are drawn, then nothing moves.
    await page.waitForTimeout(1000);
    const atRest = await drawsDuring(5000);
    console.log(`# globe draws over 5 s at rest: ${atRest}`);
    assert.ok(atRest <= 2, `at most a stray draw at rest, not ${atRest}`);

    // The own marker still pulses, as a few glow steps a second of its own element.
    const glows = new Set();
    for (let i = 0; i < 9; i++) {
      glows.add(await ownGlow());
      await page.waitForTimeout(250);
    }
    assert.ok(glows.size >= 3, `the glow steps (${[...glows].join(" | ")})`);

    const box = await globe().boundingBox();
    // Beside the own marker, which stands at the middle and takes the pointer itself.
    const mid = { x: box.x + box.width / 2 - 80, y: box.y + box.height / 2 + 60 };
    const dragged = await drawsDuring(1500, async () => {
      await page.mouse.move(mid.x, mid.y);
      await page.mouse.down();
      for (let i = 1; i <= 10; i++) await page.mouse.move(mid.x + i * 15, mid.y + i * 3);
      await page.mouse.up();
    });
    assert.ok(dragged >= 5, `a drag and its damping are drawn (${dragged} draws)`);
    assert.ok((await centre(markers("local-peer"))).x - (box.x + box.width / 2) > 20, "the globe turned with the drag");
    await until("the damping to end", async () => (await drawsDuring(500)) === 0, WAIT.timeout);

    const before = await centre(markers("remote-peer"));
    ownGeoOverride = BERLIN;
    const mapped = await drawsDuring(1000, async () => stub.sendMaps());
    assert.ok(mapped >= 1, `a new map is drawn (${mapped} draws)`);
    assert.ok(distance(await centre(markers("remote-peer")), before) < 3, "a new map leaves the camera where it was");
    assert.ok(await drawsDuring(1000) <= 1, "and then nothing more");

    await setHidden(true);
    const hiddenGlow = await ownGlow();
    await page.waitForTimeout(1000);
    assert.equal(await ownGlow(), hiddenGlow, "the glow stands still while hidden");
    ownGeoOverride = PARIS;
    const whileHidden = await drawsDuring(1500, async () => stub.sendMaps());
    assert.equal(whileHidden, 0, "nothing is drawn while hidden, not even a new map");
    const shown = await drawsDuring(1000, () => setHidden(false));
    assert.ok(shown >= 1, "the map that came while hidden is drawn once shown");
    await markers("local-peer").waitFor(WAIT);
    assert.deepEqual(cluster.instances[0].pageErrors, []);
  });

  it("leaves out only the own marker when the own peer has no position", async () => {
    ownGeoOverride = "none";
    stub.sendMaps();
    await until("the own marker to go", async () => (await markers("local-peer").count()) === 0);
    assert.equal(await markers("server").count(), 3);
    assert.equal(await markers("remote-peer").count(), 1);
    const shown = await page.locator('[data-testid="globe-marker"]').evaluateAll((els) => els.filter((el) => el.checkVisibility()).length);
    assert.equal(shown, 4, "the servers and the other peer are on the globe");
    assert.ok((await markerColour(serverMarker(stub.url), "green")) > 60, "the server marker is green");
    ownGeoOverride = null;
  });

  it("keeps the window responsive with a map of a thousand servers", { timeout: 120_000 }, async () => {
    mapMode = "big";
    stub.sendMaps();
    // A frozen page answers no query at all, so each step is raced against a deadline.
    await withinTime("the big map on the globe", RESPONSIVE.timeout, () =>
      // The renderer adds a marker's element only once it faces the camera.
      until("more server markers", async () => (await markers("server").count()) > 100, RESPONSIVE.timeout),
    );
    assert.equal(await page.getByTestId("server-row").count(), 1003);
    const settings = page.getByRole("button", { name: "Settings", exact: true });
    await withinTime("the settings pane to open", RESPONSIVE.timeout, async () => {
      await settings.click(RESPONSIVE);
      await page.getByTestId("idle-screen").waitFor({ state: "detached", ...RESPONSIVE });
    });
    assert.equal(await settings.getAttribute("aria-pressed"), "true");
    await withinTime("the idle screen to return", RESPONSIVE.timeout, async () => {
      await settings.click(RESPONSIVE);
      await page.getByTestId("idle-screen").waitFor(RESPONSIVE);
      await globe().locator("canvas").waitFor(RESPONSIVE);
    });
    assert.deepEqual(cluster.instances[0].pageErrors, []);
    mapMode = "three";
  });

  describe("where the globe cannot be drawn", () => {
    let browser;

    /** A second window on the same back end, in a browser started with `args`. */
    async function secondWindow(args, prepare) {
      browser = await chromium.launch({ executablePath: BROWSER_BIN, headless: true, chromiumSandbox: false, args: [...chromiumArgs(), ...args] });
      // With a position, so the stub sends this window its map too.
      const context = await browser.newContext({ viewport: { width: 768, height: 600 }, geolocation: FRANKFURT, permissions: ["geolocation"] });
      await context.addCookies(await cluster.instances[0].context.cookies());
      const second = await context.newPage();
      await prepare?.(second);
      await second.goto(`${cluster.instances[0].origin}/`);
      await second.waitForURL((url) => url.pathname === "/" || url.pathname === "/unlock", WAIT);
      if (new URL(second.url()).pathname === "/unlock") await unlock(second);
      await second.getByTestId("main-layout").waitFor(WAIT);
      return second;
    }

    after(async () => {
      await browser?.close();
    });

    it("shows a note and the rest of the layout in a window without WebGL", async () => {
      const second = await secondWindow(["--disable-webgl", "--disable-3d-apis"]);
      const note = second.getByTestId("globe-note");
      await note.waitFor(WAIT);
      assert.equal(await note.getAttribute("data-reason"), "no-webgl");
      assert.equal(await note.textContent(), "The network globe needs WebGL, which this window cannot draw.");
      assert.equal(await second.getByTestId("globe").count(), 0);
      await second.getByTestId("idle-card").waitFor(WAIT);
      await second.getByTestId("server-row").first().waitFor(WAIT);
      await browser.close();
      browser = null;
    });

    it("keeps the layout when the globe's module cannot be loaded", async () => {
      const second = await secondWindow([], (p) => p.route(/\/assets\/GlobeView-[^/]+\.js$/, (route) => route.abort("failed")));
      const note = second.getByTestId("globe-note");
      await note.waitFor(WAIT);
      assert.equal(await note.getAttribute("data-reason"), "failed");
      assert.equal(await note.textContent(), "The network globe could not be loaded.");
      await second.getByTestId("idle-card").waitFor(WAIT);
      await second.getByTestId("server-row").first().waitFor(WAIT);
      assert.equal(await second.getByText("Something went wrong").count(), 0);
    });
  });
});
