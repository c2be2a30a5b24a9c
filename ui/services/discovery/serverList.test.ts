import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { log } from "../../base/log";
import {
  DEFAULT_SERVER_URL,
  KNOWN_SERVERS_KEY,
  PREFERRED_SERVER_KEY,
  addServers,
  clearKnownServers,
  getPreferredServer,
  getServerList,
  isPrivateServerHost,
  isValidServerUrl,
  normalizeServerUrl,
  setPreferredServer,
} from "./serverList";
import { MemoryStorage } from "./testSupport";

let storage: MemoryStorage;

beforeEach(() => {
  storage = new MemoryStorage();
  vi.stubGlobal("localStorage", storage);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const stored = () => JSON.parse(storage.getItem(KNOWN_SERVERS_KEY) ?? "null") as unknown;

describe("server URLs", () => {
  it.each([
    ["wss://node.example", true],
    ["ws://node.example:8080", true],
    ["WSS://node.example", false],
    ["Ws://node.example", false],
    ["https://node.example", false],
    ["wss://", false],
    ["ws://:8080", false],
    [`wss://${"a".repeat(250)}`, true], // 256 characters
    [`wss://${"a".repeat(251)}`, false], // 257 characters
    [42, false],
    [null, false],
  ])("isValidServerUrl(%j) is %s", (url, valid) => {
    if (typeof url === "string" && url.startsWith("wss://a")) expect(url.length).toBe(valid ? 256 : 257);
    expect(isValidServerUrl(url)).toBe(valid);
  });

  it.each([
    ["wss://Node.Example:443/path?x", "wss://node.example"],
    ["ws://node.example:443", "ws://node.example:443"],
    ["ws://node.example:80/", "ws://node.example"],
    ["wss://node.example:80", "wss://node.example:80"],
    ["wss://user:secret@node.example/#frag", "wss://node.example"],
    ["ws://[::1]:7717", "ws://[::1]:7717"],
    ["WSS://node.example", null],
  ])("normalizeServerUrl(%j) is %j", (url, normalized) => {
    expect(normalizeServerUrl(url)).toBe(normalized);
  });

  it.each([
    ["wss://172.15.0.1", false],
    ["wss://172.16.0.1", true],
    ["wss://172.31.255.1", true],
    ["wss://172.32.0.1", false],
    ["wss://172.160.0.1", false],
    ["wss://10.0.0.1", true],
    ["wss://10.example.com", true],
    ["wss://110.0.0.1", false],
    ["wss://192.168.1.5:9000", true],
    ["wss://192.169.1.5", false],
    ["ws://localhost:7717", true],
    ["ws://LOCALHOST", true],
    ["ws://127.0.0.1:7717", true],
    ["ws://127.0.0.2", false],
    ["ws://[::1]:7717", true],
    ["wss://node.example", false],
    ["not a url", false],
  ])("isPrivateServerHost(%j) is %s", (url, isPrivate) => {
    expect(isPrivateServerHost(url)).toBe(isPrivate);
  });
});

describe("getServerList", () => {
  it("starts with the default and nothing else when nothing is stored", () => {
    expect(getServerList()).toEqual([normalizeServerUrl(DEFAULT_SERVER_URL)]);
  });

  it("shows the default once, first, and leaves out private, invalid and non-text entries", () => {
    storage.setItem(
      KNOWN_SERVERS_KEY,
      JSON.stringify(["wss://b.example", DEFAULT_SERVER_URL, "ws://192.168.0.4", 7, "WSS://c.example", "wss://A.example/x", DEFAULT_SERVER_URL]),
    );
    expect(getServerList()).toEqual([normalizeServerUrl(DEFAULT_SERVER_URL), "wss://b.example", "wss://a.example"]);
  });

  it.each(["not json", '{"a":1}', '"wss://a.example"', "null"])("reads %j as an empty list", (text) => {
    storage.setItem(KNOWN_SERVERS_KEY, text);
    expect(getServerList()).toEqual([normalizeServerUrl(DEFAULT_SERVER_URL)]);
  });

  it("reads an unreadable storage as an empty list", () => {
    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("denied");
      },
    });
    expect(getServerList()).toHaveLength(1);
  });
});

describe("addServers", () => {
  it("keeps 50 of 60 new URLs, stores them without the default and logs the total", () => {
    const info = vi.spyOn(log.discovery, "info").mockImplementation(() => {});
    const urls = Array.from({ length: 60 }, (_, i) => `wss://n${i}.example`);
    addServers(urls);
    expect(stored()).toEqual(urls.slice(0, 49));
    expect(getServerList()).toHaveLength(50);
    expect(info).toHaveBeenCalledTimes(1);
    expect(info).toHaveBeenCalledWith("known servers: 50 total");

    addServers(["wss://late.example"]);
    expect(getServerList()).toHaveLength(50);
    expect(info).toHaveBeenCalledTimes(1);
  });

  it("writes and logs nothing when every URL is known, private or invalid", () => {
    const info = vi.spyOn(log.discovery, "info").mockImplementation(() => {});
    addServers(["wss://a.example"]);
    info.mockClear();
    const before = storage.getItem(KNOWN_SERVERS_KEY);
    const setItem = vi.spyOn(storage, "setItem");
    addServers(["wss://A.example:443/", DEFAULT_SERVER_URL, "ws://10.1.2.3", "wss://172.20.0.1", "http://x.example", 5]);
    expect(setItem).not.toHaveBeenCalled();
    expect(info).not.toHaveBeenCalled();
    expect(storage.getItem(KNOWN_SERVERS_KEY)).toBe(before);
  });

  it("appends normalised URLs once each, in the order given", () => {
    vi.spyOn(log.discovery, "info").mockImplementation(() => {});
    addServers(["wss://B.example/path", "wss://a.example", "wss://b.example:443", "wss://172.15.0.1"]);
    expect(stored()).toEqual(["wss://b.example", "wss://a.example", "wss://172.15.0.1"]);
  });

  it("clearKnownServers leaves only the default", () => {
    vi.spyOn(log.discovery, "info").mockImplementation(() => {});
    addServers(["wss://a.example"]);
    clearKnownServers();
    expect(storage.getItem(KNOWN_SERVERS_KEY)).toBeNull();
    expect(getServerList()).toHaveLength(1);
  });
});

describe("preferred server", () => {
  it("stores the normalised URL", () => {
    setPreferredServer("wss://Node.Example:443/x");
    expect(storage.getItem(PREFERRED_SERVER_KEY)).toBe("wss://node.example");
    expect(getPreferredServer()).toBe("wss://node.example");
  });

  it("refuses an invalid URL with a warning and keeps the old one", () => {
    setPreferredServer("wss://a.example");
    const warn = vi.spyOn(log.discovery, "warn").mockImplementation(() => {});
    setPreferredServer("https://b.example");
    expect(warn).toHaveBeenCalledWith("invalid preferred server url");
    expect(getPreferredServer()).toBe("wss://a.example");
  });
});
