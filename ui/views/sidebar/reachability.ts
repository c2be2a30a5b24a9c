// Presence as the sidebar may show it. The network map and the presence
// announcements come through the discovery server; while it cannot be
// reached they describe the past, so only an open data channel still shows
// a peer as there.

import type { PresenceStatus } from "../../services/discovery/types";

export function shownPresence(presence: PresenceStatus, discoveryConnected: boolean, channelOpen: boolean): PresenceStatus {
  if (discoveryConnected) return presence;
  if (!channelOpen) return "offline";
  return presence === "away" ? "away" : "online";
}

/** The sidebar's line while the discovery server is out of reach; null while it is reached or first being reached. */
export function discoveryNotice(connected: boolean, reconnectAttempt: number): string | null {
  if (connected || reconnectAttempt <= 0) return null;
  return `Discovery server unreachable: reconnecting (attempt ${reconnectAttempt})`;
}
