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

// Making a formatter costs far more than using one (the first a page makes
// also loads the locale's data, tens of milliseconds), and every row shows a
// time: one formatter per locale and form is kept.
const formats = new Map<string, Intl.DateTimeFormat>();

const FORMS = {
  time: { hour: "2-digit", minute: "2-digit" },
  weekday: { weekday: "long" },
  day: { month: "long", day: "numeric" },
  dayOfYear: { month: "long", day: "numeric", year: "numeric" },
} satisfies Record<string, Intl.DateTimeFormatOptions>;

function formatIn(form: keyof typeof FORMS, ms: number, locale?: string): string {
  const key = `${form}:${locale ?? ""}`;
  let format = formats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, FORMS[form]);
    formats.set(key, format);
  }
  return format.format(ms);
}

export function formatDayLabel(ms: number, nowMs: number = Date.now(), locale?: string): string {
  const d = daysBefore(ms, nowMs);
  if (d === 0) return "Today";
  if (d === 1) return "Yesterday";
  // A day ahead of today (a peer's fast clock) also gets its weekday.
  if (d < 7) return formatIn("weekday", ms, locale);
  if (new Date(ms).getFullYear() === new Date(nowMs).getFullYear()) return formatIn("day", ms, locale);
  return formatIn("dayOfYear", ms, locale);
}

export function formatTime(ms: number, locale?: string): string {
  return formatIn("time", ms, locale);
}

/**
 * Makes the user's formatters ahead of use (start-up calls it in an idle
 * moment), so the first conversation opened does not wait for the locale's
 * data to load.
 */
export function prepareDateFormats(): void {
  for (const form of Object.keys(FORMS) as (keyof typeof FORMS)[]) formatIn(form, 0);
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
