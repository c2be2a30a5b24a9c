// Texts for times and sizes, in the user's locale and local time zone
// (callers pass none; tests pass a fixed clock and locale).

const DAY_MS = 86_400_000;

function startOfLocalDay(ms: number): number {
  const day = new Date(ms);
  day.setHours(0, 0, 0, 0);
  return day.getTime();
}

/** Whole days from the message's local day to today's; 23- and 25-hour days count as one. */
export function daysBefore(ms: number, nowMs: number): number {
  return Math.round((startOfLocalDay(nowMs) - startOfLocalDay(ms)) / DAY_MS);
}

export function formatDayLabel(ms: number, nowMs: number = Date.now(), locale?: string): string {
  const d = daysBefore(ms, nowMs);
  if (d === 0) return "Today";
  if (d === 1) return "Yesterday";
  const date = new Date(ms);
  // A day ahead of today (a peer's fast clock) also gets its weekday.
  if (d < 7) return date.toLocaleDateString(locale, { weekday: "long" });
  if (date.getFullYear() === new Date(nowMs).getFullYear()) {
    return date.toLocaleDateString(locale, { month: "long", day: "numeric" });
  }
  return date.toLocaleDateString(locale, { month: "long", day: "numeric", year: "numeric" });
}

// Making a formatter costs far more than using one, and every row shows a
// time: one per locale is kept.
const timeFormats = new Map<string, Intl.DateTimeFormat>();

export function formatTime(ms: number, locale?: string): string {
  const key = locale ?? "";
  let format = timeFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" });
    timeFormats.set(key, format);
  }
  return format.format(ms);
}

/** Whether two times fall on the same local calendar day. */
export function sameLocalDay(a: number, b: number): boolean {
  return startOfLocalDay(a) === startOfLocalDay(b);
}

const KB = 1024;
const MB = KB * 1024;
const GB = MB * 1024;

export function formatFileSize(bytes: number): string {
  if (bytes < KB) return `${bytes} B`;
  if (bytes < MB) return `${(bytes / KB).toFixed(1)} KB`;
  if (bytes < GB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${(bytes / GB).toFixed(1)} GB`;
}
