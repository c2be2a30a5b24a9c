// Calls between two instances with Chromium's fake camera and microphone,
// over the local discovery server.
//
// - Accept to first frame: from the click on "Accept" in the callee's banner
//   to the first video frame each side presents from the other that arrived
//   after the click (requestVideoFrameCallback on the panel's remote video,
//   with the frame's receive time), stamped on one shared clock. One video call after another, each ended before the next.
//   The same-run limit: a bare pair of connections inside one page, already
//   connected, with the same fake camera open and already producing, and no
//   signalling path at all, from adding the camera and renegotiating to its
//   first frame; the ratio is call / bare.
// - CPU during a video call over 10 s: the whole browser (all its processes,
//   in % of one core, from /proc) and each page's main thread (CDP
//   Performance.getMetrics TaskDuration). The same-run floor: the same two
//   pages with the conversation open and no call.
//
// Run by hand: node calls.bench.js  (about 3 minutes). Asserts nothing.

import { setTimeout as sleep } from "node:timers/promises";
import { cpuSecondsUnder, installClock, printMachine, setUpUsers, skipReason, startCluster, stats, until, WAIT } from "./common.js";

const skip = skipReason();
if (skip) {
  console.log(`skipping: ${skip}`);
  process.exit(0);
}

const CALLS = Number(process.env.CALLS ?? 8);
const CPU_RUNS = Number(process.env.CPU_RUNS ?? 3);
const CPU_WINDOW_MS = 10_000;


async function taskSeconds(cdp) {
  const { metrics } = await cdp.send("Performance.getMetrics");
  return metrics.find((m) => m.name === "TaskDuration")?.value ?? 0;
}

/** % of one core over the window: the whole browser, and each page's main thread. */
async function cpuWindow(backendPids, cdps) {
  const browserStart = cpuSecondsUnder(process.pid, backendPids);
  const pageStart = await Promise.all(cdps.map(taskSeconds));
  const began = performance.now();
  await sleep(CPU_WINDOW_MS);
  const seconds = (performance.now() - began) / 1000;
  const browser = ((cpuSecondsUnder(process.pid, backendPids) - browserStart) / seconds) * 100;
  const pages = (await Promise.all(cdps.map(taskSeconds))).map((t, i) => ((t - pageStart[i]) / seconds) * 100);
  return { browser, pages };
}

/**
 * Records, in the page, the frames its panel's remote video presents (when,
 * and when the frame arrived, on the shared clock), and clicks on "Accept".
 * A later call may show its media line's last frame of the call before, so
 * only frames that arrived after the Accept count.
 */
function watchFrames(page) {
  return page.evaluate(() => {
    window.__frames = [];
    window.__acceptAt = null;
    if (!window.__acceptHooked) {
      window.__acceptHooked = true;
      document.addEventListener(
        "click",
        (event) => {
          if (event.target instanceof Element && event.target.closest("button")?.textContent === "Accept") window.__acceptAt = window.__now();
        },
        true,
      );
    }
    const frames = window.__frames;
    const look = () => {
      const video = document.querySelector('[data-testid="remote-video"]');
      if (!video) {
        setTimeout(look, 2);
        return;
      }
      const onFrame = (now, metadata) => {
        const shared = window.__now();
        const received = typeof metadata.receiveTime === "number" ? metadata.receiveTime - performance.now() + shared : null;
        frames.push({ at: shared, received });
        if (frames.length < 120 && video.isConnected) video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    };
    look();
  });
}

/** From the Accept to the first frame shown that arrived after it. */
function firstFreshFrame(page, acceptAt) {
  return page.evaluate((accept) => {
    const frame = window.__frames.find((f) => (f.received ?? f.at) >= accept);
    return frame ? frame.at - accept : null;
  }, acceptAt);
}

/**
 * A bare pair of connections in one page, already connected by a data
 * channel as two peers are before a call: from adding an open camera and
 * renegotiating to the first frame the other end presents.
 */
function bareFirstFrame(page) {
  return page.evaluate(async () => {
    const camera = await navigator.mediaDevices.getUserMedia({ video: true, audio: true });
    const one = new RTCPeerConnection();
    const two = new RTCPeerConnection();
    one.onicecandidate = (e) => e.candidate && two.addIceCandidate(e.candidate);
    two.onicecandidate = (e) => e.candidate && one.addIceCandidate(e.candidate);
    const negotiate = async () => {
      const offer = await one.createOffer();
      await one.setLocalDescription(offer);
      await two.setRemoteDescription(offer);
      const answer = await two.createAnswer();
      await two.setLocalDescription(answer);
      await one.setRemoteDescription(answer);
    };
    const channel = one.createDataChannel("data");
    const opened = new Promise((resolve) => (channel.onopen = resolve));
    await negotiate();
    await opened;
    // The camera is producing, as the caller's is by the time a call is accepted.
    const local = document.createElement("video");
    local.muted = true;
    local.autoplay = true;
    document.body.append(local);
    local.srcObject = camera;
    await new Promise((resolve) => local.requestVideoFrameCallback(resolve));
    local.remove();
    const video = document.createElement("video");
    video.muted = true;
    video.autoplay = true;
    document.body.append(video);
    const frame = new Promise((resolve) => video.requestVideoFrameCallback(() => resolve(performance.now())));
    two.ontrack = (e) => {
      if (!video.srcObject) video.srcObject = e.streams[0];
    };
    const start = performance.now();
    for (const track of camera.getTracks()) one.addTrack(track, camera);
    await negotiate();
    const at = await frame;
    for (const track of camera.getTracks()) track.stop();
    one.close();
    two.close();
    video.remove();
    return at - start;
  });
}

const line = (label, values, unit) => {
  const s = stats(values);
  console.log(`${label}: n=${s.count} min ${s.min.toFixed(1)} ${unit}  median ${s.median.toFixed(1)} ${unit}  max ${s.max.toFixed(1)} ${unit}`);
  return s;
};

printMachine("calls: Accept to first frame, CPU during a call");
const cluster = await startCluster({ instances: 2, discovery: true });
try {
  const [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
  const a = alice.page;
  const b = bob.page;
  for (const [page, name] of [
    [a, "bob"],
    [b, "alice"],
  ]) {
    await page.getByTestId("contact-row").filter({ hasText: name }).click();
    await page.getByRole("button", { name: "Video call", exact: true }).waitFor(WAIT);
  }
  await installClock(a);
  await installClock(b);

  const atCallee = [];
  const atCaller = [];
  for (let i = 0; i < CALLS; i++) {
    await watchFrames(a);
    await watchFrames(b);
    await a.getByRole("button", { name: "Video call", exact: true }).click();
    await b.getByTestId("incoming-call").getByRole("button", { name: "Accept" }).click(WAIT);
    const acceptAt = await until("the Accept stamp", () => b.evaluate(() => window.__acceptAt));
    atCallee.push(await until("bob's first frame", () => firstFreshFrame(b, acceptAt)));
    atCaller.push(await until("alice's first frame", () => firstFreshFrame(a, acceptAt)));
    if (i === CALLS - 1) break;
    await a.getByTestId("call-panel").getByRole("button", { name: "End call" }).click();
    await a.getByRole("button", { name: "Video call", exact: true }).waitFor(WAIT);
    await b.getByRole("button", { name: "Video call", exact: true }).waitFor(WAIT);
  }

  const bare = [];
  for (let i = 0; i < 5; i++) bare.push(await bareFirstFrame(a));

  const backendPids = cluster.instances.map((instance) => instance.process.pid);
  const cdps = await Promise.all(cluster.instances.map((instance) => instance.context.newCDPSession(instance.page)));
  for (const cdp of cdps) await cdp.send("Performance.enable");
  const during = [];
  for (let i = 0; i < CPU_RUNS; i++) during.push(await cpuWindow(backendPids, cdps));
  await a.getByTestId("call-panel").getByRole("button", { name: "End call" }).click();
  await a.getByRole("button", { name: "Video call", exact: true }).waitFor(WAIT);
  await sleep(2000);
  const floor = [];
  for (let i = 0; i < CPU_RUNS; i++) floor.push(await cpuWindow(backendPids, cdps));

  console.log("");
  const callee = line("Accept to first frame at the callee", atCallee, "ms");
  const caller = line("Accept to first frame at the caller", atCaller, "ms");
  const limit = line("same-run limit: bare connection pair, negotiation to first frame", bare, "ms");
  console.log(`ratio (median): callee ${(callee.median / limit.median).toFixed(2)}  caller ${(caller.median / limit.median).toFixed(2)}`);
  console.log("");
  const inCall = line("CPU, whole browser, during a video call", during.map((d) => d.browser), "%");
  const idle = line("CPU, whole browser, same pages without a call (floor)", floor.map((d) => d.browser), "%");
  console.log(`ratio (median): ${(inCall.median / Math.max(idle.median, 0.1)).toFixed(2)}`);
  line("CPU, alice's main thread, during the call", during.map((d) => d.pages[0]), "%");
  line("CPU, bob's main thread, during the call", during.map((d) => d.pages[1]), "%");
  line("CPU, alice's main thread, without a call", floor.map((d) => d.pages[0]), "%");
  line("CPU, bob's main thread, without a call", floor.map((d) => d.pages[1]), "%");
} finally {
  await cluster.stop();
}
