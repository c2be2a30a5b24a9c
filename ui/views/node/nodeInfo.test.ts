import { describe, expect, it } from "vitest";
import type { Topology, TopologyServer } from "../../services/discovery/types";
import { findServer, nodeInfoLines } from "./nodeInfo";

const server = (fields: Partial<TopologyServer>): TopologyServer => ({ url: "wss://disc.example.org", peerCount: 0, geo: null, ...fields });

describe("the node pane's lines", () => {
  it.each<[string, TopologyServer | null, { version: string | null; peers: string; location: string }]>([
    ["a server with version and position", server({ version: "1.2.0", peerCount: 3, geo: { lat: 52.5163, lng: 13.3777 } }), { version: "v1.2.0", peers: "3 peers", location: "52.52, 13.38" }],
    ["one peer has no singular", server({ peerCount: 1 }), { version: null, peers: "1 peers", location: "Location unknown" }],
    ["negative coordinates keep their sign", server({ geo: { lat: -33.8688, lng: -151.2093 } }), { version: null, peers: "0 peers", location: "-33.87, -151.21" }],
    ["zero is written with two decimals", server({ geo: { lat: 0, lng: 0 } }), { version: null, peers: "0 peers", location: "0.00, 0.00" }],
    ["an empty version is still a version", server({ version: "" }), { version: "v", peers: "0 peers", location: "Location unknown" }],
    ["a url not in the map", null, { version: null, peers: "0 peers", location: "Location unknown" }],
  ])("%s", (_name, entry, lines) => {
    expect(nodeInfoLines(entry)).toEqual(lines);
  });

  it("finds the server by its exact url, the first when listed twice", () => {
    const topology: Topology = {
      servers: [server({ url: "wss://a.example", peerCount: 1 }), server({ url: "wss://b.example", peerCount: 2 }), server({ url: "wss://b.example", peerCount: 9 })],
      peers: [],
    };
    expect(findServer(topology, "wss://b.example")?.peerCount).toBe(2);
    expect(findServer(topology, "wss://B.example")).toBeNull();
    expect(findServer(topology, "b.example")).toBeNull();
    expect(findServer(null, "wss://a.example")).toBeNull();
  });
});
