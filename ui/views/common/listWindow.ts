// Which rows of a long list to build: those in view and a margin on each
// side, with blank space of the estimated height standing in for the rest.

export const LIST_WINDOW_THRESHOLD = 200;
export const MIN_ROW_HEIGHT = 24;
export const MAX_ROW_HEIGHT = 80;
export const OVERSCAN_ROWS = 20;
/** Nearer its end than this many pixels, a list counts as at its end. */
export const END_SLACK_PX = 80;

export interface WindowRange {
  startIndex: number;
  endIndex: number;
  topPad: number;
  bottomPad: number;
}

export interface Viewport {
  scrollHeight: number;
  scrollTop: number;
  clientHeight: number;
}

export function wholeList(count: number): WindowRange {
  return { startIndex: 0, endIndex: count, topPad: 0, bottomPad: 0 };
}

export function computeWindow(count: number, viewport: Viewport | null, threshold = LIST_WINDOW_THRESHOLD): WindowRange {
  if (!viewport || count <= threshold) return wholeList(count);
  const rowHeight = Math.min(MAX_ROW_HEIGHT, Math.max(MIN_ROW_HEIGHT, viewport.scrollHeight / count));
  const visible = Math.ceil(viewport.clientHeight / rowHeight);
  // A list at its end shows its last rows. The offset cannot say so: rows
  // just added are not laid out yet (a conversation opening with nothing
  // built has offset 0, which would name its oldest rows), and rows taller
  // than the estimate put the offset past the estimated end.
  const atEnd = viewport.scrollHeight - viewport.scrollTop - viewport.clientHeight < END_SLACK_PX;
  const first = atEnd ? Math.max(0, count - visible) : Math.floor(viewport.scrollTop / rowHeight);
  const endIndex = Math.min(count, first + visible + OVERSCAN_ROWS);
  // Rows taller than the estimate can put the offset past the estimated end;
  // the window then stays empty at the end instead of turning inside out.
  const startIndex = Math.min(endIndex, Math.max(0, first - OVERSCAN_ROWS));
  return {
    startIndex,
    endIndex,
    topPad: startIndex * rowHeight,
    bottomPad: (count - endIndex) * rowHeight,
  };
}

export function sameWindow(a: WindowRange, b: WindowRange): boolean {
  return a.startIndex === b.startIndex && a.endIndex === b.endIndex && a.topPad === b.topPad && a.bottomPad === b.bottomPad;
}
