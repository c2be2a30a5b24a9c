import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { createReactionStore } from "./reactionStore";
import { BOB, CAROL, ME, fakeReactionCommands } from "./testSupport";

let warn: MockInstance<(...args: unknown[]) => void>;
let info: MockInstance<(...args: unknown[]) => void>;

beforeEach(() => {
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  info = vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

describe("reactions", () => {
  it("adds a reaction once and stores it once, after telling subscribers", () => {
    const commands = fakeReactionCommands();
    const store = createReactionStore(commands);
    const seen: number[] = [];
    store.subscribeReactions(() => seen.push(commands.dbAddReaction.mock.calls.length));
    expect(store.addReaction("m1", "👍", BOB)).toBe(true);
    expect(store.addReaction("m1", "👍", BOB)).toBe(false);
    expect(seen).toEqual([0]);
    expect(commands.dbAddReaction.mock.calls).toEqual([["m1", "👍", BOB]]);
    expect(store.hasReaction("m1", "👍", BOB)).toBe(true);
    expect(store.hasReaction("m1", "👍", ME)).toBe(false);
  });

  it("keeps emoji and peers in the order they came, and drops levels left empty", () => {
    const commands = fakeReactionCommands();
    const store = createReactionStore(commands);
    store.addReaction("m1", "👍", BOB);
    store.addReaction("m1", "❤️", ME);
    store.addReaction("m1", "👍", CAROL);
    expect(store.getReactionEntries("m1")).toEqual([
      ["👍", [BOB, CAROL]],
      ["❤️", [ME]],
    ]);
    expect(store.removeReaction("m1", "👍", BOB)).toBe(true);
    expect(store.removeReaction("m1", "👍", CAROL)).toBe(true);
    store.addReaction("m1", "🎉", BOB);
    store.addReaction("m1", "👍", BOB);
    expect(Object.keys(store.getReactions("m1")!)).toEqual(["❤️", "🎉", "👍"]);
    store.removeReaction("m1", "❤️", ME);
    store.removeReaction("m1", "🎉", BOB);
    store.removeReaction("m1", "👍", BOB);
    expect(store.getReactions("m1")).toBeUndefined();
    expect(commands.dbRemoveReaction).toHaveBeenCalledTimes(5);
  });

  it("refuses to remove what is not there, without notifying or calling the back end", () => {
    const commands = fakeReactionCommands();
    const store = createReactionStore(commands);
    store.addReaction("m1", "👍", BOB);
    const version = store.getReactionsVersion();
    expect(store.removeReaction("m1", "👍", ME)).toBe(false);
    expect(store.removeReaction("m1", "❤️", BOB)).toBe(false);
    expect(store.removeReaction("m2", "👍", BOB)).toBe(false);
    expect(store.getReactionsVersion()).toBe(version);
    expect(commands.dbRemoveReaction).not.toHaveBeenCalled();
  });

  it("hands out new objects, so changing them leaves the table alone", () => {
    const store = createReactionStore(fakeReactionCommands());
    store.addReaction("m1", "👍", BOB);
    const summary = store.getReactions("m1")!;
    summary["👍"].push(ME);
    summary["❤️"] = [ME];
    expect(store.getReactions("m1")).not.toBe(summary);
    expect({ ...store.getReactions("m1") }).toEqual({ "👍": [BOB] });
  });

  it("keeps an emoji text that names an object's prototype as an ordinary key", () => {
    const store = createReactionStore(fakeReactionCommands());
    store.addReaction("m1", "__proto__", BOB);
    const summary = store.getReactions("m1")!;
    expect(Object.keys(summary)).toEqual(["__proto__"]);
    expect(summary["__proto__"]).toEqual([BOB]);
  });

  it("loads stored reactions on top of what it holds, for messages held or not, and writes nothing back", async () => {
    const commands = fakeReactionCommands({
      dbGetAllReactions: async () => [
        { messageId: "not-held", peerId: BOB, emoji: "👍" },
        { messageId: "m1", peerId: CAROL, emoji: "👍" },
        { messageId: "m1", peerId: BOB, emoji: "👍" },
      ],
    });
    const store = createReactionStore(commands);
    store.addReaction("m1", "👍", BOB);
    const version = store.getReactionsVersion();
    await store.loadReactions();
    expect(store.getReactionsVersion()).toBe(version + 1);
    expect(store.getReactions("m1")).toEqual({ "👍": [BOB, CAROL] });
    expect(store.getReactions("not-held")).toEqual({ "👍": [BOB] });
    expect(commands.dbAddReaction).toHaveBeenCalledTimes(1);
    expect(info).toHaveBeenCalledWith("[db]", "loaded 3 reactions");
  });

  it("does not notify for an empty load, and logs a failed one leaving the table as it was", async () => {
    const empty = createReactionStore(fakeReactionCommands());
    await empty.loadReactions();
    expect(empty.getReactionsVersion()).toBe(0);

    const failing = createReactionStore(
      fakeReactionCommands({ dbGetAllReactions: async () => Promise.reject(new Error("query failed: x")) }),
    );
    failing.addReaction("m1", "👍", BOB);
    await failing.loadReactions();
    expect(warn).toHaveBeenCalledWith("[db]", "failed to load reactions", expect.any(Error));
    expect(failing.getReactions("m1")).toEqual({ "👍": [BOB] });
  });

  it("logs failed writes and keeps the change in memory", async () => {
    const store = createReactionStore(
      fakeReactionCommands({
        dbAddReaction: async () => Promise.reject(new Error("add reaction failed: x")),
        dbRemoveReaction: async () => Promise.reject(new Error("remove reaction failed: x")),
      }),
    );
    store.addReaction("m1", "👍", BOB);
    store.addReaction("m1", "❤️", BOB);
    store.removeReaction("m1", "❤️", BOB);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(warn).toHaveBeenCalledWith("[db]", "failed to persist reaction:", expect.any(Error));
    expect(warn).toHaveBeenCalledWith("[db]", "failed to persist reaction removal:", expect.any(Error));
    expect(store.getReactions("m1")).toEqual({ "👍": [BOB] });
  });

  it("forgets and clears in memory only, silently", () => {
    const commands = fakeReactionCommands();
    const store = createReactionStore(commands);
    store.addReaction("m1", "👍", BOB);
    store.addReaction("m2", "👍", BOB);
    const version = store.getReactionsVersion();
    store.forgetReactions("m1");
    expect(store.getReactions("m1")).toBeUndefined();
    store.clearReactions();
    expect(store.getReactions("m2")).toBeUndefined();
    expect(store.getReactionsVersion()).toBe(version);
    expect(commands.dbRemoveReaction).not.toHaveBeenCalled();
  });
});
