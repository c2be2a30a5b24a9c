import { describe, expect, it } from "vitest";
import { newCallRecord } from "../../stores/calls/callStore";
import type { CallState } from "../../stores/calls/callStore";
import { FakeStream, FakeTrack } from "../../services/calls/testSupport";
import { callBarStatus, callButtons, framesStalled, FRAME_STALL_MS, callPlacement, callStatusText, formatCallDuration, incomingCallText, showsCallBar, showsLocalPreview, showsMediaArea } from "./callView";

const P = "b".repeat(64);
const Q = "c".repeat(64);

function call(changes: Partial<CallState> = {}): CallState {
  return { ...newCallRecord(P, "active", "video", "outgoing"), startedAt: 1, ...changes };
}

const stream = (...kinds: Array<"audio" | "video">) => new FakeStream(kinds.map((k) => new FakeTrack(k))) as unknown as MediaStream;

describe("formatCallDuration", () => {
  it.each([
    [0, "0:00"],
    [5, "0:05"],
    [59, "0:59"],
    [60, "1:00"],
    [65, "1:05"],
    [600, "10:00"],
    [3599, "59:59"],
    [3600, "60:00"],
    [65.9, "1:05"],
  ])("%s s -> %s", (seconds, text) => {
    expect(formatCallDuration(seconds)).toBe(text);
  });
});

describe("the call panel's parts", () => {
  it.each([
    { name: "ringing outgoing", c: call({ state: "ringing", startedAt: null }), elapsed: 9, text: "Ringing..." },
    { name: "active with a start", c: call(), elapsed: 65, text: "1:05" },
    { name: "active, just shown again", c: call(), elapsed: 0, text: "0:00" },
    { name: "active without a start", c: call({ startedAt: null }), elapsed: 3, text: "Connecting..." },
  ])("status line: $name", ({ c, elapsed, text }) => {
    expect(callStatusText(c, elapsed)).toBe(text);
  });

  it.each([
    { name: "video call with remote video", c: call({ remoteStream: stream("audio", "video") }), media: true },
    { name: "own camera off", c: call({ remoteStream: stream("audio", "video"), isVideoOff: true }), media: false },
    { name: "own camera off, peer shares", c: call({ remoteStream: stream("video"), isVideoOff: true, remoteIsScreenSharing: true }), media: true },
    { name: "audio call", c: call({ mediaType: "audio", remoteStream: stream("audio", "video") }), media: false },
    { name: "audio call, peer shares", c: call({ mediaType: "audio", remoteIsScreenSharing: true }), media: true },
    { name: "no remote video yet", c: call({ remoteStream: stream("audio") }), media: false },
    { name: "remote video disabled", c: call({ remoteStream: (() => { const s = stream("video"); s.getVideoTracks()[0].enabled = false; return s; })() }), media: false },
  ])("media area: $name", ({ c, media }) => {
    expect(showsMediaArea(c)).toBe(media);
  });

  it("the local preview needs a local video track and the camera on", () => {
    expect(showsLocalPreview(call({ localStream: stream("audio", "video") }))).toBe(true);
    expect(showsLocalPreview(call({ localStream: stream("audio", "video"), isVideoOff: true }))).toBe(false);
    expect(showsLocalPreview(call({ localStream: stream("audio") }))).toBe(false);
    expect(showsLocalPreview(call())).toBe(false);
  });

  it.each([
    { name: "ringing audio", c: call({ state: "ringing", mediaType: "audio" }), labels: ["Mute", "End call"] },
    { name: "ringing video", c: call({ state: "ringing" }), labels: ["Mute", "Turn off camera", "End call"] },
    { name: "active audio", c: call({ mediaType: "audio" }), labels: ["Mute", "Share screen", "End call"] },
    { name: "active video", c: call(), labels: ["Mute", "Turn off camera", "Share screen", "End call"] },
    {
      name: "all switched",
      c: call({ isMuted: true, isVideoOff: true, isScreenSharing: true }),
      labels: ["Unmute", "Turn on camera", "Stop screen sharing", "End call"],
    },
  ])("buttons: $name", ({ c, labels }) => {
    expect(callButtons(c).map((b) => b.label)).toEqual(labels);
  });

  it("switched buttons carry their colour", () => {
    const tones = callButtons(call({ isMuted: true, isVideoOff: true, isScreenSharing: true })).map((b) => b.tone);
    expect(tones).toEqual(["danger", "danger", "success", "danger"]);
    expect(callButtons(call()).map((b) => b.tone)).toEqual([null, null, null, "danger"]);
  });
});

describe("banner and placement", () => {
  it("names the caller and the media type as sent", () => {
    expect(incomingCallText("Ann", "video")).toBe("Ann is calling (video)...");
    expect(incomingCallText("Ann", "hologram")).toBe("Ann is calling (hologram)...");
  });

  it.each([
    { name: "no call", c: null, at: P, placed: null },
    { name: "incoming ringing", c: call({ state: "ringing", direction: "incoming" }), at: P, placed: "banner" },
    { name: "outgoing ringing", c: call({ state: "ringing", direction: "outgoing" }), at: P, placed: "panel" },
    { name: "active", c: call(), at: P, placed: "panel" },
    { name: "active incoming", c: call({ direction: "incoming" }), at: P, placed: "panel" },
    { name: "another peer's call", c: call(), at: Q, placed: null },
    { name: "another peer's ringing call", c: call({ state: "ringing", direction: "incoming" }), at: Q, placed: null },
  ])("$name", ({ c, at, placed }) => {
    expect(callPlacement(c, at)).toBe(placed);
  });
});

describe("the call bar across views", () => {
  // What the layout's main pane shows: a conversation's peer id, or null for the group, settings, node and idle panes.
  it.each([
    { name: "no call", c: null, shown: P, out: false },
    { name: "an active call, its own conversation shown", c: call(), shown: P, out: false },
    { name: "an active call, another conversation shown", c: call(), shown: Q, out: true },
    { name: "an active call, a group, the settings or a server shown", c: call(), shown: null, out: true },
    { name: "an outgoing ringing call, its conversation shown", c: call({ state: "ringing", startedAt: null }), shown: P, out: false },
    { name: "an outgoing ringing call, elsewhere", c: call({ state: "ringing", startedAt: null }), shown: null, out: true },
    { name: "an incoming call, its conversation shown", c: call({ state: "ringing", direction: "incoming", startedAt: null }), shown: P, out: false },
    { name: "an incoming call, elsewhere", c: call({ state: "ringing", direction: "incoming", startedAt: null }), shown: Q, out: true },
  ])("$name: shown $out", ({ c, shown, out }) => {
    expect(showsCallBar(c, shown)).toBe(out);
  });

  it.each([
    { c: call(), elapsed: 65, text: "1:05" },
    { c: call({ state: "ringing", startedAt: null }), elapsed: 0, text: "Ringing..." },
    { c: call({ state: "ringing", direction: "incoming", startedAt: null }), elapsed: 0, text: "Incoming call..." },
  ])("reads $text", ({ c, elapsed, text }) => {
    expect(callBarStatus(c, elapsed)).toBe(text);
  });

  it("a muted remote camera shows the avatar instead of the picture", () => {
    const remote = stream("audio", "video");
    expect(showsMediaArea(call({ remoteStream: remote }))).toBe(true);
    Object.defineProperty(remote.getVideoTracks()[0], "muted", { value: true, configurable: true });
    expect(showsMediaArea(call({ remoteStream: remote }))).toBe(false);
  });
});

describe("a picture without frames", () => {
  it.each([
    { since: 0, stalled: false },
    { since: FRAME_STALL_MS - 1, stalled: false },
    { since: FRAME_STALL_MS, stalled: true },
    { since: 60_000, stalled: true },
  ])("$since ms after the last frame: stalled $stalled", ({ since, stalled }) => {
    expect(framesStalled(1_000_000, 1_000_000 + since)).toBe(stalled);
  });
});
