// The theme preference. Dark is the default; the entry document starts dark
// before any script runs, and switching only toggles the class on the root,
// so every colour follows through the tokens at once.

export type Theme = "light" | "dark";

export const THEME_KEY = "corvalin:theme";

export function parseTheme(stored: string | null): Theme {
  return stored === "light" ? "light" : "dark";
}

// Not guarded: a storage failure here is the caller's failure.
export function readTheme(storage: Pick<Storage, "getItem"> = localStorage): Theme {
  return parseTheme(storage.getItem(THEME_KEY));
}

export function applyTheme(theme: string, root: Element = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
}

export function applyStoredTheme(): void {
  applyTheme(readTheme());
}

export function toggleTheme(
  storage: Pick<Storage, "getItem" | "setItem"> = localStorage,
  root: Element = document.documentElement,
): Theme {
  const next: Theme = readTheme(storage) === "dark" ? "light" : "dark";
  storage.setItem(THEME_KEY, next);
  applyTheme(next, root);
  return next;
}

export const ThemePreference = { readTheme, applyTheme, applyStoredTheme, toggleTheme };
