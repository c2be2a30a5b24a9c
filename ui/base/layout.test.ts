import { afterEach, describe, expect, it, vi } from "vitest";
import { isNarrowWidth, MOBILE_QUERY, readSidebarOpen, watchMobileLayout, writeSidebarOpen } from "./layout";

// A media-query list that evaluates "(max-width: Npx)" against a width the test sets.
function fakeMedia(initialWidth: number) {
  let width = initialWidth;
  const listeners = new Set<(event: { matches: boolean }) => void>();
  let maxWidth = Number.NaN;
  const matchMedia = (query: string) => {
    maxWidth = Number(/^\(max-width: (\d+)px\)$/.exec(query)?.[1]);
    return {
      get matches() {
        return width <= maxWidth;
      },
      addEventListener: (_: string, listener: (event: { matches: boolean }) => void) => void listeners.add(listener),
      removeEventListener: (_: string, listener: (event: { matches: boolean }) => void) => void listeners.delete(listener),
    } as unknown as MediaQueryList;
  };
  const resize = (next: number) => {
    const before = width <= maxWidth;
    width = next;
    const after = width <= maxWidth;
    if (before !== after) for (const listener of listeners) listener({ matches: after });
  };
  return { matchMedia, resize, listeners };
}

describe("narrow layout", () => {
  it.each([
    [320, true],
    [639, true],
    [640, false],
    [768, false],
  ])("a window %i pixels wide is narrow: %s", (width, narrow) => {
    expect(isNarrowWidth(width)).toBe(narrow);
    const media = fakeMedia(width);
    expect(watchMobileLayout(() => {}, media.matchMedia, width).narrow).toBe(narrow);
    expect(media.matchMedia(MOBILE_QUERY).matches).toBe(narrow);
  });

  it("follows the media query across 639/640 and stops when told", () => {
    const media = fakeMedia(800);
    const seen: boolean[] = [];
    const watch = watchMobileLayout((narrow) => seen.push(narrow), media.matchMedia, 800);
    media.resize(640);
    media.resize(639);
    media.resize(500);
    media.resize(640);
    watch.stop();
    media.resize(600);
    expect(seen).toEqual([true, false]);
    expect(media.listeners.size).toBe(0);
  });
});

describe("sidebar preference", () => {
  afterEach(() => vi.unstubAllGlobals());

  function stubStorage(stored: string | null) {
    const values = new Map<string, string>(stored === null ? [] : [["corvalin:sidebar", stored]]);
    vi.stubGlobal("localStorage", {
      getItem: (key: string) => values.get(key) ?? null,
      setItem: (key: string, value: string) => void values.set(key, value),
    });
    return values;
  }

  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["", true],
    ["0", true],
    ["FALSE", true],
  ])("stored %s means open: %s", (stored, open) => {
    stubStorage(stored);
    expect(readSidebarOpen()).toBe(open);
  });

  it("writes the flag as text and survives a storage that throws", () => {
    const values = stubStorage(null);
    writeSidebarOpen(false);
    expect(values.get("corvalin:sidebar")).toBe("false");
    writeSidebarOpen(true);
    expect(values.get("corvalin:sidebar")).toBe("true");

    vi.stubGlobal("localStorage", {
      getItem: () => {
        throw new Error("blocked");
      },
      setItem: () => {
        throw new Error("blocked");
      },
    });
    expect(readSidebarOpen()).toBe(true);
    expect(() => writeSidebarOpen(false)).not.toThrow();
  });
});
