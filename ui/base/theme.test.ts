import { describe, expect, it } from "vitest";
import { applyTheme, parseTheme, readTheme, toggleTheme } from "./theme";

function memoryStorage(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  return {
    values,
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
  };
}

function fakeRoot(dark: boolean) {
  const classes = new Set(dark ? ["dark", "other"] : ["other"]);
  return {
    classes,
    classList: {
      toggle: (name: string, force?: boolean) => {
        const on = force ?? !classes.has(name);
        if (on) classes.add(name);
        else classes.delete(name);
        return on;
      },
    },
  } as unknown as Element & { classes: Set<string> };
}

describe("theme preference", () => {
  it.each([
    [null, "dark"],
    ["dark", "dark"],
    ["light", "light"],
    ["Light", "dark"],
    ["", "dark"],
    ["system", "dark"],
  ])("stored %s reads as %s", (stored, theme) => {
    expect(parseTheme(stored)).toBe(theme);
    expect(readTheme(memoryStorage(stored === null ? {} : { "corvalin:theme": stored }))).toBe(theme);
  });

  it.each([
    { stored: "dark", next: "light" },
    { stored: "light", next: "dark" },
    { stored: "sepia", next: "light" },
    { stored: undefined, next: "light" },
  ])("toggling from $stored stores and applies $next", ({ stored, next }) => {
    const storage = memoryStorage(stored === undefined ? {} : { "corvalin:theme": stored });
    const root = fakeRoot(stored !== "light");
    expect(toggleTheme(storage, root)).toBe(next);
    expect(storage.values.get("corvalin:theme")).toBe(next);
    expect(root.classes.has("dark")).toBe(next === "dark");
    expect(root.classes.has("other")).toBe(true);
  });

  it.each([
    ["dark", true],
    ["light", false],
    ["anything else", false],
  ])("applying %s leaves the dark class %s", (theme, dark) => {
    for (const start of [true, false]) {
      const root = fakeRoot(start);
      applyTheme(theme, root);
      expect(root.classes.has("dark")).toBe(dark);
    }
  });

  it("lets a storage failure reach the caller", () => {
    const broken = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {},
    };
    expect(() => readTheme(broken)).toThrow("SecurityError");
    expect(() => toggleTheme(broken, fakeRoot(true))).toThrow("SecurityError");
  });
});
