import { describe, expect, it } from "vitest";
import { contactSection, copyReported, knownKeyDate, presenceView } from "./peerInfoModel";

describe("presenceView", () => {
  it.each([
    [undefined, true, "online", "success", "text-status-success"],
    [undefined, false, "offline", "neutral", "text-text-subtle"],
    ["online", false, "online", "success", "text-status-success"],
    ["away", true, "away", "warning", "text-status-warning"],
    ["offline", true, "offline", "neutral", "text-text-subtle"],
    ["busy", true, "busy", "neutral", "text-text-subtle"],
  ] as const)("presence %s, connected %s: %s", (presence, connected, word, dot, tone) => {
    expect(presenceView(presence, connected)).toEqual({ word, dot, tone });
  });
});

describe("contactSection", () => {
  it.each([
    [undefined, "add"],
    [{ status: "pending", direction: "outgoing" }, "requested"],
    [{ status: "pending", direction: "incoming" }, "respond"],
    [{ status: "accepted", direction: "incoming" }, "contact"],
    [{ status: "accepted", direction: "outgoing" }, "contact"],
  ] as const)("%j gives %s", (contact, kind) => {
    expect(contactSection(contact as never).kind).toBe(kind);
  });
});

describe("knownKeyDate", () => {
  it("shows the local date that holds the second", () => {
    const t = Math.floor(new Date(2024, 2, 15, 23, 59, 30).getTime() / 1000);
    expect(knownKeyDate(t, "en-GB")).toBe("15/03/2024");
    expect(knownKeyDate(t + 31, "en-GB")).toBe("16/03/2024");
  });
});

describe("copyReported", () => {
  it("is true only when the clipboard took the text", async () => {
    const taken: string[] = [];
    expect(await copyReported("abc", { writeText: async (t) => void taken.push(t) })).toBe(true);
    expect(taken).toEqual(["abc"]);
    expect(await copyReported("abc", { writeText: async () => Promise.reject(new Error("denied")) })).toBe(false);
    expect(await copyReported("abc", undefined)).toBe(false);
  });
});
