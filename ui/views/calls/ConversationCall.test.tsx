import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { callStore, DEFAULT_CALL_CONTEXT, newCallRecord } from "../../stores/calls/callStore";
import type { CallState } from "../../stores/calls/callStore";
import { CallButtons, ConversationCall } from "./ConversationCall";

const P = "b".repeat(64);
const Q = "c".repeat(64);
const owner = {};

function show(call: CallState | null, callError: string | null = null) {
  callStore.claim(owner);
  callStore.publish(owner, { ...DEFAULT_CALL_CONTEXT, activeCall: call, callError });
}

const texts = (html: string) => html.replace(/<[^>]+>/g, "|").split("|").filter(Boolean);
const labels = (html: string) => [...html.matchAll(/aria-label="([^"]+)"/g)].map((m) => m[1]).filter((l) => !l.startsWith("Avatar"));

afterEach(() => callStore.release(owner));

describe("the call in a conversation", () => {
  it("an incoming ringing call shows the banner with its two buttons", () => {
    show(newCallRecord(P, "ringing", "audio", "incoming"));
    const html = renderToStaticMarkup(createElement(ConversationCall, { peerId: P, peerName: "Ann" }));
    expect(texts(html)).toEqual(["Ann is calling (audio)...", "Accept", "Decline"]);
    expect(html).not.toContain("call-panel");
  });

  it("an outgoing ringing call shows the panel ringing, with the peer's avatar and name", () => {
    show(newCallRecord(P, "ringing", "video", "outgoing"));
    const html = renderToStaticMarkup(createElement(ConversationCall, { peerId: P, peerName: "Ann" }));
    expect(texts(html)).toEqual(["Ann", "Ringing..."]);
    expect(labels(html)).toEqual(["Mute", "Turn off camera", "End call"]);
    expect(html).toContain('data-testid="remote-audio"');
  });

  it("an active call shown again counts from 0:00", () => {
    show({ ...newCallRecord(P, "active", "audio", "incoming"), startedAt: Date.now() - 90_000 });
    const html = renderToStaticMarkup(createElement(ConversationCall, { peerId: P, peerName: "Ann" }));
    expect(texts(html)).toEqual(["Ann", "0:00"]);
  });

  it("another peer's call shows nothing here but the error line", () => {
    show(newCallRecord(P, "ringing", "audio", "incoming"), "Could not access microphone/camera");
    const html = renderToStaticMarkup(createElement(ConversationCall, { peerId: Q, peerName: "Bo" }));
    expect(texts(html)).toEqual(["Could not access microphone/camera"]);
  });

  it.each([
    { name: "connected, no call", call: null, connected: true, buttons: ["Audio call", "Video call"] },
    { name: "not connected", call: null, connected: false, buttons: [] },
    { name: "a call with another peer", call: newCallRecord(Q, "active", "audio", "outgoing"), connected: true, buttons: [] },
  ])("call buttons: $name", ({ call, connected, buttons }) => {
    show(call);
    const html = renderToStaticMarkup(createElement(CallButtons, { peerId: P, connected }));
    expect(labels(html)).toEqual(buttons);
  });
});
