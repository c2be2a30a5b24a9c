import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { callStore, DEFAULT_CALL_CONTEXT, newCallRecord } from "../../stores/calls/callStore";
import type { CallState } from "../../stores/calls/callStore";
import { CallButtons, ConversationCall } from "./ConversationCall";
import { SessionCall } from "./CallBar";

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
    // The call's sound lives with the layout, not with the conversation.
    expect(html).not.toContain('data-testid="remote-audio"');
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

describe("the call at the layout's level", () => {
  const render = (shownPeerId: string | null) =>
    renderToStaticMarkup(createElement(SessionCall, { shownPeerId, nameOf: () => "Ann Example", onOpen: () => {} }));

  it.each([
    { name: "its own conversation", shown: P, bar: false },
    { name: "another conversation", shown: Q, bar: true },
    { name: "a group, the settings, a server or the idle screen", shown: null, bar: true },
  ])("an active call with $name shown keeps its audio; the bar shows: $bar", ({ shown, bar }) => {
    show({ ...newCallRecord(P, "active", "audio", "outgoing"), startedAt: Date.now() });
    const html = render(shown);
    expect(html).toContain('data-testid="remote-audio"');
    expect(html.includes('data-testid="call-bar"')).toBe(bar);
    if (bar) {
      expect(texts(html)).toEqual(["Ann Example", "0:00"]);
      expect(labels(html)).toEqual(["End call"]);
    }
  });

  it("without a call only the silent audio element is there", () => {
    show(null);
    const html = render(Q);
    expect(html).toContain('data-testid="remote-audio"');
    expect(html).not.toContain("call-bar");
  });
});
