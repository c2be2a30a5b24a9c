// What the node pane says about one discovery server, from the last network
// map, as plain text.

import type { Topology, TopologyServer } from "../../services/discovery/types";

export interface NodeInfoLines {
  /** "v" + version, or null when the server reports none. */
  version: string | null;
  /** The peer count and " peers" (no singular: the count is the server's own). */
  peers: string;
  /** Latitude and longitude with two decimals each, or "Location unknown". */
  location: string;
}

export function findServer(topology: Topology | null, nodeUrl: string): TopologyServer | null {
  return topology?.servers.find((server) => server.url === nodeUrl) ?? null;
}

export function nodeInfoLines(server: TopologyServer | null): NodeInfoLines {
  return {
    version: server?.version !== undefined ? `v${server.version}` : null,
    peers: `${server?.peerCount ?? 0} peers`,
    location: server?.geo ? `${server.geo.lat.toFixed(2)}, ${server.geo.lng.toFixed(2)}` : "Location unknown",
  };
}
