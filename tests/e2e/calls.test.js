// Voice and video calls between two real instances that became contacts
// through the interface, with Chromium's fake camera and microphone: the
// ringing, the banner, the timers, media flowing both ways (read from the
// pages' own peer connections with getStats), screen sharing, ending from
// either side, many calls in a row on one connection, both sides calling at
// once, and a page whose camera and microphone access is refused.
//
// Init scripts stand in for what a test cannot reach otherwise: a probe
// that keeps the page's own peer connections (to read their statistics),
// and a screen picker that hands out a canvas wider than the fake camera
// (headless Chromium has no screen to capture).

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { connectionProbe, setUpUsers, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end call tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };


// The "screen": a 1280x720 canvas that keeps drawing, so frames keep coming.
function canvasScreen() {
  navigator.mediaDevices.getDisplayMedia = async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 1280;
    canvas.height = 720;
    const g = canvas.getContext("2d");
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n += 7) % 360} 60% 50%)`;
      g.fillRect(0, 0, 1280, 720);
      g.fillStyle = "#fff";
      g.fillRect(n % 1280, 100, 80, 80);
    }, 33);
    return canvas.captureStream(30);
  };
}

/** What the page's open connections have received so far, and the width of the freshest video. */
function received(page) {
  return page.evaluate(async () => {
    const out = { audio: 0, video: 0, width: 0, mediaSections: 0 };
    let freshest = -1;
    for (const pc of window.__pcs) {
      if (pc.connectionState === "closed") continue;
      out.mediaSections = Math.max(out.mediaSections, (pc.localDescription?.sdp.match(/^m=(audio|video)/gm) ?? []).length);
      const report = await pc.getStats();
      report.forEach((r) => {
        if (r.type !== "inbound-rtp") return;
        out[r.kind] += r.bytesReceived ?? 0;
        if (r.kind === "video" && (r.lastPacketReceivedTimestamp ?? 0) > freshest && r.frameWidth) {
          freshest = r.lastPacketReceivedTimestamp ?? 0;
          out.width = r.frameWidth;
        }
      });
    }
    return out;
  });
}

/** Waits until both audio and video received on the page rise past what they were. */
async function mediaRises(page, what) {
  const start = await received(page);
  await until(`${what}: audio and video arriving`, async () => {
    const now = await received(page);
    return now.audio > start.audio + 2000 && now.video > start.video + 20_000;
  }, WAIT_MS, 250);
}

/** Waits until nothing more arrives for a second. */
async function mediaStops(page, what) {
  await until(`${what}: inbound media stopped`, async () => {
    const before = await received(page);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const after = await received(page);
    return after.audio === before.audio && after.video === before.video;
  }, 10_000, 0);
}

const panel = (page) => page.getByTestId("call-panel");
const banner = (page) => page.getByTestId("incoming-call");
const status = (page) => panel(page).getByTestId("call-status");

async function openConversation(page, name) {
  await page.getByTestId("contact-row").filter({ hasText: name }).click();
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, LONG);
  await page.getByRole("button", { name: "Audio call", exact: true }).waitFor(LONG);
}

/** Both sides back to no call: the buttons are offered again. */
async function idle(...pages) {
  for (const page of pages) {
    await panel(page).waitFor({ state: "detached", timeout: WAIT_MS });
    await banner(page).waitFor({ state: "detached", timeout: WAIT_MS });
    await page.getByRole("button", { name: "Video call", exact: true }).waitFor(LONG);
  }
}

async function callAndAccept(caller, callee, media = "Video call") {
  await caller.getByRole("button", { name: media, exact: true }).click();
  await banner(callee).getByRole("button", { name: "Accept" }).click(LONG);
  await until("both timers running", async () => /^\d+:\d\d$/.test((await status(caller).textContent()) ?? "") && /^\d+:\d\d$/.test((await status(callee).textContent()) ?? ""));
}

describe("calls", { skip, timeout: 600_000 }, () => {
  let cluster;
  let alice;
  let bob;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    for (const instance of cluster.instances) {
      await instance.context.addInitScript(connectionProbe);
      await instance.context.addInitScript(canvasScreen);
    }
    await Promise.all(cluster.instances.map((instance) => instance.page.reload()));
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    await openConversation(alice.page, "bob");
    await openConversation(bob.page, "alice");
  });

  after(async () => {
    await cluster?.stop();
  });

  it("a video call rings, is accepted, and carries sound and picture both ways", async () => {
    const a = alice.page;
    const b = bob.page;
    await a.getByRole("button", { name: "Video call", exact: true }).click();
    await status(a).filter({ hasText: "Ringing..." }).waitFor(LONG);
    await banner(b).filter({ hasText: "alice is calling (video)..." }).waitFor(LONG);
    // While a call exists neither side offers to start another.
    assert.equal(await a.getByRole("button", { name: "Video call", exact: true }).count(), 0);

    await banner(b).getByRole("button", { name: "Accept" }).click();
    await banner(b).waitFor({ state: "detached", timeout: WAIT_MS });
    for (const page of [a, b]) {
      await until("the timer to pass 0:00", async () => {
        const text = (await status(page).textContent()) ?? "";
        return text !== "0:00" && /^\d+:\d\d$/.test(text);
      });
      assert.deepEqual(
        await panel(page).getByRole("button").evaluateAll((els) => els.map((el) => el.getAttribute("aria-label"))),
        ["Mute", "Turn off camera", "Share screen", "End call"],
      );
    }
    await Promise.all([mediaRises(a, "alice"), mediaRises(b, "bob")]);
    await panel(b).getByTestId("remote-video").waitFor(LONG);
  });

  it("a shared screen reaches the peer as the wider picture, and the camera comes back after", async () => {
    const a = alice.page;
    const b = bob.page;
    // What alice's camera sends at most; the picture bob gets may start smaller while the rate ramps up.
    const camera = await a.evaluate(() => {
      for (const pc of window.__pcs) {
        const track = pc.getSenders().find((s) => s.track?.kind === "video")?.track;
        if (pc.connectionState !== "closed" && track) return track.getSettings().width;
      }
      return 0;
    });
    assert.ok(camera > 0 && camera < 1280, `camera ${camera} px`);
    await until("the camera at bob", async () => (await received(b)).width > 0);
    await panel(a).getByRole("button", { name: "Share screen" }).click();
    await panel(a).getByRole("button", { name: "Stop screen sharing" }).waitFor(LONG);
    await panel(b).getByText("Screen shared").waitFor(LONG);
    await until("the screen's width at bob", async () => (await received(b)).width === 1280);
    await panel(a).getByRole("button", { name: "Stop screen sharing" }).click();
    await panel(b).getByText("Screen shared").waitFor({ state: "detached", timeout: WAIT_MS });
    const seen = [];
    await until("the camera's picture at bob again", async () => {
      const width = (await received(b)).width;
      seen.push(width);
      return width > 0 && width <= camera;
    }).catch((err) => {
      throw new Error(`${err.message}; widths seen ${[...new Set(seen)].join(", ")}, camera ${camera}`);
    });
  });

  it("ended by the caller: the peer's panel closes within 2 s and its media stop", async () => {
    const a = alice.page;
    const b = bob.page;
    await panel(a).getByRole("button", { name: "End call" }).click();
    const ended = Date.now();
    await panel(b).waitFor({ state: "detached", timeout: 2000 });
    assert.ok(Date.now() - ended <= 2000);
    await mediaStops(b, "bob");
    await idle(a, b);
  });

  it("ended by the callee: the caller's panel closes within 2 s and its media stop", async () => {
    const a = alice.page;
    const b = bob.page;
    // The media lines of the first call are still negotiated: while this
    // call only rings, nothing of alice may reach bob over them.
    await a.getByRole("button", { name: "Video call", exact: true }).click();
    await banner(b).waitFor(LONG);
    await mediaStops(b, "bob, while ringing");
    await banner(b).getByRole("button", { name: "Accept" }).click();
    await until("both timers running", async () => /^\d+:\d\d$/.test((await status(a).textContent()) ?? "") && /^\d+:\d\d$/.test((await status(b).textContent()) ?? ""));
    await Promise.all([mediaRises(a, "alice"), mediaRises(b, "bob")]);
    await panel(b).getByRole("button", { name: "End call" }).click();
    await panel(a).waitFor({ state: "detached", timeout: 2000 });
    await mediaStops(a, "alice");
    await idle(a, b);
  });

  it("twenty calls in a row on one connection, the twentieth with media both ways", async () => {
    const a = alice.page;
    const b = bob.page;
    const sectionsBefore = (await received(a)).mediaSections;
    for (let i = 1; i <= 20; i++) {
      const [caller, callee] = i % 2 === 1 ? [a, b] : [b, a];
      await callAndAccept(caller, callee, i % 3 === 0 ? "Audio call" : "Video call");
      if (i === 20) {
        await Promise.all([mediaRises(a, "alice, call 20"), mediaRises(b, "bob, call 20")]);
      }
      await panel(caller).getByRole("button", { name: "End call" }).click();
      await idle(a, b);
    }
    // Earlier calls' media lines carried the later ones: the offer did not grow.
    const sections = (await received(a)).mediaSections;
    assert.ok(sections <= Math.max(sectionsBefore, 3), `${sections} media sections after 20 calls (${sectionsBefore} before)`);
  });

  it("both calling at once ends in exactly one call", async () => {
    const a = alice.page;
    const b = bob.page;
    // Clicked from inside both pages at one moment of the shared wall clock:
    // a call arriving first hides the buttons, so a later click would miss.
    const at = Date.now() + 500;
    const press = (when) =>
      new Promise((resolve) => {
        setTimeout(() => {
          const button = document.querySelector('button[aria-label="Video call"]');
          button?.click();
          resolve(button !== null);
        }, when - Date.now());
      });
    const pressed = await Promise.all([a.evaluate(press, at), b.evaluate(press, at)]);
    assert.deepEqual(pressed, [true, true]);
    // Settled: one side rings, the other is asked.
    await until("one ringing call and one banner", async () => {
      const panels = (await panel(a).count()) + (await panel(b).count());
      const banners = (await banner(a).count()) + (await banner(b).count());
      return panels === 1 && banners === 1;
    });
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await panel(a).count()) + (await panel(b).count()), 1);
    assert.equal((await banner(a).count()) + (await banner(b).count()), 1);
    const callee = (await banner(a).count()) === 1 ? a : b;
    const caller = callee === a ? b : a;
    await banner(callee).getByRole("button", { name: "Accept" }).click();
    await until("the call to run on both sides", async () => /^\d+:\d\d$/.test((await status(caller).textContent()) ?? "") && (await panel(callee).count()) === 1);
    await Promise.all([mediaRises(a, "alice"), mediaRises(b, "bob")]);
    await panel(caller).getByRole("button", { name: "End call" }).click();
    await idle(a, b);
  });

  it("without device permission the call does not start and says why", async () => {
    const a = alice.page;
    const b = bob.page;
    // The refusal exactly as the browser reports a denied permission.
    await a.evaluate(() => {
      window.__getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
    });
    await a.getByRole("button", { name: "Video call", exact: true }).click();
    await a.getByTestId("call-error").filter({ hasText: "Microphone/camera permission denied" }).waitFor(LONG);
    assert.equal(await panel(a).count(), 0);
    assert.equal(await banner(b).count(), 0);
    await a.evaluate(() => {
      navigator.mediaDevices.getUserMedia = window.__getUserMedia;
    });
    await idle(a, b);
  });

  it("left no uncaught error in either page", () => {
    assert.deepEqual(alice.instance.pageErrors, []);
    assert.deepEqual(bob.instance.pageErrors, []);
  });
});
