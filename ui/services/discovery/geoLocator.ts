// The own rough position for the network map: a cached one when it is fresh,
// else the web view's geolocation, else a public IP-geolocation service.
// Every failure yields no position; a registration then carries none.

import { configuredGeoUrl } from "../../base/config";
import { log } from "../../base/log";
import { inProgramWindow } from "../notifications/ownWindow";
import { readItem, writeItem } from "./storage";
import { isGeoPosition, type GeoPosition } from "./types";

export const GEO_CACHE_KEY = "corvalin:geo";
export const GEO_CACHE_TTL_MS = 604800000;
export const GEO_TIMEOUT_MS = 4000;
export const GEO_MAX_AGE_MS = 3600000;
/** The user's own answer ("true" or "false") whether this device's location may be used. */
export const LOCATION_CONSENT_KEY = "corvalin:location";

/** The web view's geolocation, as far as it is used here. */
export interface GeolocationSource {
  getCurrentPosition(
    success: (position: { coords: { latitude: number; longitude: number } }) => void,
    failure: (error: { message: string }) => void,
    options: { enableHighAccuracy: boolean; timeout: number; maximumAge: number },
  ): void;
}

/** Where the position comes from; each defaults to the web view's own. */
export interface GeoEnvironment {
  geolocation?: GeolocationSource | null;
  fetch?: typeof fetch;
  /** The IP-geolocation service; its "/json/" document is asked for. */
  serviceUrl?: string | null;
  now?: () => number;
}

function nowOf(env: GeoEnvironment): number {
  return (env.now ?? Date.now)();
}

export function checkGeoRange(position: GeoPosition): GeoPosition | null {
  const { lat, lng } = position;
  return lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180 ? position : null;
}

export function readCachedGeo(env: GeoEnvironment = {}): GeoPosition | null {
  const text = readItem(GEO_CACHE_KEY);
  if (text === null) return null;
  let entry: unknown;
  try {
    entry = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof entry !== "object" || entry === null) return null;
  const { geo, ts } = entry as { geo?: unknown; ts?: unknown };
  if (!isGeoPosition(geo)) return null;
  // An entry without a time stays valid.
  if (typeof ts === "number" && nowOf(env) - ts > GEO_CACHE_TTL_MS) return null;
  return { lat: geo.lat, lng: geo.lng };
}

function cacheGeo(geo: GeoPosition, env: GeoEnvironment): void {
  writeItem(GEO_CACHE_KEY, JSON.stringify({ geo, ts: nowOf(env) }));
}

/**
 * The web view's geolocation, unless the user said no in the program's own
 * words. The program's window may locate from the start (so the browser
 * never asks naming a loopback address); there, until the user has said
 * yes, the location is not used. Elsewhere the browser's own prompt asks.
 */
async function defaultGeolocation(): Promise<GeolocationSource | null> {
  const geolocation = (globalThis.navigator?.geolocation as GeolocationSource | undefined) ?? null;
  const answer = readItem(LOCATION_CONSENT_KEY);
  if (geolocation === null || answer === "true") return geolocation;
  if (answer === "false") return null;
  return (await inProgramWindow()) ? null : geolocation;
}

export async function locateSelf(env: GeoEnvironment = {}): Promise<GeoPosition | null> {
  const geolocation = env.geolocation === undefined ? await defaultGeolocation() : env.geolocation;
  if (geolocation === null) return null;

  return new Promise((resolve) => {
    const fallBack = (error: { message?: string } | undefined) => {
      log.discovery.warn("geolocation unavailable:", error?.message);
      lookupGeoByIp(env).then(resolve, () => resolve(null));
    };
    try {
      geolocation.getCurrentPosition(
        ({ coords }) => {
          // Out of range is an answer, not a failure: no fallback.
          const geo = checkGeoRange({ lat: coords.latitude, lng: coords.longitude });
          if (geo !== null) cacheGeo(geo, env);
          resolve(geo);
        },
        fallBack,
        { enableHighAccuracy: false, timeout: GEO_TIMEOUT_MS, maximumAge: GEO_MAX_AGE_MS },
      );
    } catch (err) {
      fallBack(err as { message?: string });
    }
  });
}

export async function lookupGeoByIp(env: GeoEnvironment = {}): Promise<GeoPosition | null> {
  const base = env.serviceUrl === undefined ? configuredGeoUrl() : env.serviceUrl;
  if (base === null) return null;
  let url: URL;
  try {
    url = new URL("/json/", base);
  } catch {
    return null;
  }
  if (url.protocol !== "https:") return null;

  const doFetch = env.fetch ?? globalThis.fetch;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), GEO_TIMEOUT_MS);
  try {
    const response = await doFetch(url.href, { signal: controller.signal });
    if (!response.ok) return null;
    const body = (await response.json()) as { status?: unknown; lat?: unknown; lon?: unknown } | null;
    if (body === null || typeof body !== "object") return null;
    if (body.status !== "success" || typeof body.lat !== "number" || typeof body.lon !== "number") return null;
    const geo = checkGeoRange({ lat: body.lat, lng: body.lon });
    if (geo !== null) cacheGeo(geo, env);
    return geo;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}
