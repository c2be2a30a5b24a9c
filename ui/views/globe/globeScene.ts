// What the globe draws, worked out from the network map as plain data: one
// marker per positioned server and peer, an arc from each peer to its server
// and arcs between servers. No React and no renderer here, so the rules can
// be checked without WebGL.
//
// The map comes from a discovery server and is not trusted: it may list
// thousands of entries, and its `fingerprint` is only type-checked. So the
// fingerprint shown is worked out from the peer id itself, and the scene is
// bounded (see the caps below) so that no map can stall the window.

import type { GeoPosition, Topology } from "../../services/discovery/types";

export type GlobeMarkerKind = "server" | "local-peer" | "remote-peer";

export interface GlobeMarker {
  lat: number;
  lng: number;
  /** Tooltip text; always shown as text, never parsed. */
  label: string;
  kind: GlobeMarkerKind;
  /** "srv-" + server url, or "peer-" + peer id. */
  id: string;
  /** What a click selects: the server url or the peer id. */
  targetId: string;
}

export type GlobeArcKind = "peer-server" | "federation";

export interface GlobeArc {
  startLat: number;
  startLng: number;
  endLat: number;
  endLng: number;
  kind: GlobeArcKind;
}

export interface GlobeScene {
  markers: GlobeMarker[];
  arcs: GlobeArc[];
  /** Where the camera flies: the own peer's spot, else its server's position. */
  localGeo: GeoPosition | null;
}

/**
 * Federation arcs join only the first this many positioned servers: every
 * pair of n servers is n(n-1)/2 arcs, and a hundred servers' worth keep the
 * first frame away for many seconds (45 arcs at most this way).
 */
export const MAX_FEDERATED_SERVERS = 10;

/**
 * At most this many markers (with their arcs) for peers other than the own
 * one, which is always drawn. Each marker is an element the renderer moves
 * on every frame.
 */
export const MAX_REMOTE_PEER_MARKERS = 500;

/** The short fingerprint of a peer: the last six characters of its id. */
export function peerFingerprint(peerId: string): string {
  return peerId.slice(-6);
}

/**
 * A small, fixed offset from a peer's reported position, so peers that
 * report one spot stand apart, and stand the same way on every device.
 * Each part lies within ±0.25 degrees.
 */
export function peerOffset(peerId: string): { dlat: number; dlng: number } {
  let h = 0;
  for (let i = 0; i < peerId.length; i++) h = (31 * h + peerId.charCodeAt(i)) | 0;
  return {
    dlat: ((h & 255) / 255 - 0.5) * 0.5,
    dlng: (((h >> 8) & 255) / 255 - 0.5) * 0.5,
  };
}

function serverLabel(url: string, peerCount: number): string {
  return `${url.replace(/^wss?:\/\//, "")} (${peerCount} peers)`;
}

export function buildGlobeScene(topology: Topology, localPeerId: string): GlobeScene {
  const serverMarkers: GlobeMarker[] = [];
  const peerMarkers: GlobeMarker[] = [];
  const peerArcs: GlobeArc[] = [];
  const positions = new Map<string, GeoPosition>();
  let localGeo: GeoPosition | null = null;

  for (const server of topology.servers) {
    if (!server.geo) continue;
    const { lat, lng } = server.geo;
    // A url listed twice is one remembered server, at its latest position.
    positions.set(server.url, { lat, lng });
    serverMarkers.push({
      lat,
      lng,
      label: serverLabel(server.url, server.peerCount),
      kind: "server",
      id: `srv-${server.url}`,
      targetId: server.url,
    });
  }

  let remoteMarkers = 0;
  for (const peer of topology.peers) {
    const own = peer.peerId === localPeerId;
    const server = positions.get(peer.serverUrl);
    if (!peer.geo) {
      if (own && server) localGeo = { ...server };
      continue;
    }
    const { dlat, dlng } = peerOffset(peer.peerId);
    const spot = { lat: peer.geo.lat + dlat, lng: peer.geo.lng + dlng };
    if (own) localGeo = { ...spot };
    else if (remoteMarkers >= MAX_REMOTE_PEER_MARKERS) continue;
    else remoteMarkers += 1;
    peerMarkers.push({
      ...spot,
      label: `${peer.displayName} (${peerFingerprint(peer.peerId)})`,
      kind: own ? "local-peer" : "remote-peer",
      id: `peer-${peer.peerId}`,
      targetId: peer.peerId,
    });
    if (server) peerArcs.push({ startLat: spot.lat, startLng: spot.lng, endLat: server.lat, endLng: server.lng, kind: "peer-server" });
  }

  const federated = [...positions.values()].slice(0, MAX_FEDERATED_SERVERS);
  const federationArcs: GlobeArc[] = [];
  for (let i = 0; i < federated.length; i++) {
    for (let j = i + 1; j < federated.length; j++) {
      const [a, b] = [federated[i], federated[j]];
      federationArcs.push({ startLat: a.lat, startLng: a.lng, endLat: b.lat, endLng: b.lng, kind: "federation" });
    }
  }

  return { markers: [...serverMarkers, ...peerMarkers], arcs: [...peerArcs, ...federationArcs], localGeo };
}

// ---- the flight to the own position ------------------------------------------

export const FLIGHT_MS = 1300;
export const FLIGHT_ALTITUDE = 0.8;

export interface PointOfView {
  lat: number;
  lng: number;
  altitude: number;
}

export interface FlightPlan {
  start: PointOfView;
  goal: PointOfView;
  /** Degrees turned eastwards, in [0, 360). */
  eastwards: number;
}

/** From where the camera is (missing parts count as 0, 0 and 0.9) to above `goal`. */
export function planFlight(current: Partial<PointOfView> | null | undefined, goal: GeoPosition): FlightPlan {
  const start = { lat: current?.lat ?? 0, lng: current?.lng ?? 0, altitude: current?.altitude ?? 0.9 };
  return {
    start,
    goal: { lat: goal.lat, lng: goal.lng, altitude: FLIGHT_ALTITUDE },
    eastwards: (((goal.lng - start.lng) % 360) + 360) % 360,
  };
}

/** The point of view `elapsedMs` into the flight, eased out; exactly the goal once it is over. */
export function flightPoint(plan: FlightPlan, elapsedMs: number): { pov: PointOfView; done: boolean } {
  const t = Math.min(1, Math.max(0, elapsedMs / FLIGHT_MS));
  if (t >= 1) return { pov: { ...plan.goal }, done: true };
  const e = 1 - (1 - t) ** 3;
  const { start, goal } = plan;
  return {
    pov: {
      lat: start.lat + (goal.lat - start.lat) * e,
      lng: start.lng + plan.eastwards * e,
      altitude: start.altitude + (goal.altitude - start.altitude) * e,
    },
    done: false,
  };
}
