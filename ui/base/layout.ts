// Layout preferences of the main window: whether the sidebar is open, and
// whether the window is narrow enough for the one-column layout.

export const SIDEBAR_KEY = "corvalin:sidebar";
export const MOBILE_BREAKPOINT = 640;
export const MOBILE_QUERY = `(max-width: ${MOBILE_BREAKPOINT - 1}px)`;

export function readSidebarOpen(): boolean {
  try {
    return globalThis.localStorage?.getItem(SIDEBAR_KEY) !== "false";
  } catch {
    return true;
  }
}

export function writeSidebarOpen(open: boolean): void {
  try {
    globalThis.localStorage?.setItem(SIDEBAR_KEY, open ? "true" : "false");
  } catch {
    // The choice then lasts for this page only.
  }
}

export function isNarrowWidth(width: number): boolean {
  return width < MOBILE_BREAKPOINT;
}

type MediaQueryFactory = (query: string) => Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener">;

/**
 * Follows the narrow-window media query; calls `onChange` on every change and
 * returns the current value and the function that stops following.
 */
export function watchMobileLayout(
  onChange: (narrow: boolean) => void,
  matchMedia: MediaQueryFactory | undefined = globalThis.matchMedia?.bind(globalThis),
  width: number = globalThis.innerWidth ?? MOBILE_BREAKPOINT,
): { narrow: boolean; stop: () => void } {
  if (!matchMedia) return { narrow: isNarrowWidth(width), stop: () => {} };
  const query = matchMedia(MOBILE_QUERY);
  const listener = (event: { matches: boolean }) => onChange(event.matches);
  query.addEventListener("change", listener);
  return { narrow: isNarrowWidth(width), stop: () => query.removeEventListener("change", listener) };
}

export const LayoutPrefs = { readSidebarOpen, writeSidebarOpen, watchMobileLayout, MOBILE_BREAKPOINT };
