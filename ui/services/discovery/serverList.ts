// The discovery servers this installation knows: the configured default,
// always first, then the URLs learnt from network maps and from peers, kept
// in local storage in the order they were learnt; and the user's preferred
// server. Private and loopback hosts are never learnt from others.

import { configuredDiscoveryUrl } from "../../base/config";
import { log } from "../../base/log";
import { readItem, removeItem, writeItem } from "./storage";

export const DEFAULT_SERVER_URL = configuredDiscoveryUrl();
export const MAX_KNOWN_SERVERS = 50;
export const MAX_SERVER_URL_LENGTH = 256;
export const KNOWN_SERVERS_KEY = "corvalin:known-servers";
export const PREFERRED_SERVER_KEY = "corvalin:preferred-server";

/**
 * Parses a ws or wss URL through its http twin, so that the URL parser
 * applies the scheme's default port and host rules.
 */
function parseServerUrl(url: unknown): URL | null {
  if (typeof url !== "string" || url.length > MAX_SERVER_URL_LENGTH) return null;
  if (!url.startsWith("ws://") && !url.startsWith("wss://")) return null;
  try {
    const parsed = new URL(`http${url.slice(2)}`);
    return parsed.hostname === "" ? null : parsed;
  } catch {
    return null;
  }
}

export function isValidServerUrl(url: unknown): url is string {
  return parseServerUrl(url) !== null;
}

/** Scheme and host (with a port other than the scheme's default) only. */
export function normalizeServerUrl(url: unknown): string | null {
  const parsed = parseServerUrl(url);
  if (parsed === null) return null;
  const scheme = (url as string).startsWith("wss://") ? "wss" : "ws";
  return `${scheme}://${parsed.host.toLowerCase()}`;
}

export function isPrivateServerHost(url: string): boolean {
  let host: string;
  try {
    host = new URL(url.startsWith("ws") ? `http${url.slice(2)}` : url).hostname.toLowerCase();
  } catch {
    return false;
  }
  return (
    host === "localhost" ||
    host === "127.0.0.1" ||
    host === "[::1]" ||
    host.startsWith("192.168.") ||
    host.startsWith("10.") ||
    /^172\.(1[6-9]|2\d|3[01])\./.test(host)
  );
}

function defaultServer(): string {
  return normalizeServerUrl(DEFAULT_SERVER_URL) ?? DEFAULT_SERVER_URL;
}

function readStored(): unknown[] {
  const text = readItem(KNOWN_SERVERS_KEY);
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

/** The default first, then the learnt servers in stored order. */
export function getServerList(): string[] {
  const first = defaultServer();
  const list = [first];
  for (const entry of readStored()) {
    const url = normalizeServerUrl(entry);
    if (url === null || url === first || isPrivateServerHost(url)) continue;
    list.push(url);
  }
  return list;
}

export function addServers(urls: readonly unknown[]): void {
  const list = getServerList();
  const present = new Set(list);
  let added = 0;
  for (const candidate of urls) {
    if (list.length >= MAX_KNOWN_SERVERS) break;
    const url = normalizeServerUrl(candidate);
    if (url === null || isPrivateServerHost(url) || present.has(url)) continue;
    list.push(url);
    present.add(url);
    added += 1;
  }
  if (added === 0) return;
  writeItem(KNOWN_SERVERS_KEY, JSON.stringify(list.slice(1)));
  log.discovery.info(`known servers: ${list.length} total`);
}

export function clearKnownServers(): void {
  removeItem(KNOWN_SERVERS_KEY);
}

export function getPreferredServer(): string | null {
  return readItem(PREFERRED_SERVER_KEY);
}

export function setPreferredServer(url: string): void {
  const normalized = normalizeServerUrl(url);
  if (normalized === null) {
    log.discovery.warn("invalid preferred server url");
    return;
  }
  writeItem(PREFERRED_SERVER_KEY, normalized);
}

export function clearPreferredServer(): void {
  removeItem(PREFERRED_SERVER_KEY);
}
