// The set-up screen's status line for the default discovery server, from one
// GET of its "/health" document.

import { log } from "../../base/log";

export type HealthStatus =
  | { state: "connecting" }
  | { state: "online"; nodes: number; peers: number }
  | { state: "offline" };

/** ws -> http and wss -> https, same host and port, path "/health". */
export function healthUrl(serverUrl: string): string {
  const url = new URL(serverUrl);
  if (url.protocol === "ws:") url.protocol = "http:";
  else if (url.protocol === "wss:") url.protocol = "https:";
  url.pathname = "/health";
  url.search = "";
  url.hash = "";
  return url.toString();
}

function count(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

export function parseHealth(body: unknown): HealthStatus {
  if (typeof body !== "object" || body === null || Array.isArray(body)) throw new Error("health answer is not a JSON object");
  const { nodes, peers } = body as { nodes?: unknown; peers?: unknown };
  return { state: "online", nodes: count(nodes, 1), peers: count(peers, 0) };
}

export function healthLine(status: HealthStatus): string {
  switch (status.state) {
    case "connecting":
      return "connecting...";
    case "offline":
      return "offline";
    case "online":
      return `${status.nodes} ${status.nodes === 1 ? "node" : "nodes"}, ${status.peers} ${status.peers === 1 ? "peer" : "peers"} online`;
  }
}

export async function probeHealth(
  serverUrl: string,
  fetchFn: typeof fetch = globalThis.fetch,
  signal?: AbortSignal,
): Promise<HealthStatus> {
  try {
    const response = await fetchFn(healthUrl(serverUrl), { signal, cache: "no-store" });
    return parseHealth(await response.json());
  } catch (err) {
    log.discovery.warn("Health check failed", err);
    return { state: "offline" };
  }
}
