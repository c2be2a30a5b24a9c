import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { daysBefore, formatDayLabel, formatFileSize, formatTime } from "./format";

describe("formatFileSize", () => {
  it.each<[number, string]>([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5.5 * 1024 * 1024, "5.5 MB"],
    [1024 ** 3, "1.0 GB"],
    [3 * 1024 ** 4, "3072.0 GB"],
  ])("%d bytes is %s", (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text);
  });
});

describe("day labels under a fixed clock and time zone", () => {
  beforeAll(() => {
    // Berlin changes clocks: 2026-03-29 has 23 hours, 2026-10-25 has 25.
    vi.stubEnv("TZ", "Europe/Berlin");
  });
  afterAll(() => {
    vi.unstubAllEnvs();
  });
  const at = (text: string) => new Date(text).getTime();

  it.each<[string, string, string]>([
    ["earlier today", "2026-06-10T00:05:00+02:00", "Today"],
    ["late yesterday", "2026-06-09T23:59:00+02:00", "Yesterday"],
    ["two days back", "2026-06-08T12:00:00+02:00", "Monday"],
    ["six days back", "2026-06-04T12:00:00+02:00", "Thursday"],
    ["seven days back", "2026-06-03T12:00:00+02:00", "June 3"],
    ["tomorrow (a peer's fast clock)", "2026-06-11T09:00:00+02:00", "Thursday"],
    ["an earlier year", "2025-12-31T12:00:00+01:00", "December 31, 2025"],
  ])("%s", (_name, message, label) => {
    expect(formatDayLabel(at(message), at("2026-06-10T15:00:00+02:00"), "en-US")).toBe(label);
  });

  it.each<[string, string, number]>([
    ["across the 23-hour day", "2026-03-29T12:00:00+02:00", 1],
    ["across the 25-hour day", "2026-10-25T12:00:00+01:00", 1],
    ["a week across the spring change", "2026-04-02T12:00:00+02:00", 7],
  ])("counts whole days %s", (_name, now, days) => {
    const dayBefore = new Date(at(now));
    dayBefore.setDate(dayBefore.getDate() - days);
    expect(daysBefore(dayBefore.getTime(), at(now))).toBe(days);
  });

  it("says Yesterday across the short spring day", () => {
    expect(formatDayLabel(at("2026-03-29T01:30:00+01:00"), at("2026-03-30T00:30:00+02:00"), "en-US")).toBe("Yesterday");
  });

  it("reads the local zone", () => {
    expect(new Date(at("2026-06-10T12:00:00Z")).getHours()).toBe(14);
  });

  it("shows two-digit hours and minutes in local time", () => {
    expect(formatTime(at("2026-06-10T07:05:00+02:00"), "en-GB")).toBe("07:05");
  });
});
