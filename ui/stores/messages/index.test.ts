import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ME, BOB, chat } from "./testSupport";

// The page's instances talk to the real command gateway, which has no bridge
// here: every back-end call fails and is only logged.
beforeEach(() => {
  vi.resetModules();
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe("the page's stores", () => {
  it("share one reaction table between the message store and the named operations", async () => {
    const stores = await import("./index");
    expect(stores.addMessage(chat("m1"))).toBe(true);
    stores.addReaction("m1", "👍", BOB);
    expect(stores.ReactionStore.getReactions("m1")).toEqual({ "👍": [BOB] });
    expect(stores.MessageStore.getConversationIds(ME, BOB)).toEqual(["m1"]);
    stores.deleteMessage("m1");
    expect(stores.getReactions("m1")).toBeUndefined();
    stores.incrementUnread(BOB);
    expect(stores.UnreadStore.getUnreadCounts().get(BOB)).toBe(1);
  });

  it("lists a message under its group once the groups store is wired in", async () => {
    const stores = await import("./index");
    stores.setGroupLookup((id) => id === "01HGROUP");
    stores.addMessage(chat("g1", { recipientPeerId: "01HGROUP" }));
    expect(stores.getGroupConversation("01HGROUP").map((m) => m.id)).toEqual(["g1"]);
  });
});
