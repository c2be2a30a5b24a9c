import { describe, expect, it } from "vitest";
import { configuredVoiceStunServer } from "./callArea";

function doc(content: string | null): Pick<Document, "querySelector"> {
  return {
    querySelector: (selector: string) =>
      selector === 'meta[name="corvalin-voice-stun-url"]' && content !== null
        ? ({ getAttribute: (name: string) => (name === "content" ? content : null) } as unknown as Element)
        : null,
  } as Pick<Document, "querySelector">;
}

describe("the bot voice connection's STUN server setting", () => {
  it.each([
    { name: "absent (the default)", content: null, server: null },
    { name: "an unreplaced placeholder", content: "__CORVALIN_VOICE_STUN_URL__", server: null },
    { name: "empty", content: "  ", server: null },
    { name: "a stun address", content: "stun:stun.example.org:3478", server: "stun:stun.example.org:3478" },
    { name: "a stuns address", content: "stuns:stun.example.org", server: "stuns:stun.example.org" },
    { name: "not a STUN address", content: "https://stun.example.org", server: null },
  ])("$name", ({ content, server }) => {
    expect(configuredVoiceStunServer(doc(content))).toBe(server);
  });
});
