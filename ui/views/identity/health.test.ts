import { afterEach, describe, expect, it, vi } from "vitest";
import { healthLine, healthUrl, parseHealth, probeHealth } from "./health";

describe("health probe address", () => {
  it.each([
    ["ws://127.0.0.1:7717", "http://127.0.0.1:7717/health"],
    ["wss://discovery.example.net:8443", "https://discovery.example.net:8443/health"],
    ["wss://discovery.example.net", "https://discovery.example.net/health"],
    ["ws://10.0.0.2:9000/signal?x=1", "http://10.0.0.2:9000/health"],
  ])("%s is probed at %s", (server, url) => {
    expect(healthUrl(server)).toBe(url);
  });
});

describe("health answer", () => {
  it.each([
    [{}, "1 node, 0 peers online"],
    [{ nodes: 2, peers: 1 }, "2 nodes, 1 peer online"],
    [{ nodes: 3, peers: 1 }, "3 nodes, 1 peer online"],
    [{ nodes: 1, peers: 0 }, "1 node, 0 peers online"],
    [{ nodes: 0, peers: 2 }, "0 nodes, 2 peers online"],
    [{ nodes: null, peers: null }, "1 node, 0 peers online"],
    [{ nodes: "5", peers: 4 }, "1 node, 4 peers online"],
  ])("%j reads as %s", (body, line) => {
    expect(healthLine(parseHealth(body))).toBe(line);
  });

  it.each([[null], [[]], ["text"], [3]])("%j is no health answer", (body) => {
    expect(() => parseHealth(body)).toThrow();
  });

  it.each([
    [{ state: "connecting" } as const, "connecting..."],
    [{ state: "offline" } as const, "offline"],
  ])("%j shows %s", (status, line) => {
    expect(healthLine(status)).toBe(line);
  });
});

describe("probeHealth", () => {
  afterEach(() => vi.restoreAllMocks());

  it("gets the health document of the server it was given", async () => {
    const fetch = vi.fn(async () => new Response('{"nodes":4,"peers":9}'));
    await expect(probeHealth("wss://d.example:443", fetch as unknown as typeof globalThis.fetch)).resolves.toEqual({
      state: "online",
      nodes: 4,
      peers: 9,
    });
    expect((fetch.mock.calls[0] as unknown[])[0]).toBe("https://d.example/health");
  });

  it.each([
    ["a refused connection", async () => Promise.reject(new TypeError("Failed to fetch"))],
    ["an answer that is not JSON", async () => new Response("<html>busy</html>", { status: 502 })],
    ["an answer that is a JSON list", async () => new Response("[1,2]")],
  ])("reads %s as offline and warns", async (_, answer) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const status = await probeHealth("ws://127.0.0.1:1", answer as unknown as typeof globalThis.fetch);
    expect(status).toEqual({ state: "offline" });
    expect(warn.mock.calls[0].slice(0, 2)).toEqual(["[discovery]", "Health check failed"]);
  });
});
