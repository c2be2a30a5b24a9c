// Deployment settings the host writes into the entry document when it serves
// it. An unreplaced placeholder (a development server) falls back to the
// build's own default.

export const BUILD_DEFAULT_DISCOVERY_URL = "ws://127.0.0.1:7717";

export function metaSetting(name: string, doc: Pick<Document, "querySelector"> | undefined = globalThis.document): string | null {
  const content = doc?.querySelector(`meta[name="${name}"]`)?.getAttribute("content")?.trim() ?? "";
  if (content === "" || /^__[A-Z0-9_]+__$/.test(content)) return null;
  return content;
}

/** The configured default discovery server (a ws: or wss: URL). */
export function configuredDiscoveryUrl(): string {
  const url = metaSetting("corvalin-discovery-url");
  return url !== null && /^wss?:\/\//i.test(url) ? url : BUILD_DEFAULT_DISCOVERY_URL;
}

/** The configured IP-geolocation service, or null when none is set. */
export function configuredGeoUrl(): string | null {
  const url = metaSetting("corvalin-geo-url");
  return url !== null && /^https?:\/\//i.test(url) ? url : null;
}
