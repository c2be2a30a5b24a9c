import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { log } from "../../base/log";
import { handleKnownServers } from "./knownServers";
import { KNOWN_SERVERS_KEY } from "./serverList";
import { MemoryStorage } from "./testSupport";

let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
  vi.spyOn(log.discovery, "info").mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("handleKnownServers", () => {
  it("adds the valid URLs of a peer's list", () => {
    handleKnownServers({ type: "known-servers", urls: ["wss://a.example", "https://no.example", "WSS://no.example", "wss://B.example/x"] });
    expect(JSON.parse(storage.getItem(KNOWN_SERVERS_KEY)!)).toEqual(["wss://a.example", "wss://b.example"]);
  });

  const urls = (n: number) => Array.from({ length: n }, (_, i) => `wss://n${i}.example`);
  it.each([
    ["101 URLs", { urls: urls(101) }],
    ["one entry that is not text", { urls: ["wss://a.example", 5] }],
    ["no list", { urls: "wss://a.example" }],
    ["no valid URL", { urls: ["http://a.example"] }],
    ["no object", null],
  ])("changes nothing for %s", (_name, message) => {
    handleKnownServers(message);
    expect(storage.getItem(KNOWN_SERVERS_KEY)).toBeNull();
  });

  it("takes a list of exactly 100", () => {
    handleKnownServers({ urls: urls(100) });
    expect(JSON.parse(storage.getItem(KNOWN_SERVERS_KEY)!)).toHaveLength(49);
  });
});
