// Records of the discovery protocol and the checks every received one passes
// before it is used. A check answers only "is this shape safe to use"; what a
// value means is for the receiver.

export interface GeoPosition {
  lat: number;
  lng: number;
}

export interface TopologyServer {
  url: string;
  peerCount: number;
  geo: GeoPosition | null;
  version?: string;
}

export interface TopologyPeer {
  peerId: string;
  displayName: string;
  fingerprint: string;
  serverUrl: string;
  geo: GeoPosition | null;
}

export interface Topology {
  servers: TopologyServer[];
  peers: TopologyPeer[];
}

/**
 * `deviceId` on an offer or answer names the sending device (its discovery
 * device id), so a peer tells a restarted device from another device of the
 * same identity. "refused" answers an offer from a second device of an
 * identity this peer already has a channel to.
 */
export type SignalPayload =
  | { type: "offer" | "answer"; sdp: string; deviceId?: string }
  | { type: "ice-candidate"; candidate: string; sdpMid: string | null; sdpMLineIndex: number | null }
  | { type: "refused"; reason: string };

/** As reported and kept; "offline" is computed, never stored. */
export type PresenceStatus = "online" | "away" | "offline";
export type LocalPresence = "online" | "away";

export const MAX_TOPOLOGY_ENTRIES = 5000;

type Loose = Record<string, unknown>;

function isObject(value: unknown): value is Loose {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A peer id is the hex of an Ed25519 public key, always written in lower case. */
export function isPeerId(value: unknown): value is string {
  return typeof value === "string" && /^[0-9a-f]{64}$/.test(value);
}

export function isGeoPosition(value: unknown): value is GeoPosition {
  return isObject(value) && typeof value.lat === "number" && typeof value.lng === "number";
}

// `geo` must be present even when null: a missing key means a sender that
// does not speak this format.
function hasGeo(value: Loose): boolean {
  return "geo" in value && (value.geo === null || isGeoPosition(value.geo));
}

export function isTopologyPeer(value: unknown): value is TopologyPeer {
  return (
    isObject(value) &&
    typeof value.peerId === "string" &&
    typeof value.displayName === "string" &&
    typeof value.fingerprint === "string" &&
    typeof value.serverUrl === "string" &&
    hasGeo(value)
  );
}

export function isTopologyServer(value: unknown): value is TopologyServer {
  return (
    isObject(value) &&
    typeof value.url === "string" &&
    typeof value.peerCount === "number" &&
    hasGeo(value) &&
    (value.version === undefined || typeof value.version === "string")
  );
}

/** One bad entry refuses the whole map. */
export function isTopology(value: unknown): value is Topology {
  if (!isObject(value)) return false;
  const { servers, peers } = value;
  return (
    Array.isArray(servers) &&
    Array.isArray(peers) &&
    servers.length <= MAX_TOPOLOGY_ENTRIES &&
    peers.length <= MAX_TOPOLOGY_ENTRIES &&
    servers.every(isTopologyServer) &&
    peers.every(isTopologyPeer)
  );
}

export function isSignalPayload(value: unknown): value is SignalPayload {
  if (!isObject(value)) return false;
  switch (value.type) {
    case "offer":
    case "answer":
      return typeof value.sdp === "string" && (value.deviceId === undefined || typeof value.deviceId === "string");
    case "refused":
      return typeof value.reason === "string";
    case "ice-candidate":
      return (
        typeof value.candidate === "string" &&
        "sdpMid" in value &&
        (value.sdpMid === null || typeof value.sdpMid === "string") &&
        "sdpMLineIndex" in value &&
        (value.sdpMLineIndex === null || Number.isInteger(value.sdpMLineIndex))
      );
    default:
      return false;
  }
}
