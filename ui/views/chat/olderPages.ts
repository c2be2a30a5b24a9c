// Reads a conversation's older stored rows when the user scrolls near the
// top of its list, and keeps what was on screen where it was: the rows
// arrive above it, so the distance from the list's end is what stays.

import { useEffect, useRef, type RefObject } from "react";

/** Nearer the top than this many pixels, the next older page is asked for. */
export const OLDER_PAGE_SLACK_PX = 400;

export interface OlderPageSource {
  hasOlder(): boolean;
  /** The rows taken; 0 when there were none. */
  loadOlder(): Promise<number>;
}

type ScrollElement = Pick<HTMLElement, "scrollTop" | "scrollHeight" | "addEventListener" | "removeEventListener">;

/** Listens on the list; one page at a time. Returns the cleanup. */
export function watchOlderPages(
  element: ScrollElement,
  source: () => OlderPageSource,
  nextFrame: (run: () => void) => void = (run) => requestAnimationFrame(run),
): () => void {
  let loading = false;
  let ended = false;
  const onScroll = () => {
    if (loading || element.scrollTop > OLDER_PAGE_SLACK_PX || !source().hasOlder()) return;
    loading = true;
    const fromEnd = element.scrollHeight - element.scrollTop;
    void source()
      .loadOlder()
      .then((taken) => {
        if (ended || taken === 0) return;
        // The rows render in the store's notification; place the view after them.
        nextFrame(() => {
          if (!ended) element.scrollTop = element.scrollHeight - fromEnd;
        });
      })
      .catch(() => {})
      .finally(() => {
        loading = false;
      });
  };
  element.addEventListener("scroll", onScroll, { passive: true });
  return () => {
    ended = true;
    element.removeEventListener("scroll", onScroll);
  };
}

export function useOlderPages(
  containerRef: RefObject<HTMLElement | null>,
  conversationId: string,
  hasOlder: () => boolean,
  loadOlder: () => Promise<number>,
): void {
  const source = useRef<OlderPageSource>({ hasOlder, loadOlder });
  source.current = { hasOlder, loadOlder };

  useEffect(() => {
    const element = containerRef.current;
    if (!element) return;
    return watchOlderPages(element, () => source.current);
  }, [containerRef, conversationId]);
}
