import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { log } from "../../base/log";
import {
  GEO_CACHE_KEY,
  GEO_CACHE_TTL_MS,
  checkGeoRange,
  locateSelf,
  lookupGeoByIp,
  readCachedGeo,
  type GeolocationSource,
} from "./geoLocator";
import { MemoryStorage } from "./testSupport";

const NOW = 1_800_000_000_000;
const DAY = 86_400_000;
const SERVICE = "https://geo.example";

let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const cached = () => JSON.parse(storage.getItem(GEO_CACHE_KEY) ?? "null") as unknown;

function answer(body: unknown, ok = true) {
  return vi.fn(async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status: ok ? 200 : 503 }));
}

function position(latitude: number, longitude: number): GeolocationSource {
  return { getCurrentPosition: vi.fn((success) => success({ coords: { latitude, longitude } })) };
}

function refusal(message: string): GeolocationSource {
  return { getCurrentPosition: vi.fn((_success, failure) => failure({ message })) };
}

describe("readCachedGeo", () => {
  it.each([
    ["nothing stored", null, null],
    ["text that is not JSON", "{", null],
    ["an entry without a position", JSON.stringify({ ts: NOW }), null],
    ["a position without lng", JSON.stringify({ geo: { lat: 1 }, ts: NOW }), null],
    ["an 8-day-old entry", JSON.stringify({ geo: { lat: 1, lng: 2 }, ts: NOW - 8 * DAY }), null],
    ["an entry exactly 7 days old", JSON.stringify({ geo: { lat: 1, lng: 2 }, ts: NOW - GEO_CACHE_TTL_MS }), { lat: 1, lng: 2 }],
    ["an entry without a time", JSON.stringify({ geo: { lat: 1, lng: 2 } }), { lat: 1, lng: 2 }],
    ["an entry with a text time", JSON.stringify({ geo: { lat: 1, lng: 2 }, ts: "old" }), { lat: 1, lng: 2 }],
  ])("gives %s as %j", (_name, text, expected) => {
    if (text !== null) storage.setItem(GEO_CACHE_KEY, text);
    expect(readCachedGeo({ now: () => NOW })).toEqual(expected);
  });
});

describe("checkGeoRange", () => {
  it.each([
    [90, 180, true],
    [-90, -180, true],
    [90.0001, 0, false],
    [0, -180.5, false],
    [95, 0, false],
  ])("lat %d, lng %d is in range: %s", (lat, lng, inRange) => {
    expect(checkGeoRange({ lat, lng })).toEqual(inRange ? { lat, lng } : null);
  });
});

describe("locateSelf", () => {
  it("asks the web view without high accuracy, with 4 s and 1 h, and caches the answer", async () => {
    const geolocation = position(48.1, 11.5);
    const fetch = answer({});
    expect(await locateSelf({ geolocation, fetch, serviceUrl: SERVICE, now: () => NOW })).toEqual({ lat: 48.1, lng: 11.5 });
    expect(geolocation.getCurrentPosition).toHaveBeenCalledWith(expect.any(Function), expect.any(Function), {
      enableHighAccuracy: false,
      timeout: 4000,
      maximumAge: 3600000,
    });
    expect(cached()).toEqual({ geo: { lat: 48.1, lng: 11.5 }, ts: NOW });
    expect(fetch).not.toHaveBeenCalled();
  });

  it("gives null for latitude 95 without trying the IP lookup", async () => {
    const fetch = answer({ status: "success", lat: 1, lon: 2 });
    expect(await locateSelf({ geolocation: position(95, 0), fetch, serviceUrl: SERVICE })).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
    expect(storage.getItem(GEO_CACHE_KEY)).toBeNull();
  });

  it("warns and falls back to the IP lookup when the web view refuses", async () => {
    const warn = vi.spyOn(log.discovery, "warn").mockImplementation(() => {});
    const fetch = answer({ status: "success", lat: 52.5, lon: 13.4 });
    const geo = await locateSelf({ geolocation: refusal("User denied Geolocation"), fetch, serviceUrl: SERVICE, now: () => NOW });
    expect(geo).toEqual({ lat: 52.5, lng: 13.4 });
    expect(warn).toHaveBeenCalledWith("geolocation unavailable:", "User denied Geolocation");
    expect(cached()).toEqual({ geo, ts: NOW });
  });

  it("gives null without a geolocation interface", async () => {
    const fetch = answer({ status: "success", lat: 1, lon: 2 });
    expect(await locateSelf({ geolocation: null, fetch, serviceUrl: SERVICE })).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("lookupGeoByIp", () => {
  it("asks the service's /json/ document", async () => {
    const fetch = answer({ status: "success", lat: 1, lon: 2 });
    await lookupGeoByIp({ fetch, serviceUrl: `${SERVICE}/other/path` });
    expect(fetch).toHaveBeenCalledWith(`${SERVICE}/json/`, expect.objectContaining({ signal: expect.any(AbortSignal) }));
  });

  it.each([
    ["a success", answer({ status: "success", lat: 1.5, lon: -2.5 }), { lat: 1.5, lng: -2.5 }],
    ["a failed status", answer({ status: "fail", lat: 1, lon: 2 }), null],
    ["a text latitude", answer({ status: "success", lat: "1", lon: 2 }), null],
    ["a longitude out of range", answer({ status: "success", lat: 1, lon: 200 }), null],
    ["an unsuccessful response", answer({ status: "success", lat: 1, lon: 2 }, false), null],
    ["a body that is not JSON", answer("<html>"), null],
    ["a JSON null", answer("null"), null],
    ["a network failure", vi.fn(() => Promise.reject(new TypeError("Failed to fetch"))), null],
  ])("gives %s as %j", async (_name, fetch, expected) => {
    expect(await lookupGeoByIp({ fetch, serviceUrl: SERVICE, now: () => NOW })).toEqual(expected);
    expect(cached()).toEqual(expected === null ? null : { geo: expected, ts: NOW });
  });

  it.each([
    ["no service", null],
    ["a plain-http service", "http://geo.example"],
  ])("asks nothing with %s", async (_name, serviceUrl) => {
    const fetch = answer({ status: "success", lat: 1, lon: 2 });
    expect(await lookupGeoByIp({ fetch, serviceUrl })).toBeNull();
    expect(fetch).not.toHaveBeenCalled();
  });

  it("gives up after 4 s", async () => {
    vi.useFakeTimers();
    const fetch = vi.fn(
      (_url: string, init?: RequestInit) =>
        new Promise<Response>((_resolve, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
    );
    let result: unknown = "pending";
    void lookupGeoByIp({ fetch: fetch as typeof globalThis.fetch, serviceUrl: SERVICE }).then((geo) => (result = geo));
    await vi.advanceTimersByTimeAsync(3999);
    expect(result).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toBeNull();
  });
});
