import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CALL_ERROR_CLEAR_MS,
  ERROR_DEVICE_FAILED,
  ERROR_NEEDS_DISCOVERY,
  ERROR_PERMISSION_DENIED,
} from "./callController";
import {
  FakeStream,
  FakeTrack,
  flush,
  linkedPair,
  makeHarness,
  notAllowed,
  PEER_HIGH,
  PEER_LOW,
  PEER_OTHER,
  type Harness,
} from "./testSupport";
import { captureLogs } from "../protocol/testSupport";
import type { LogCapture } from "../protocol/testSupport";

let logs: LogCapture;
beforeEach(() => {
  logs = captureLogs();
});
afterEach(() => vi.restoreAllMocks());

const P = PEER_HIGH;
const Q = PEER_OTHER;

function record(h: Harness) {
  return h.ctl.activeCall;
}

/** Brings the harness to one of the call states with peer P. */
async function reach(h: Harness, state: "ringing-outgoing" | "ringing-incoming" | "active" | "active-incoming", media: "audio" | "video" = "video") {
  h.conn(P);
  if (state === "ringing-outgoing" || state === "active") {
    await h.ctl.startCall(P, media);
    if (state === "active") h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
  } else {
    h.ctl.handleCallSignal(P, { type: "call-offer", mediaType: media, v: 1 });
    if (state === "active-incoming") await h.ctl.answerCall();
  }
  h.conn(P).sent.length = 0;
  h.conn(P).raw.length = 0;
}

describe("call state table", () => {
  it("idle -> ringing-outgoing: startCall opens the devices, then sends one offer", async () => {
    const h = makeHarness();
    const c = h.conn(P);
    await h.ctl.startCall(P, "video");
    expect(record(h)).toMatchObject({ peerId: P, state: "ringing", mediaType: "video", direction: "outgoing", startedAt: null });
    expect(c.sent).toEqual([{ type: "call-offer", mediaType: "video", v: 1 }]);
    expect(logs.texts("info")).toContain(`started video call with ${"f".repeat(8)}...`);
    expect(h.media.requests).toEqual([{ audio: true, video: true }]);
    expect(record(h)!.localStream).toBe(h.media.opened[0]);
    // The caller's tracks wait for the renegotiation after the answer.
    expect(c.renegotiations).toBe(0);
    expect(c.pc.mediaSections).toBe(2);
  });

  it("a new record starts with both streams none and every switch off", () => {
    const h = makeHarness();
    h.conn(P);
    h.ctl.handleCallSignal(P, { type: "call-offer", mediaType: "audio", v: 1 });
    expect(record(h)).toEqual({
      peerId: P,
      state: "ringing",
      mediaType: "audio",
      direction: "incoming",
      localStream: null,
      remoteStream: null,
      startedAt: null,
      isMuted: false,
      isVideoOff: false,
      isScreenSharing: false,
      remoteIsScreenSharing: false,
    });
    expect(h.conn(P).sent).toEqual([]);
  });

  it.each([
    { name: "no connection", setup: (_h: Harness) => {} },
    { name: "a closed channel", setup: (h: Harness) => void (h.conn(P).isOpen = false) },
  ])("startCall with $name does nothing at all", async ({ setup }) => {
    const h = makeHarness();
    setup(h);
    await h.ctl.startCall(P, "audio");
    expect(record(h)).toBeNull();
    expect(h.media.requests).toEqual([]);
    expect(h.values).toEqual([]);
  });

  it.each(["ringing-outgoing", "ringing-incoming", "active"] as const)(
    "%s: a call-offer from any peer is answered busy and changes nothing",
    async (state) => {
      const h = makeHarness();
      await reach(h, state);
      const before = record(h);
      for (const from of [P, Q]) {
        h.conn(from).sent.length = 0;
        h.ctl.handleCallSignal(from, { type: "call-offer", mediaType: "audio", v: 1 });
        if (!(from === P && state === "ringing-outgoing")) {
          expect(h.conn(from).sent).toEqual([{ type: "call-answer", accepted: false, v: 1 }]);
        }
      }
      expect(record(h)).toBe(before);
    },
  );

  it("ringing-outgoing -> active on acceptance, renegotiating the main connection", async () => {
    const h = makeHarness();
    await reach(h, "ringing-outgoing");
    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
    expect(record(h)).toMatchObject({ state: "active", startedAt: 1_000_000 });
    expect(h.conn(P).renegotiations).toBe(1);
    expect(h.ctl.error).toBeNull();
  });

  it("ringing-outgoing -> idle on refusal, silently, with the devices released", async () => {
    const h = makeHarness();
    await reach(h, "ringing-outgoing");
    const stream = h.media.opened[0];
    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: false, v: 1 });
    expect(record(h)).toBeNull();
    expect(h.ctl.error).toBeNull();
    expect(h.conn(P).sent).toEqual([]);
    expect(stream.getTracks().every((t) => t.readyState === "ended")).toBe(true);
    expect(h.conn(P).pc.transceivers.every((t) => t.sender.track === null)).toBe(true);
  });

  it.each([
    { name: "refusal by the web view", err: notAllowed(), text: ERROR_PERMISSION_DENIED },
    { name: "any other failure", err: Object.assign(new Error("gone"), { name: "NotFoundError" }), text: ERROR_DEVICE_FAILED },
  ])("ringing-outgoing -> idle with an error line on $name", async ({ err, text }) => {
    vi.useFakeTimers();
    try {
      const h = makeHarness();
      h.conn(P);
      h.media.failNext = err;
      await h.ctl.startCall(P, "video");
      expect(record(h)).toBeNull();
      expect(h.ctl.error).toBe(text);
      expect(h.ctl.getContext().callError).toBe(text);
      expect(h.conn(P).sent).toEqual([]);
      vi.advanceTimersByTime(CALL_ERROR_CLEAR_MS - 1);
      expect(h.ctl.error).toBe(text);
      vi.advanceTimersByTime(1);
      expect(h.ctl.error).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("ringing-incoming -> active: answerCall opens the devices and accepts", async () => {
    const h = makeHarness();
    await reach(h, "ringing-incoming", "audio");
    await h.ctl.answerCall();
    expect(record(h)).toMatchObject({ state: "active", direction: "incoming", startedAt: 1_000_000 });
    expect(h.media.requests).toEqual([{ audio: true, video: false }]);
    expect(h.conn(P).sent).toEqual([{ type: "call-answer", accepted: true, v: 1 }]);
    // The callee's tracks join the caller's offer.
    expect(h.conn(P).renegotiations).toBe(0);
  });

  it("ringing-incoming: answerCall on a closed channel leaves the call ringing", async () => {
    const h = makeHarness();
    await reach(h, "ringing-incoming");
    h.conn(P).isOpen = false;
    await h.ctl.answerCall();
    expect(record(h)?.state).toBe("ringing");
    expect(h.media.requests).toEqual([]);
  });

  it("ringing-incoming -> idle: a device failure while answering refuses the call", async () => {
    const h = makeHarness();
    await reach(h, "ringing-incoming");
    h.media.failNext = notAllowed();
    await h.ctl.answerCall();
    expect(record(h)).toBeNull();
    expect(h.conn(P).sent).toEqual([{ type: "call-answer", accepted: false, v: 1 }]);
    expect(h.ctl.error).toBe(ERROR_PERMISSION_DENIED);
  });

  it.each(["ringing-outgoing", "ringing-incoming"] as const)("%s: declineCall refuses and ends", async (state) => {
    const h = makeHarness();
    await reach(h, state);
    h.ctl.declineCall();
    expect(record(h)).toBeNull();
    expect(h.conn(P).sent).toEqual([{ type: "call-answer", accepted: false, v: 1 }]);
  });

  it("declineCall does nothing to an active call", async () => {
    const h = makeHarness();
    await reach(h, "active");
    h.ctl.declineCall();
    expect(record(h)?.state).toBe("active");
    expect(h.conn(P).sent).toEqual([]);
  });

  it.each(["ringing-outgoing", "ringing-incoming", "active", "active-incoming"] as const)(
    "%s: endCall sends call-end and ends; with the channel closed it still ends",
    async (state) => {
      const h = makeHarness();
      await reach(h, state);
      h.ctl.endCall();
      expect(record(h)).toBeNull();
      expect(h.conn(P).sent).toEqual([{ type: "call-end", v: 1 }]);

      const h2 = makeHarness();
      await reach(h2, state);
      h2.conn(P).isOpen = false;
      h2.ctl.endCall();
      expect(record(h2)).toBeNull();
      expect(h2.conn(P).sent).toEqual([]);
    },
  );

  it.each(["ringing-outgoing", "ringing-incoming", "active"] as const)(
    "%s: call-end or a closed channel of the call's peer ends it; another peer's changes nothing",
    async (state) => {
      for (const event of ["call-end", "closed"] as const) {
        const h = makeHarness();
        await reach(h, state);
        const before = record(h);
        if (event === "call-end") h.ctl.handleCallSignal(Q, { type: "call-end", v: 1 });
        else h.ctl.cleanupForPeer(Q);
        expect(record(h)).toBe(before);
        if (event === "call-end") h.ctl.handleCallSignal(P, { type: "call-end", v: 1 });
        else h.ctl.cleanupForPeer(P);
        expect(record(h)).toBeNull();
        expect(h.conn(P).sent).toEqual([]);
      }
    },
  );

  it("a second startCall, even to another peer, does nothing", async () => {
    const h = makeHarness();
    await reach(h, "ringing-outgoing");
    h.conn(Q);
    const before = record(h);
    await h.ctl.startCall(Q, "audio");
    expect(record(h)).toBe(before);
    expect(h.conn(Q).sent).toEqual([]);
  });

  it("uses the stored microphone as an exact device request", async () => {
    const h = makeHarness(PEER_LOW, { audioInputDeviceId: () => "mic-7" });
    h.conn(P);
    await h.ctl.startCall(P, "audio");
    expect(h.media.requests).toEqual([{ audio: { deviceId: { exact: "mic-7" } }, video: false }]);
  });

  it("a screen-share message from the call's peer sets the remote flag; from another peer nothing", async () => {
    const h = makeHarness();
    await reach(h, "active");
    h.ctl.handleCallSignal(Q, { type: "screen-share", sharing: true, v: 1 });
    expect(record(h)?.remoteIsScreenSharing).toBe(false);
    h.ctl.handleCallSignal(P, { type: "screen-share", sharing: true, v: 1 });
    expect(record(h)?.remoteIsScreenSharing).toBe(true);
    h.ctl.handleCallSignal(P, { type: "screen-share", sharing: false, v: 1 });
    expect(record(h)?.remoteIsScreenSharing).toBe(false);
  });

  it("an incoming call keeps an unexpected media type as sent", () => {
    const h = makeHarness();
    h.ctl.handleCallSignal(P, { type: "call-offer", mediaType: "hologram", v: 1 });
    expect(record(h)?.mediaType).toBe("hologram");
  });
});

describe("call-answer counts only for our outgoing ringing call to its sender", () => {
  it.each([
    { state: "ringing-incoming" as const, from: P, accepted: true },
    { state: "ringing-incoming" as const, from: P, accepted: false },
    { state: "active" as const, from: P, accepted: false },
    { state: "active-incoming" as const, from: P, accepted: true },
    { state: "active-incoming" as const, from: P, accepted: false },
    { state: "ringing-outgoing" as const, from: Q, accepted: true },
    { state: "ringing-outgoing" as const, from: Q, accepted: false },
  ])("$state, answer $accepted from $from: ignored", async ({ state, from, accepted }) => {
    const h = makeHarness();
    await reach(h, state);
    const before = record(h);
    const renegotiations = h.conn(P).renegotiations;
    h.ctl.handleCallSignal(from, { type: "call-answer", accepted, v: 1 });
    expect(record(h)).toBe(before);
    expect(h.conn(P).renegotiations).toBe(renegotiations);
  });

  it("with no call at all it is ignored", () => {
    const h = makeHarness();
    h.conn(P);
    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
    expect(record(h)).toBeNull();
    expect(h.conn(P).renegotiations).toBe(0);
  });
});

describe("both sides call each other at once", () => {
  async function settle() {
    await flush();
    await flush();
  }

  it("ends in exactly one call: the lower peer id's, with nothing sent for the dropped one", async () => {
    const { a: low, b: high } = linkedPair(PEER_LOW, PEER_HIGH);
    const lowStarted = low.ctl.startCall(PEER_HIGH, "video");
    const highStarted = high.ctl.startCall(PEER_LOW, "audio");
    await Promise.all([lowStarted, highStarted]);
    await settle();
    expect(low.ctl.activeCall).toMatchObject({ peerId: PEER_HIGH, state: "ringing", direction: "outgoing", mediaType: "video" });
    expect(high.ctl.activeCall).toMatchObject({ peerId: PEER_LOW, state: "ringing", direction: "incoming", mediaType: "video" });
    // The higher side's own devices are released and it sent only its first offer.
    expect(high.media.opened[0].getTracks().every((t) => t.readyState === "ended")).toBe(true);
    expect(high.conn(PEER_LOW).types()).toEqual(["call-offer"]);

    await high.ctl.answerCall();
    await settle();
    expect(low.ctl.activeCall?.state).toBe("active");
    expect(high.ctl.activeCall?.state).toBe("active");
    expect(low.conn(PEER_HIGH).renegotiations).toBe(1);
  });

  it("also when the higher side's offer is still waiting for its devices", async () => {
    const { a: low, b: high } = linkedPair(PEER_LOW, PEER_HIGH);
    high.media.hold = true;
    const highStarted = high.ctl.startCall(PEER_LOW, "audio");
    await low.ctl.startCall(PEER_HIGH, "audio");
    await settle();
    high.media.release();
    await highStarted;
    await settle();
    expect(high.conn(PEER_LOW).sent).toEqual([]);
    expect(high.ctl.activeCall).toMatchObject({ peerId: PEER_LOW, direction: "incoming" });
    expect(low.ctl.activeCall).toMatchObject({ peerId: PEER_HIGH, direction: "outgoing", state: "ringing" });
  });

  it("with a peer that keeps its own call either way, both end with no call", async () => {
    const { a: low, b: high } = linkedPair(PEER_LOW, PEER_HIGH);
    // A side that cannot compare ids behaves as one without the rule.
    const old = makeHarness(PEER_HIGH, { localPeerId: () => null });
    const lowConn = low.conn(PEER_HIGH);
    const oldConn = old.conn(PEER_LOW);
    lowConn.deliver = (t) => queueMicrotask(() => old.ctl.handleCallSignal(PEER_LOW, JSON.parse(t)));
    oldConn.deliver = (t) => queueMicrotask(() => low.ctl.handleCallSignal(PEER_HIGH, JSON.parse(t)));
    void high;
    await Promise.all([low.ctl.startCall(PEER_HIGH, "audio"), old.ctl.startCall(PEER_LOW, "audio")]);
    await settle();
    expect(low.ctl.activeCall).toBeNull();
    expect(old.ctl.activeCall).toBeNull();
  });
});

describe("media lines", () => {
  async function oneCall(caller: Harness, callee: Harness, peerOfCaller: string, peerOfCallee: string, media: "audio" | "video") {
    await caller.ctl.startCall(peerOfCaller, media);
    await flush();
    await callee.ctl.answerCall();
    await flush();
    caller.conn(peerOfCaller).pc.settle();
    callee.conn(peerOfCallee).pc.settle();
    expect(caller.ctl.activeCall?.state).toBe("active");
    expect(callee.ctl.activeCall?.state).toBe("active");
  }

  it("stay as many over ten calls, each call receiving the peer's tracks", async () => {
    const { a, b } = linkedPair(PEER_LOW, PEER_HIGH);
    for (let i = 0; i < 10; i++) {
      const [caller, callee, toCallee, toCaller] = i % 2 === 0 ? [a, b, PEER_HIGH, PEER_LOW] : [b, a, PEER_LOW, PEER_HIGH];
      await oneCall(caller, callee, toCallee, toCaller, "video");
      expect(a.conn(PEER_HIGH).pc.mediaSections).toBe(2);
      expect(b.conn(PEER_LOW).pc.mediaSections).toBe(2);
      // The lines of earlier calls carry this call's media, without new track events.
      const remote = a.ctl.activeCall?.remoteStream as unknown as FakeStream;
      expect(remote.getTracks().map((t) => t.kind).sort()).toEqual(["audio", "video"]);
      const senders = a.conn(PEER_HIGH).pc.transceivers.map((t) => t.sender.track);
      expect(senders).toEqual((a.ctl.activeCall?.localStream as unknown as FakeStream).getTracks());
      caller.ctl.endCall();
      await flush();
      expect(a.ctl.activeCall).toBeNull();
      expect(b.ctl.activeCall).toBeNull();
    }
  });

  it("a reused line carries nothing of the caller while the call only rings", async () => {
    const { a, b } = linkedPair(PEER_LOW, PEER_HIGH);
    await oneCall(a, b, PEER_HIGH, PEER_LOW, "video");
    a.ctl.endCall();
    await flush();
    await a.ctl.startCall(PEER_HIGH, "video");
    await flush();
    const lines = a.conn(PEER_HIGH).pc.transceivers;
    expect(lines.map((t) => t.direction)).toEqual(["sendrecv", "sendrecv"]);
    expect(lines.map((t) => t.sender.track)).toEqual([null, null]);
    await b.ctl.answerCall();
    await flush();
    expect(lines.map((t) => t.sender.track)).toEqual((a.ctl.activeCall?.localStream as unknown as FakeStream).getTracks());
  });

  it("a refused call leaves its reused lines without a track", async () => {
    const { a, b } = linkedPair(PEER_LOW, PEER_HIGH);
    await oneCall(a, b, PEER_HIGH, PEER_LOW, "audio");
    a.ctl.endCall();
    await flush();
    await a.ctl.startCall(PEER_HIGH, "audio");
    await flush();
    b.ctl.declineCall();
    await flush();
    expect(a.ctl.activeCall).toBeNull();
    expect(a.conn(PEER_HIGH).pc.transceivers.map((t) => t.sender.track)).toEqual([null]);
  });

  it("a video line left by screen sharing in an audio call carries the next video call's camera", async () => {
    const { a, b } = linkedPair(PEER_LOW, PEER_HIGH);
    await oneCall(a, b, PEER_HIGH, PEER_LOW, "audio");
    await a.ctl.toggleScreenShare();
    expect(a.conn(PEER_HIGH).pc.mediaSections).toBe(2);
    a.ctl.endCall();
    await flush();
    await oneCall(a, b, PEER_HIGH, PEER_LOW, "video");
    expect(a.conn(PEER_HIGH).pc.mediaSections).toBe(2);
    const camera = (a.ctl.activeCall?.localStream as unknown as FakeStream).getVideoTracks()[0];
    expect(a.conn(PEER_HIGH).pc.transceivers[1].sender.track).toBe(camera);
  });
});

describe("remote media", () => {
  it("collects every remote track of the call in one stream, and ignores other peers' tracks", async () => {
    const h = makeHarness();
    await reach(h, "active");
    const audio = new FakeTrack("audio");
    const screen = new FakeTrack("video");
    h.ctl.handleTrack(P, { track: audio, streams: [new FakeStream([audio])] } as unknown as RTCTrackEvent);
    const first = record(h)!.remoteStream;
    // A screen share's stream holds only its video.
    h.ctl.handleTrack(P, { track: screen, streams: [new FakeStream([screen])] } as unknown as RTCTrackEvent);
    h.ctl.handleTrack(Q, { track: new FakeTrack("video"), streams: [] } as unknown as RTCTrackEvent);
    const stream = record(h)!.remoteStream as unknown as FakeStream;
    expect(stream).toBe(first);
    expect(stream.getTracks()).toEqual([audio, screen]);
  });

  it("a track with no call is ignored", () => {
    const h = makeHarness();
    h.ctl.handleTrack(P, { track: new FakeTrack("audio"), streams: [] } as unknown as RTCTrackEvent);
    expect(record(h)).toBeNull();
  });

  it("the next call starts with a new stream", async () => {
    const h = makeHarness();
    await reach(h, "active");
    h.ctl.handleTrack(P, { track: new FakeTrack("audio"), streams: [] } as unknown as RTCTrackEvent);
    const first = record(h)!.remoteStream;
    h.ctl.endCall();
    await reach(h, "active");
    h.ctl.handleTrack(P, { track: new FakeTrack("audio"), streams: [] } as unknown as RTCTrackEvent);
    expect(record(h)!.remoteStream).not.toBe(first);
  });
});

describe("mute and camera", () => {
  it("mute flips the microphone's enabled flag and sends nothing", async () => {
    const h = makeHarness();
    await reach(h, "active");
    const mic = (record(h)!.localStream as unknown as FakeStream).getAudioTracks()[0];
    h.ctl.toggleMute();
    expect(record(h)?.isMuted).toBe(true);
    expect(mic.enabled).toBe(false);
    h.ctl.toggleMute();
    expect(record(h)?.isMuted).toBe(false);
    expect(mic.enabled).toBe(true);
    expect(h.conn(P).sent).toEqual([]);
  });

  it("camera off and on turns the same track back on, without a new line or renegotiation", async () => {
    const h = makeHarness();
    await reach(h, "active");
    const c = h.conn(P);
    const renegotiations = c.renegotiations;
    const camera = (record(h)!.localStream as unknown as FakeStream).getVideoTracks()[0];
    const cameraLine = () => c.pc.transceivers.find((t) => t.kind === "video")!.sender;
    expect(cameraLine().track).toBe(camera);
    await h.ctl.toggleVideo();
    await flush();
    expect(record(h)?.isVideoOff).toBe(true);
    expect(camera.enabled).toBe(false);
    // Nothing is sent while the camera is off, so the peer's track mutes and shows the avatar.
    expect(cameraLine().track).toBeNull();
    await h.ctl.toggleVideo();
    await flush();
    expect(record(h)).toMatchObject({ isVideoOff: false, mediaType: "video" });
    expect(camera.enabled).toBe(true);
    expect(cameraLine().track).toBe(camera);
    expect(c.pc.mediaSections).toBe(2);
    expect(c.renegotiations).toBe(renegotiations);
    expect(h.media.requests).toHaveLength(1);
    expect(c.sent).toEqual([]);
  });

  it("camera on without a live camera track opens one and renegotiates", async () => {
    const h = makeHarness();
    await reach(h, "active");
    const stream = record(h)!.localStream as unknown as FakeStream;
    await h.ctl.toggleVideo();
    stream.getVideoTracks()[0].stop();
    await h.ctl.toggleVideo();
    expect(h.media.requests.at(-1)).toEqual({ video: true });
    expect(stream.getVideoTracks()).toHaveLength(2);
    expect(h.conn(P).renegotiations).toBe(2);
    expect(record(h)?.isVideoOff).toBe(false);
  });
});

describe("screen sharing", () => {
  it("in a video call replaces the camera on its sender and restores it on stop", async () => {
    const h = makeHarness();
    await reach(h, "active", "video");
    const c = h.conn(P);
    const renegotiations = c.renegotiations;
    const camera = (record(h)!.localStream as unknown as FakeStream).getVideoTracks()[0];
    const videoLine = c.pc.transceivers.find((t) => t.kind === "video")!;
    await h.ctl.toggleScreenShare();
    const screen = h.media.displays[0].getVideoTracks()[0];
    expect(videoLine.sender.track).toBe(screen);
    expect(record(h)?.isScreenSharing).toBe(true);
    expect(c.sent).toEqual([{ type: "screen-share", sharing: true, v: 1 }]);
    await h.ctl.toggleScreenShare();
    expect(videoLine.sender.track).toBe(camera);
    expect(screen.readyState).toBe("ended");
    expect(record(h)?.isScreenSharing).toBe(false);
    expect(c.sent.at(-1)).toEqual({ type: "screen-share", sharing: false, v: 1 });
    expect(c.renegotiations).toBe(renegotiations);
  });

  it("in an audio call adds a video sender and renegotiates; stopping leaves it without a track", async () => {
    const h = makeHarness();
    await reach(h, "active", "audio");
    const c = h.conn(P);
    await h.ctl.toggleScreenShare();
    expect(c.pc.mediaSections).toBe(2);
    expect(c.renegotiations).toBe(2);
    await h.ctl.toggleScreenShare();
    expect(c.pc.transceivers[1].sender.track).toBeNull();
    expect(c.renegotiations).toBe(2);
  });

  it("stopping through the system's own control sends screen-share false", async () => {
    const h = makeHarness();
    await reach(h, "active");
    await h.ctl.toggleScreenShare();
    h.media.displays[0].getVideoTracks()[0].end();
    await flush();
    expect(record(h)?.isScreenSharing).toBe(false);
    expect(h.conn(P).sent.at(-1)).toEqual({ type: "screen-share", sharing: false, v: 1 });
  });

  it("a cancelled picker changes nothing; a ringing call cannot share", async () => {
    const h = makeHarness();
    await reach(h, "ringing-outgoing");
    await h.ctl.toggleScreenShare();
    expect(h.media.displayRequests).toEqual([]);
    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
    h.media.displayFails = notAllowed();
    await h.ctl.toggleScreenShare();
    expect(record(h)?.isScreenSharing).toBe(false);
    expect(h.conn(P).sent).toEqual([]);
  });
});

describe("renegotiation without the discovery relay", () => {
  it.each([
    {
      name: "after the answer",
      act: async (h: Harness) => {
        h.relay.connected = false;
        h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
      },
    },
    {
      name: "when screen sharing adds a line",
      act: async (h: Harness) => {
        h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
        expect(h.ctl.error).toBeNull();
        h.relay.connected = false;
        await h.ctl.toggleScreenShare();
      },
    },
  ])("says so in the error line $name", async ({ act }) => {
    const h = makeHarness();
    await reach(h, "ringing-outgoing", "audio");
    await act(h);
    expect(h.ctl.error).toBe(ERROR_NEEDS_DISCOVERY);
    expect(record(h)?.state).toBe("active");
  });

  it("with the relay up no error is set", async () => {
    const h = makeHarness();
    await reach(h, "active", "audio");
    await h.ctl.toggleScreenShare();
    expect(h.ctl.error).toBeNull();
  });
});

describe("waits that outlive their call", () => {
  it.each([
    { name: "ended by the user", end: (h: Harness) => h.ctl.endCall() },
    { name: "ended by the channel", end: (h: Harness) => h.ctl.cleanupForPeer(P) },
  ])("devices opened for an outgoing call $name are stopped and no offer goes out", async ({ end }) => {
    const h = makeHarness();
    const c = h.conn(P);
    h.media.hold = true;
    const started = h.ctl.startCall(P, "video");
    await flush();
    end(h);
    h.media.release();
    await started;
    expect(h.media.opened[0].getTracks().every((t) => t.readyState === "ended")).toBe(true);
    expect(c.sent.filter((m) => m.type === "call-offer")).toEqual([]);
    expect(c.pc.mediaSections).toBe(0);
    expect(record(h)).toBeNull();
    expect(h.ctl.error).toBeNull();
  });

  it("devices opened for an incoming call the caller ended are stopped and no answer goes out", async () => {
    const h = makeHarness();
    await reach(h, "ringing-incoming");
    h.media.hold = true;
    const answering = h.ctl.answerCall();
    await flush();
    h.ctl.handleCallSignal(P, { type: "call-end", v: 1 });
    h.media.release();
    await answering;
    expect(h.media.opened[0].getTracks().every((t) => t.readyState === "ended")).toBe(true);
    expect(h.conn(P).sent).toEqual([]);
    expect(record(h)).toBeNull();
  });

  it("a change received during the wait survives the answer's own change", async () => {
    const h = makeHarness();
    await reach(h, "ringing-incoming");
    h.media.hold = true;
    const answering = h.ctl.answerCall();
    await flush();
    h.ctl.handleCallSignal(P, { type: "screen-share", sharing: true, v: 1 });
    h.media.release();
    await answering;
    expect(record(h)).toMatchObject({ state: "active", remoteIsScreenSharing: true });
  });

  it("a device failure of a call that was replaced meanwhile leaves the new call alone", async () => {
    const h = makeHarness();
    h.conn(P);
    h.conn(Q);
    h.media.hold = true;
    h.media.failNext = null;
    const started = h.ctl.startCall(P, "audio");
    await flush();
    h.ctl.cleanupForPeer(P);
    h.ctl.handleCallSignal(Q, { type: "call-offer", mediaType: "audio", v: 1 });
    h.media.release();
    await started;
    expect(record(h)).toMatchObject({ peerId: Q, state: "ringing", direction: "incoming" });
    expect(h.conn(P).sent).toEqual([]);
  });
});

describe("the bot voice connection", () => {
  async function botCall(h: Harness) {
    h.bots.add(P);
    await reach(h, "ringing-outgoing", "audio");
    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
    await flush();
    return h.media.voice[0];
  }

  it("offers the microphone's audio on its own connection instead of renegotiating", async () => {
    const h = makeHarness();
    const voice = await botCall(h);
    expect(h.conn(P).renegotiations).toBe(0);
    expect(voice.tracks).toEqual((record(h)!.localStream as unknown as FakeStream).getAudioTracks());
    expect(h.conn(P).raw).toEqual([JSON.stringify({ type: "voice-sdp", sdp: "v=0 voice-offer", sdpType: "offer", v: 1 })]);
    expect(logs.texts("info")).toContain(`bot voice PC created for ${"f".repeat(8)}...`);
    voice.onicecandidate?.({ candidate: { candidate: "candidate:1", sdpMid: "0" } });
    expect(h.conn(P).sent.at(-1)).toEqual({ type: "voice-ice", candidate: "candidate:1", mid: "0", v: 1 });
  });

  it("applies only the bot's answer and candidates, from the bot, with text fields", async () => {
    const h = makeHarness();
    const voice = await botCall(h);
    h.ctl.handleCallSignal(P, { type: "voice-sdp", sdp: "x", sdpType: "offer" });
    h.ctl.handleCallSignal(Q, { type: "voice-sdp", sdp: "x", sdpType: "answer" });
    h.ctl.handleCallSignal(P, { type: "voice-sdp", sdp: 5, sdpType: "answer" });
    expect(voice.remote).toBeNull();
    h.ctl.handleCallSignal(P, { type: "voice-sdp", sdp: "answer-sdp", sdpType: "answer" });
    expect(voice.remote).toEqual({ type: "answer", sdp: "answer-sdp" });

    h.ctl.handleCallSignal(Q, { type: "voice-ice", candidate: "c0", mid: "0" });
    h.ctl.handleCallSignal(P, { type: "voice-ice", candidate: { x: 1 }, mid: "0" });
    h.ctl.handleCallSignal(P, { type: "voice-ice", candidate: "c1", mid: "0" });
    h.ctl.handleCallSignal(P, { type: "voice-ice", candidate: "c2", mid: null });
    await flush();
    expect(voice.candidates).toEqual([{ candidate: "c1", sdpMid: "0" }, { candidate: "c2" }]);
  });

  it("voice messages without a voice connection are ignored", async () => {
    const h = makeHarness();
    await reach(h, "active");
    h.ctl.handleCallSignal(P, { type: "voice-sdp", sdp: "a", sdpType: "answer" });
    h.ctl.handleCallSignal(P, { type: "voice-ice", candidate: "c", mid: "0" });
    expect(h.media.voice).toEqual([]);
  });

  it.each([
    { name: "handed-out servers", ice: [{ urls: "turn:relay" }], stun: "stun:setting", expected: { iceServers: [{ urls: "turn:relay" }] } },
    { name: "the configured STUN server", ice: [], stun: "stun:setting:3478", expected: { iceServers: [{ urls: "stun:setting:3478" }] } },
    { name: "no server at all (the default)", ice: [], stun: null, expected: undefined },
  ])("uses $name", async ({ ice, stun, expected }) => {
    const h = makeHarness();
    h.ice.push(...ice);
    h.stun.value = stun;
    const voice = await botCall(h);
    expect(voice.config).toEqual(expected);
  });

  it("puts nothing on reused lines of the main connection", async () => {
    const h = makeHarness();
    h.bots.add(P);
    await reach(h, "active", "audio");
    h.ctl.endCall();
    h.ctl.handleCallSignal(P, { type: "call-end", v: 1 });
    await h.ctl.startCall(P, "audio");
    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
    await flush();
    expect(h.conn(P).pc.transceivers.map((t) => t.sender.track)).toEqual([null]);
    expect(h.media.voice).toHaveLength(2);
  });

  it("is closed with the call", async () => {
    const h = makeHarness();
    const voice = await botCall(h);
    h.ctl.endCall();
    expect(voice.closed).toBe(true);
  });
});

describe("context", () => {
  it("keeps its keys in order and publishes each change", async () => {
    const h = makeHarness();
    expect(Object.keys(h.ctl.getContext())).toEqual([
      "activeCall",
      "callError",
      "startCall",
      "answerCall",
      "declineCall",
      "endCall",
      "toggleMute",
      "toggleVideo",
      "toggleScreenShare",
    ]);
    await reach(h, "ringing-outgoing");
    expect(h.values.at(-1)?.activeCall).toBe(record(h));
    h.ctl.endCall();
    expect(h.values.at(-1)?.activeCall).toBeNull();
  });

  it("dispose ends the call and leaves the bridge", async () => {
    const bridgeRef = { current: null as unknown };
    const h = makeHarness(PEER_LOW, { bridgeRef: bridgeRef as never });
    expect(bridgeRef.current).toBe(h.ctl.bridge);
    await reach(h, "active");
    const stream = record(h)!.localStream as unknown as FakeStream;
    h.ctl.dispose();
    expect(stream.getTracks().every((t) => t.readyState === "ended")).toBe(true);
    expect(bridgeRef.current).toBeNull();
  });
});

describe("an answer that arrives while the call's devices still open", () => {
  const allTracks = (h: Harness) => [...h.media.opened, ...h.media.displays].flatMap((s) => s.getTracks());

  it.each([
    { name: "an ordinary peer", bot: false },
    { name: "a peer that calls itself a bot", bot: true },
  ])("from $name: ignored; the call rings until the real answer, and every track ends with the hang-up", async ({ bot }) => {
    const h = makeHarness();
    if (bot) h.bots.add(P);
    h.conn(P);
    h.media.hold = true;
    const started = h.ctl.startCall(P, "audio");
    await flush();
    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
    await flush();
    expect(record(h)).toMatchObject({ state: "ringing", localStream: null });
    expect(h.media.voice).toHaveLength(0);
    h.media.release();
    await started;
    expect(h.media.opened).toHaveLength(1);

    h.ctl.handleCallSignal(P, { type: "call-answer", accepted: true, v: 1 });
    await flush();
    expect(record(h)).toMatchObject({ state: "active" });
    // The bot path reuses the call's stream instead of opening a second one.
    expect(h.media.opened).toHaveLength(1);
    h.ctl.endCall();
    expect(allTracks(h).every((t) => t.readyState === "ended")).toBe(true);
  });

  // Whichever of two opens finishes last, neither stream outlives the call.
  it.each([
    { name: "the call's open first", order: ["call", "camera"] as const },
    { name: "the camera's open first", order: ["camera", "call"] as const },
  ])("every stream a call opened is stopped at its end: $name", async ({ order }) => {
    const h = makeHarness();
    await reach(h, "active", "video");
    // The camera off and on without a live camera track opens a second stream.
    for (const t of (record(h)!.localStream as unknown as FakeStream).getVideoTracks()) t.stop();
    h.ctl.toggleVideo();
    await flush();
    h.media.hold = true;
    const reopening = h.ctl.toggleVideo();
    await flush();
    if (order[0] === "camera") {
      h.media.release();
      await reopening;
      h.ctl.endCall();
    } else {
      h.ctl.endCall();
      h.media.release();
      await reopening;
    }
    expect(h.media.opened.length).toBeGreaterThanOrEqual(2);
    expect(allTracks(h).every((t) => t.readyState === "ended")).toBe(true);
  });
});
