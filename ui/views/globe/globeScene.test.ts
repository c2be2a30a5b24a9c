import { describe, expect, it } from "vitest";
import type { Topology, TopologyPeer, TopologyServer } from "../../services/discovery/types";
import {
  FLIGHT_ALTITUDE,
  FLIGHT_MS,
  MAX_FEDERATED_SERVERS,
  MAX_REMOTE_PEER_MARKERS,
  buildGlobeScene,
  flightPoint,
  peerFingerprint,
  peerOffset,
  planFlight,
} from "./globeScene";

const OWN = "a".repeat(58) + "0wn0wn";
const BOB = "b".repeat(58) + "b0b0b0";

const server = (url: string, geo: TopologyServer["geo"], peerCount = 0): TopologyServer => ({ url, peerCount, geo });
const peer = (peerId: string, serverUrl: string, geo: TopologyPeer["geo"], displayName = "someone", fingerprint = peerId.slice(-6)): TopologyPeer => ({
  peerId,
  displayName,
  fingerprint,
  serverUrl,
  geo,
});
const at = (id: string, base: { lat: number; lng: number }) => {
  const { dlat, dlng } = peerOffset(id);
  return { lat: base.lat + dlat, lng: base.lng + dlng };
};

const BERLIN = { lat: 52.52, lng: 13.38 };
const TOKYO = { lat: 35.68, lng: 139.69 };
const LIMA = { lat: -12.05, lng: -77.04 };

describe("peerOffset", () => {
  // Reference values worked out by hand from the 31-multiplier hash, as
  // 32-bit signed integers: the low byte gives dlat, the next byte dlng.
  it.each<[string, string, number, number, number]>([
    ["the empty id", "", 0, 0, 0],
    ["one character", "a", 97, 97, 0],
    ["two characters", "ab", 3105, 33, 12],
    ["a word", "hello", 99162322, 210, 24],
    ["a hash that wraps to the smallest integer", "polygenelubricants", -2147483648, 0, 0],
    ["a long id that wraps to a negative hash", "f".repeat(64), -719022080, 0, 152],
    ["a long id with a positive hash", "a".repeat(64), 1926890496, 0, 4],
    ["a hex id", "0123456789abcdef".repeat(4), -190825824, 160, 58],
    ["a surrogate pair counts as two code units", "\u{1F600}", 1772899, 99, 13],
  ])("%s", (_name, id, _hash, low, next) => {
    const { dlat, dlng } = peerOffset(id);
    expect(dlat).toBeCloseTo((low / 255 - 0.5) * 0.5, 12);
    expect(dlng).toBeCloseTo((next / 255 - 0.5) * 0.5, 12);
  });

  it("stays within a quarter degree and spreads peers at one spot unless their ids hash alike", () => {
    for (const id of ["", OWN, BOB, "x", "\uffff".repeat(300)]) {
      const { dlat, dlng } = peerOffset(id);
      for (const d of [dlat, dlng]) {
        expect(d).toBeGreaterThanOrEqual(-0.25);
        expect(d).toBeLessThanOrEqual(0.25);
      }
    }
    expect(peerOffset(OWN)).not.toEqual(peerOffset(BOB));
    expect(peerOffset(OWN)).toEqual(peerOffset(`${OWN}`));
    // "Aa" and "BB" share one hash: they stand on one spot.
    expect(peerOffset("Aa")).toEqual(peerOffset("BB"));
  });
});

describe("buildGlobeScene", () => {
  it("labels servers without their scheme and peers by name and the fingerprint of their id", () => {
    const topology: Topology = {
      servers: [server("wss://disc.example.org", BERLIN, 1), server("ws://127.0.0.1:7717", TOKYO, 0), server("https://odd.example", LIMA, 3)],
      peers: [
        // A forged fingerprint in the map is never what is shown.
        peer(BOB, "wss://disc.example.org", BERLIN, "<img src=x onerror=alert(1)>", "forged"),
        peer(OWN, "ws://127.0.0.1:7717", TOKYO, "me"),
      ],
    };
    const scene = buildGlobeScene(topology, OWN);
    expect(scene.markers.map(({ kind, label, id, targetId }) => ({ kind, label, id, targetId }))).toEqual([
      { kind: "server", label: "disc.example.org (1 peers)", id: "srv-wss://disc.example.org", targetId: "wss://disc.example.org" },
      { kind: "server", label: "127.0.0.1:7717 (0 peers)", id: "srv-ws://127.0.0.1:7717", targetId: "ws://127.0.0.1:7717" },
      { kind: "server", label: "https://odd.example (3 peers)", id: "srv-https://odd.example", targetId: "https://odd.example" },
      { kind: "remote-peer", label: "<img src=x onerror=alert(1)> (b0b0b0)", id: `peer-${BOB}`, targetId: BOB },
      { kind: "local-peer", label: "me (0wn0wn)", id: `peer-${OWN}`, targetId: OWN },
    ]);
    expect(scene.markers[0]).toMatchObject(BERLIN);
    expect(scene.markers[3]).toMatchObject(at(BOB, BERLIN));
    expect(peerFingerprint(BOB)).toBe("b0b0b0");
  });

  it("draws peer-server arcs in peer order, then federation arcs for every pair of positioned servers", () => {
    const topology: Topology = {
      servers: [server("wss://a", BERLIN), server("wss://none", null), server("wss://b", TOKYO), server("wss://c", LIMA)],
      peers: [
        peer(OWN, "wss://c", LIMA),
        peer(BOB, "wss://none", BERLIN), // its server has no position: a marker, no arc
        peer("c".repeat(64), "wss://unknown", TOKYO), // a server not in the map: a marker, no arc
        peer("d".repeat(64), "wss://a", null), // no position: nothing
        peer("e".repeat(64), "wss://b", TOKYO),
      ],
    };
    const scene = buildGlobeScene(topology, OWN);
    expect(scene.markers.map((m) => m.kind)).toEqual(["server", "server", "server", "local-peer", "remote-peer", "remote-peer", "remote-peer"]);
    const arc = (from: { lat: number; lng: number }, to: { lat: number; lng: number }, kind: string) => ({
      startLat: from.lat,
      startLng: from.lng,
      endLat: to.lat,
      endLng: to.lng,
      kind,
    });
    expect(scene.arcs).toEqual([
      arc(at(OWN, LIMA), LIMA, "peer-server"),
      arc(at("e".repeat(64), TOKYO), TOKYO, "peer-server"),
      arc(BERLIN, TOKYO, "federation"),
      arc(BERLIN, LIMA, "federation"),
      arc(TOKYO, LIMA, "federation"),
    ]);
  });

  describe("where the camera flies", () => {
    it.each<[string, Topology, { lat: number; lng: number } | null]>([
      ["nothing has a position", { servers: [server("wss://a", null)], peers: [peer(OWN, "wss://a", null), peer(BOB, "wss://a", null)] }, null],
      ["the own peer's offset spot", { servers: [server("wss://a", BERLIN)], peers: [peer(OWN, "wss://a", TOKYO)] }, at(OWN, TOKYO)],
      ["its server's position when the own peer has none", { servers: [server("wss://a", BERLIN)], peers: [peer(OWN, "wss://a", null)] }, BERLIN],
      ["nowhere when neither the own peer nor its server has a position", { servers: [server("wss://a", null)], peers: [peer(OWN, "wss://a", null)] }, null],
      ["nowhere when the own peer's server is not in the map", { servers: [server("wss://a", BERLIN)], peers: [peer(OWN, "wss://b", null)] }, null],
      ["nowhere for another peer's position", { servers: [server("wss://a", null)], peers: [peer(BOB, "wss://a", TOKYO)] }, null],
      ["nowhere when the own peer is not listed", { servers: [server("wss://a", BERLIN)], peers: [] }, null],
    ])("%s", (_name, topology, goal) => {
      const scene = buildGlobeScene(topology, OWN);
      if (goal === null) expect(scene.localGeo).toBeNull();
      else {
        expect(scene.localGeo?.lat).toBeCloseTo(goal.lat, 12);
        expect(scene.localGeo?.lng).toBeCloseTo(goal.lng, 12);
      }
    });

    it("has no own marker when the own peer flies to its server", () => {
      const scene = buildGlobeScene({ servers: [server("wss://a", BERLIN)], peers: [peer(OWN, "wss://a", null)] }, OWN);
      expect(scene.markers.map((m) => m.kind)).toEqual(["server"]);
      expect(scene.arcs).toEqual([]);
    });
  });

  it("gives an empty scene for a map without positions", () => {
    expect(buildGlobeScene({ servers: [server("wss://a", null)], peers: [peer(BOB, "wss://a", null)] }, OWN)).toEqual({ markers: [], arcs: [], localGeo: null });
  });

  it("treats a url listed twice as one server at its latest position", () => {
    const scene = buildGlobeScene({ servers: [server("wss://a", BERLIN), server("wss://b", LIMA), server("wss://a", TOKYO)], peers: [peer(BOB, "wss://a", null), peer(OWN, "wss://a", null)] }, OWN);
    expect(scene.markers).toHaveLength(3);
    expect(scene.arcs).toEqual([{ startLat: TOKYO.lat, startLng: TOKYO.lng, endLat: LIMA.lat, endLng: LIMA.lng, kind: "federation" }]);
    expect(scene.localGeo).toEqual(TOKYO);
  });

  describe("caps for a very large map", () => {
    const many = (n: number) => Array.from({ length: n }, (_, i) => server(`wss://s${i}`, { lat: (i % 170) - 85, lng: (i % 360) - 180 }, 1));

    it.each<[string, number, number]>([
      ["two servers", 2, 1],
      ["as many servers as are federated", MAX_FEDERATED_SERVERS, (MAX_FEDERATED_SERVERS * (MAX_FEDERATED_SERVERS - 1)) / 2],
      ["one more server", MAX_FEDERATED_SERVERS + 1, (MAX_FEDERATED_SERVERS * (MAX_FEDERATED_SERVERS - 1)) / 2],
      ["five thousand servers", 5000, (MAX_FEDERATED_SERVERS * (MAX_FEDERATED_SERVERS - 1)) / 2],
    ])("federation arcs for %s", (_name, n, arcs) => {
      const scene = buildGlobeScene({ servers: many(n), peers: [] }, OWN);
      expect(scene.arcs).toHaveLength(arcs);
      expect(scene.markers).toHaveLength(n);
    });

    it("federates the first positioned servers, skipping those without a position", () => {
      const servers = [server("wss://none", null), ...many(MAX_FEDERATED_SERVERS + 5)];
      const scene = buildGlobeScene({ servers, peers: [] }, OWN);
      const ends = new Set(scene.arcs.flatMap((a) => [`${a.startLat},${a.startLng}`, `${a.endLat},${a.endLng}`]));
      const first = servers.slice(1, MAX_FEDERATED_SERVERS + 1).map((s) => `${s.geo!.lat},${s.geo!.lng}`);
      expect([...ends].sort()).toEqual([...first].sort());
    });

    it("draws at most the capped number of other peers, the own peer always, each with its arc", () => {
      const others = Array.from({ length: MAX_REMOTE_PEER_MARKERS + 20 }, (_, i) => peer(i.toString(16).padStart(64, "0"), "wss://a", BERLIN));
      const scene = buildGlobeScene({ servers: [server("wss://a", BERLIN)], peers: [...others, peer(OWN, "wss://a", TOKYO)] }, OWN);
      const peers = scene.markers.filter((m) => m.kind !== "server");
      expect(peers).toHaveLength(MAX_REMOTE_PEER_MARKERS + 1);
      expect(peers.slice(0, MAX_REMOTE_PEER_MARKERS).map((m) => m.targetId)).toEqual(others.slice(0, MAX_REMOTE_PEER_MARKERS).map((p) => p.peerId));
      expect(peers.at(-1)).toMatchObject({ kind: "local-peer", targetId: OWN });
      expect(scene.arcs.filter((a) => a.kind === "peer-server")).toHaveLength(MAX_REMOTE_PEER_MARKERS + 1);
      expect(scene.localGeo).not.toBeNull();
    });
  });
});

describe("the flight to the own position", () => {
  it.each<[string, number, number, number]>([
    ["a goal to the west is reached by turning east", 0, -80, 280],
    ["a goal to the east", 10, 100, 90],
    ["the same longitude does not turn", 45, 45, 0],
    ["a full turn further is no turn", 0, 360, 0],
    ["from far east across the date line", 170, -170, 20],
    ["from a negative start past a whole turn", -200, 170, 10],
  ])("%s", (_name, from, to, turn) => {
    const plan = planFlight({ lat: 0, lng: from, altitude: 2 }, { lat: 0, lng: to });
    expect(plan.eastwards).toBeCloseTo(turn, 9);
    expect(flightPoint(plan, FLIGHT_MS / 2).pov.lng).toBeGreaterThanOrEqual(from);
  });

  it("eases out from the current view and ends exactly above the goal", () => {
    const plan = planFlight({ lat: 10, lng: 0, altitude: 2.5 }, { lat: 52.52, lng: -80 });
    expect(flightPoint(plan, 0)).toEqual({ pov: { lat: 10, lng: 0, altitude: 2.5 }, done: false });
    const half = flightPoint(plan, 650);
    // e = 1 - 0.5^3 = 0.875 at half time.
    expect(half.done).toBe(false);
    expect(half.pov.lat).toBeCloseTo(10 + 42.52 * 0.875, 9);
    expect(half.pov.lng).toBeCloseTo(280 * 0.875, 9);
    expect(half.pov.altitude).toBeCloseTo(2.5 - 1.7 * 0.875, 9);
    for (const late of [FLIGHT_MS, FLIGHT_MS + 500]) {
      expect(flightPoint(plan, late)).toEqual({ pov: { lat: 52.52, lng: -80, altitude: FLIGHT_ALTITUDE }, done: true });
    }
  });

  it("starts from 0, 0 at altitude 0.9 where the view says nothing", () => {
    expect(planFlight({}, { lat: 1, lng: 2 }).start).toEqual({ lat: 0, lng: 0, altitude: 0.9 });
    expect(planFlight(null, { lat: 1, lng: 2 }).start).toEqual({ lat: 0, lng: 0, altitude: 0.9 });
  });
});
