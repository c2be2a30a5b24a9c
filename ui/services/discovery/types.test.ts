import { describe, expect, it } from "vitest";
import { MAX_TOPOLOGY_ENTRIES, isGeoPosition, isPeerId, isSignalPayload, isTopology } from "./types";

describe("isSignalPayload", () => {
  it.each([
    [{ type: "offer", sdp: "v=0" }, true],
    [{ type: "answer", sdp: "" }, true],
    [{ type: "offer" }, false],
    [{ type: "answer", sdp: 1 }, false],
    [{ type: "ice-candidate", candidate: "c", sdpMid: null, sdpMLineIndex: 0 }, true],
    [{ type: "ice-candidate", candidate: "c", sdpMid: "0", sdpMLineIndex: null }, true],
    [{ type: "ice-candidate", candidate: "c", sdpMLineIndex: 0 }, false],
    [{ type: "ice-candidate", candidate: "c", sdpMid: null }, false],
    [{ type: "ice-candidate", candidate: "c", sdpMid: null, sdpMLineIndex: 0.5 }, false],
    [{ type: "ice-candidate", candidate: "c", sdpMid: 0, sdpMLineIndex: 0 }, false],
    [{ type: "ice-candidate", sdpMid: null, sdpMLineIndex: 0 }, false],
    [{ type: "rollback", sdp: "" }, false],
    [null, false],
    ["offer", false],
  ])("%j is valid: %s", (payload, valid) => {
    expect(isSignalPayload(payload)).toBe(valid);
  });
});

describe("isTopology", () => {
  const peer = { peerId: "p", displayName: "Bo", fingerprint: "abcdef", serverUrl: "wss://a.example", geo: { lat: 1, lng: 2 } };
  const server = { url: "wss://a.example", peerCount: 3, geo: null };
  const many = <T>(entry: T, n: number): T[] => Array.from({ length: n }, () => entry);

  it.each([
    ["an empty map", { servers: [], peers: [] }, true],
    ["one server and one peer", { servers: [server], peers: [peer] }, true],
    ["a server with a version", { servers: [{ ...server, version: "1.0" }], peers: [] }, true],
    ["5000 peers and 5000 servers", { servers: many(server, MAX_TOPOLOGY_ENTRIES), peers: many(peer, MAX_TOPOLOGY_ENTRIES) }, true],
    ["5001 peers", { servers: [], peers: many(peer, MAX_TOPOLOGY_ENTRIES + 1) }, false],
    ["5001 servers", { servers: many(server, MAX_TOPOLOGY_ENTRIES + 1), peers: [] }, false],
    ["one peer without its geo key", { servers: [], peers: [peer, { ...peer, geo: undefined }] }, false],
    ["one peer with a text geo", { servers: [], peers: [peer, { ...peer, geo: "here" }] }, false],
    ["one peer without a fingerprint", { servers: [], peers: [peer, { ...peer, fingerprint: null }] }, false],
    ["one server with a numeric version", { servers: [server, { ...server, version: 1 }], peers: [] }, false],
    ["one server with a text count", { servers: [{ ...server, peerCount: "3" }], peers: [] }, false],
    ["one server without geo", { servers: [{ url: "wss://a.example", peerCount: 1 }], peers: [] }, false],
    ["no peers list", { servers: [] }, false],
    ["a list", [], false],
  ])("%s is valid: %s", (_name, topology, valid) => {
    // A geo of undefined stands for the key missing, as after JSON.
    expect(isTopology(JSON.parse(JSON.stringify(topology)))).toBe(valid);
  });
});

describe("small checks", () => {
  it.each([
    ["a".repeat(64), true],
    ["A".repeat(64), false],
    ["a".repeat(63), false],
    ["a".repeat(65), false],
    ["g".repeat(64), false],
    [64, false],
  ])("isPeerId(%j) is %s", (id, valid) => {
    expect(isPeerId(id)).toBe(valid);
  });

  it.each([
    [{ lat: 0, lng: 0 }, true],
    [{ lat: 95, lng: 0 }, true], // no range check here
    [{ lat: "1", lng: 0 }, false],
    [{ lat: 1 }, false],
    [null, false],
  ])("isGeoPosition(%j) is %s", (geo, valid) => {
    expect(isGeoPosition(geo)).toBe(valid);
  });
});
