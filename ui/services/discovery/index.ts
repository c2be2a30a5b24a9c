// The discovery side of the interface: server list, discovery client,
// own position, presence, and the "known-servers" peer message.

export * from "./types";
export * from "./serverList";
export * from "./discoveryClient";
export * from "./geoLocator";
export * from "./presenceTracker";
export * from "./knownServers";
