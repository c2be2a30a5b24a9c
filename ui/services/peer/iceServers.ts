// The ICE servers the discovery server handed out. Only connections made
// after a change use the new list.

import { log } from "../../base/log";

let iceServers: RTCIceServer[] = [];

export function setIceServers(list: RTCIceServer[]): void {
  iceServers = [...list];
  log.webrtc.info(`ICE servers updated: ${iceServers.length} server(s)`);
}

export function getIceServers(): RTCIceServer[] {
  return iceServers;
}
