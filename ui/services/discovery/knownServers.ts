// The peer message "known-servers": a peer shares the discovery servers it
// knows, and the valid ones join our list. The sender is not trusted for
// anything else; the list's own limits bound what a peer can add.

import { addServers, isValidServerUrl } from "./serverList";

export const MAX_KNOWN_SERVERS_MESSAGE_URLS = 100;

export function handleKnownServers(message: unknown): void {
  if (typeof message !== "object" || message === null) return;
  const { urls } = message as { urls?: unknown };
  if (!Array.isArray(urls) || urls.length > MAX_KNOWN_SERVERS_MESSAGE_URLS) return;
  if (!urls.every((url) => typeof url === "string")) return;
  const valid = urls.filter(isValidServerUrl);
  if (valid.length > 0) addServers(valid);
}
