import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { MessageRecord } from "../../base/records";
import {
  EVICTION_BATCH,
  MAX_MESSAGES,
  MAX_PLAINTEXT_CACHE,
  MAX_SENT_IDS,
  conversationKey,
  createMessageStore,
  type MessageCommands,
} from "./messageStore";
import { createReactionStore } from "./reactionStore";
import { BOB, CAROL, ME, chat, fakeMessageCommands, fakeReactionCommands, nthId, row } from "./testSupport";

const GROUP = "01HGROUPID0000000000000000";

function setup(overrides: Partial<MessageCommands> = {}, groups: string[] = []) {
  const commands = fakeMessageCommands(overrides);
  const reactionCommands = fakeReactionCommands();
  const reactions = createReactionStore(reactionCommands);
  const metrics: string[] = [];
  const store = createMessageStore({
    commands,
    reactions,
    isGroup: (id) => groups.includes(id),
    incrementMetric: (name) => metrics.push(name),
  });
  return { store, commands, reactions, reactionCommands, metrics };
}

/** Lets answered commands and the writes queued behind them run. */
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

let warn: MockInstance<(...args: unknown[]) => void>;
let error: MockInstance<(...args: unknown[]) => void>;
let info: MockInstance<(...args: unknown[]) => void>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_700_000_500_000);
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  error = vi.spyOn(console, "error").mockImplementation(() => {});
  info = vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("adding messages", () => {
  // The insert goes first: the subscribers' redraws would hold it back.
  it("holds a new message, counts it, and asks for its insert before telling subscribers", () => {
    const { store, commands, metrics } = setup();
    const seen: [boolean, number][] = [];
    store.subscribeMessages(() => seen.push([store.getMessage("m1") !== undefined, commands.dbAddMessage.mock.calls.length]));
    expect(store.addMessage(chat("m1"))).toBe(true);
    expect(seen).toEqual([[true, 1]]);
    expect(commands.dbAddMessage).toHaveBeenCalledWith(chat("m1"));
    expect(metrics).toEqual(["messages.received"]);
  });

  it.each([
    ["an id already held", (s: ReturnType<typeof setup>["store"]) => s.addMessage(chat("m1")), ["messages.duplicate"]],
    ["a deleted id", (s: ReturnType<typeof setup>["store"]) => s.deleteMessage("m1"), []],
  ])("refuses %s", (_, prepare, counted) => {
    const { store, commands, metrics } = setup();
    store.addMessage(chat("m1"));
    prepare(store);
    metrics.length = 0;
    commands.dbAddMessage.mockClear();
    const version = store.getMessagesVersion();
    expect(store.addMessage(chat("m1", { body: "again" }))).toBe(false);
    expect(metrics).toEqual(counted);
    expect(store.getMessagesVersion()).toBe(version);
    expect(commands.dbAddMessage).not.toHaveBeenCalled();
  });

  it("keeps a message whose id sorts before the newest at its id position, in the list and its conversation", () => {
    const { store } = setup();
    store.addMessage(chat("m1"));
    store.addMessage(chat("m3", { senderPeerId: BOB, recipientPeerId: ME }));
    store.addMessage(chat("m2"));
    expect(store.getConversationIds(ME, BOB)).toEqual(["m1", "m2", "m3"]);
    store.addMessage(chat("m0", { recipientPeerId: CAROL }));
    expect(store.getConversationIds(BOB, ME)).toEqual(["m1", "m2", "m3"]);
    expect(store.findDisplayName(ME)).toBe("Me");
  });

  it("indexes only plain text messages for search at once", () => {
    const { store, commands } = setup();
    store.addMessage(chat("m1", { body: "hello" }));
    store.addMessage(chat("m2", { encrypted: true, body: "abcdef" }));
    store.addMessage(store.createFileOfferEntry(ME, "Me", BOB, "f1", "a.txt", 3));
    expect(commands.dbIndexMessage.mock.calls).toEqual([
      [{ messageId: "m1", plaintextBody: "hello", senderName: "Me", timestamp: 1_700_000_000_000 }],
    ]);
  });
});

describe("received ids past a cursor", () => {
  const fromBob = (id: string) => chat(id, { senderPeerId: BOB, recipientPeerId: ME });
  type Store = ReturnType<typeof setup>["store"];

  it("after appends alone names only what came since, and nothing when nothing came", () => {
    const { store } = setup();
    store.addMessage(fromBob("m1"));
    const first = store.receivedMessageIdsSince(BOB, ME);
    expect(first.ids).toEqual(["m1"]);
    expect(store.receivedMessageIdsSince(BOB, ME, first.cursor).ids).toEqual([]);
    store.addMessage(chat("m2"));
    store.addMessage(fromBob("m4"));
    const second = store.receivedMessageIdsSince(BOB, ME, first.cursor);
    expect(second.ids).toEqual(["m4"]);
    expect(store.receivedMessageIdsSince(BOB, ME, second.cursor).ids).toEqual([]);
  });

  it.each<[string, (store: Store) => void, string[]]>([
    ["a late message sorted in before the others", (store) => store.addMessage(fromBob("m0")), ["m0", "m1", "m3"]],
    ["a deleted message", (store) => store.deleteMessage("m1"), ["m3"]],
    [
      "the conversation emptied and begun again",
      (store) => {
        store.deleteMessage("m1");
        store.deleteMessage("m3");
        store.addMessage(fromBob("m5"));
      },
      ["m5"],
    ],
  ])("after %s names every received id again", (_, change, expected) => {
    const { store } = setup();
    store.addMessage(fromBob("m1"));
    store.addMessage(fromBob("m3"));
    const { cursor } = store.receivedMessageIdsSince(BOB, ME);
    change(store);
    expect(store.receivedMessageIdsSince(BOB, ME, cursor).ids).toEqual(expected);
  });
});

describe("making messages", () => {
  it("stamps a fresh time-ordered id and leaves out reply and expiry when not given", () => {
    const { store } = setup();
    const first = store.createMessage(ME, "Me", BOB, "hi");
    const second = store.createMessage(ME, "Me", BOB, "hi", true, "text", "m0", 5);
    expect(first.timestamp).toBe(1_700_000_500_000);
    expect(first.id < second.id).toBe(true);
    expect(JSON.parse(JSON.stringify(first))).toEqual({
      id: first.id,
      senderPeerId: ME,
      senderName: "Me",
      recipientPeerId: BOB,
      body: "hi",
      timestamp: 1_700_000_500_000,
      encrypted: false,
      messageType: "text",
    });
    expect(second).toMatchObject({ encrypted: true, replyTo: "m0", expiresAt: 5 });
  });

  it("writes a file-offer entry's body with its keys in order", () => {
    const { store } = setup();
    const entry = store.createFileOfferEntry(ME, "Me", BOB, "f1", "a.txt", 42);
    expect(entry.body).toBe('{"fileId":"f1","fileName":"a.txt","fileSize":42}');
    expect(entry).toMatchObject({ encrypted: false, messageType: "file-offer" });
  });
});

describe("conversations and snapshots", () => {
  it("gives both directions one key", () => {
    expect(conversationKey(BOB, ME)).toBe(`${ME}:${BOB}`);
    expect(conversationKey(ME, BOB)).toBe(`${ME}:${BOB}`);
  });

  it("returns the same list object until the store changes, then a new one", () => {
    const { store } = setup();
    store.addMessage(chat("m1"));
    const first = store.getConversation(ME, BOB);
    expect(store.getConversation(ME, BOB)).toBe(first);
    const empty = store.getConversation(ME, CAROL);
    expect(empty).toEqual([]);
    expect(store.getConversation(ME, CAROL)).toBe(empty);
    store.markSent("m1");
    const after = store.getConversation(ME, BOB);
    expect(after).not.toBe(first);
    expect(after).toEqual(first);
  });

  it("lists a group message under its pair key and its group key", () => {
    const { store } = setup({}, [GROUP]);
    store.addMessage(chat("g1", { senderPeerId: BOB, recipientPeerId: GROUP }));
    expect(store.getGroupConversation(GROUP).map((m) => m.id)).toEqual(["g1"]);
    expect(store.getConversationIds(BOB, GROUP)).toEqual(["g1"]);
    expect(store.getConversationIds(ME, BOB)).toEqual([]);
  });

  it("lists a message under its group only when the group was known when it was indexed", () => {
    const groups: string[] = [];
    const { store } = setup({}, groups);
    store.addMessage(chat("g1", { recipientPeerId: GROUP }));
    groups.push(GROUP);
    store.addMessage(chat("g2", { recipientPeerId: GROUP }));
    expect(store.getGroupConversation(GROUP).map((m) => m.id)).toEqual(["g2"]);
  });

  it("names the other side of every direct conversation of a peer once, groups left out", () => {
    const { store } = setup({}, [GROUP]);
    store.addMessage(chat("m1", { recipientPeerId: BOB }));
    store.addMessage(chat("m2", { senderPeerId: CAROL, recipientPeerId: ME }));
    store.addMessage(chat("m3", { recipientPeerId: ME }));
    store.addMessage(chat("m4", { senderPeerId: BOB, recipientPeerId: ME }));
    store.addMessage(chat("m5", { recipientPeerId: GROUP }));
    // The pair key of a group message holds the group id; callers filter it.
    expect(store.conversationPeers(ME)).toEqual([BOB, CAROL, ME, GROUP]);
    expect(store.conversationPeers(BOB)).toEqual([ME]);
  });

  it("gives sync the ids of a conversation and its groups once each, and what the peer lacks", () => {
    const { store } = setup({}, [GROUP]);
    store.addMessage(chat("m1"));
    store.addMessage(chat("g1", { recipientPeerId: GROUP }));
    store.addMessage(chat("g2", { senderPeerId: BOB, recipientPeerId: GROUP }));
    store.addMessage(chat("m2", { senderPeerId: BOB, recipientPeerId: ME }));
    expect(store.knownMessageIds(ME, BOB, [GROUP, GROUP])).toEqual(["m1", "m2", "g1", "g2"]);
    expect(store.missingMessages(ME, BOB, ["m2", "g1"], [GROUP, GROUP]).map((m) => m.id)).toEqual(["m1", "g2"]);
  });

  it("lists received ids for read receipts without file-offer entries, and per sender in a group", () => {
    const { store } = setup({}, [GROUP]);
    store.addMessage(chat("m1", { senderPeerId: BOB, recipientPeerId: ME }));
    store.addMessage(chat("m2"));
    store.addMessage(store.createFileOfferEntry(BOB, "Bob", ME, "f", "x", 1));
    store.addMessage(chat("m4", { senderPeerId: BOB, recipientPeerId: ME }));
    expect(store.receivedMessageIds(BOB, ME)).toEqual(["m1", "m4"]);

    store.addMessage(chat("g1", { senderPeerId: BOB, recipientPeerId: GROUP }));
    store.addMessage(chat("g2", { recipientPeerId: GROUP }));
    store.addMessage(chat("g3", { senderPeerId: CAROL, recipientPeerId: GROUP }));
    store.addMessage(chat("g4", { senderPeerId: BOB, recipientPeerId: GROUP }));
    expect([...store.groupReceivedMessageIds(GROUP, ME)]).toEqual([
      [BOB, ["g1", "g4"]],
      [CAROL, ["g3"]],
    ]);
    expect(store.groupReceivedMessageIds("no-such-group", ME).size).toBe(0);
  });
});

describe("delivery status", () => {
  it.each([
    ["a received message", chat("x", { senderPeerId: BOB, recipientPeerId: ME }), [], undefined],
    ["a note to oneself not marked sent", chat("x", { recipientPeerId: ME }), [], undefined],
    ["a note to oneself marked sent", chat("x", { recipientPeerId: ME }), ["sent"], "sent"],
    ["an own message in no set", chat("x"), [], "queued"],
    ["an own message sent", chat("x"), ["sent"], "sent"],
    ["an own message delivered", chat("x"), ["delivered"], "delivered"],
    ["an own message read", chat("x"), ["sent", "read"], "read"],
    ["an own message failed, then read", chat("x"), ["failed", "read"], "failed"],
  ])("of %s", (_, message, steps, expected) => {
    const { store } = setup();
    store.addMessage(message);
    for (const step of steps) {
      if (step === "sent") store.markSent("x");
      if (step === "delivered") store.markDelivered(["x"]);
      if (step === "read") store.markRead(["x"]);
      if (step === "failed") store.markFailed("x");
    }
    expect(store.getDeliveryStatus(store.getMessage("x")!, ME)).toBe(expected);
  });

  it("stores each level and leaves ids already at a level alone", async () => {
    const { store, commands } = setup();
    store.addMessage(chat("m1"));
    store.addMessage(chat("m2"));
    store.markSent("m1");
    store.markSent("m1");
    await settle();
    expect(commands.dbMarkDelivered.mock.calls).toEqual([["m1", 1], ["m1", 1]]);
    store.markDelivered(["m1", "m2"]);
    const version = store.getMessagesVersion();
    store.markDelivered(["m2", "m1"]);
    expect(store.getMessagesVersion()).toBe(version);
    store.markRead(["m2"]);
    store.markRead(["m2"]);
    await settle();
    expect(commands.dbMarkDeliveredBatch.mock.calls).toEqual([[["m1", "m2"], 2], [["m2"], 3]]);
  });

  it("treats a read receipt for a message never sent from here as read but not sent", async () => {
    const { store, commands } = setup();
    store.addMessage(chat("m1"));
    store.markRead(["m1"]);
    await settle();
    expect(commands.dbMarkDeliveredBatch).toHaveBeenCalledWith(["m1"], 3);
    expect(store.getDeliveryStatus(store.getMessage("m1")!, ME)).toBe("read");
    expect(store.isSent("m1")).toBe(false);
    expect(store.unsentMessages(ME, BOB).map((m) => m.id)).toEqual(["m1"]);
  });

  it("passes receipts for ids it does not hold to the database without remembering them", () => {
    const { store, commands } = setup();
    store.markDelivered(["ghost"]);
    store.markDelivered(["ghost"]);
    store.markRead(["ghost"]);
    expect(commands.dbMarkDeliveredBatch.mock.calls).toEqual([[["ghost"], 2], [["ghost"], 2], [["ghost"], 3]]);
    store.addMessage(chat("ghost"));
    expect(store.getDeliveryStatus(store.getMessage("ghost")!, ME)).toBe("queued");
  });

  it("forgets the oldest sent ids beyond its bound, so such a message reads queued and goes out again", () => {
    const { store } = setup();
    store.addMessage(chat("old"));
    store.markSent("old");
    for (let i = 0; i < MAX_SENT_IDS - 1; i++) store.markSent(nthId(i));
    expect(store.isSent("old")).toBe(true);
    store.markSent(nthId(MAX_SENT_IDS));
    expect(store.isSent("old")).toBe(false);
    expect(store.getDeliveryStatus(store.getMessage("old")!, ME)).toBe("queued");
    expect(store.unsentMessages(ME, BOB).map((m) => m.id)).toEqual(["old"]);
  });

  it("leaves sent, failed, received and file-offer messages out of the unsent ones", () => {
    const { store } = setup();
    store.addMessage(chat("m1"));
    store.addMessage(chat("m2"));
    store.addMessage(chat("m3"));
    store.addMessage(chat("m4", { senderPeerId: BOB, recipientPeerId: ME }));
    store.addMessage(store.createFileOfferEntry(ME, "Me", BOB, "f", "x", 1));
    store.markSent("m1");
    store.markFailed("m2");
    expect(store.unsentMessages(ME, BOB).map((m) => m.id)).toEqual(["m3"]);
    store.clearFailed("m2");
    expect(store.unsentMessages(ME, BOB).map((m) => m.id)).toEqual(["m2", "m3"]);
  });
});

describe("storing a new message", () => {
  it("retries after 1,000 ms and 2,000 ms, then reads failed, also after a read receipt", async () => {
    const { store, commands, metrics } = setup({ dbAddMessage: async () => Promise.reject(new Error("insert failed: disk I/O error")) });
    store.addMessage(chat("m1"));
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(2);
    expect(store.getDeliveryStatus(store.getMessage("m1")!, ME)).toBe("queued");
    await vi.advanceTimersByTimeAsync(1);
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(3);
    expect(store.getDeliveryStatus(store.getMessage("m1")!, ME)).toBe("failed");
    expect(metrics).toEqual(["messages.received", "messages.persist_failed"]);
    expect(warn.mock.calls.map((c) => c[1])).toEqual([
      "persist failed (attempt 1/3), retrying:",
      "persist failed (attempt 2/3), retrying:",
    ]);
    expect(error).toHaveBeenCalledWith("[db]", "failed to persist message after 3 attempts:", expect.any(Error));

    store.markRead(["m1"]);
    expect(store.getDeliveryStatus(store.getMessage("m1")!, ME)).toBe("failed");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(3);
    expect(store.unsentMessages(ME, BOB)).toEqual([]);
  });

  it("stores a failed message again on request, with the same retries", async () => {
    let failing = true;
    const { store, commands } = setup({
      dbAddMessage: async () => {
        if (failing) throw new Error("insert failed: disk full");
        return null;
      },
    });
    store.addMessage(chat("m1"));
    await vi.advanceTimersByTimeAsync(3_000);
    expect(store.isFailed("m1")).toBe(true);
    failing = false;
    store.clearFailed("m1");
    await store.persistMessage(store.getMessage("m1")!);
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(4);
    expect(store.getDeliveryStatus(store.getMessage("m1")!, ME)).toBe("queued");
  });

  it("stops retrying once an attempt succeeds", async () => {
    let failures = 1;
    const { store, commands } = setup({
      dbAddMessage: async () => {
        if (failures-- > 0) throw new Error("database lock failed: busy");
        return null;
      },
    });
    store.addMessage(chat("m1"));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(commands.dbAddMessage).toHaveBeenCalledTimes(2);
    expect(store.getDeliveryStatus(store.getMessage("m1")!, ME)).toBe("queued");
  });
});

describe("eviction", () => {
  const rows = (n: number): MessageRecord[] => Array.from({ length: n }, (_, i) => row(nthId(i)));

  it("with 50,000 held, one more removes exactly the oldest, after the current turn", async () => {
    const { store, metrics } = setup({ dbGetAllMessages: async () => rows(MAX_MESSAGES) });
    await store.loadMessages();
    store.markSent(nthId(0));
    store.addMessage(chat("n-new"));
    expect(store.heldCount()).toBe(MAX_MESSAGES + 1);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.heldCount()).toBe(MAX_MESSAGES);
    expect(store.getMessage(nthId(0))).toBeUndefined();
    expect(store.getMessage(nthId(1))).toBeDefined();
    expect(store.isSent(nthId(0))).toBe(false);
    expect(store.getConversationIds(ME, BOB)[0]).toBe(nthId(1));
    expect(info).toHaveBeenCalledWith("[db]", "evicted 1 oldest messages from memory cache");

    // No longer known, so it is held again when it comes back.
    metrics.length = 0;
    expect(store.addMessage(row(nthId(0)))).toBe(true);
    expect(metrics).toEqual(["messages.received"]);
  });

  it("loading 60,000 removes 5,000 in the first pass and waits for the next message to go on", async () => {
    const { store } = setup({ dbGetAllMessages: async () => rows(60_000) });
    await store.loadMessages();
    await vi.advanceTimersByTimeAsync(1);
    expect(store.heldCount()).toBe(60_000 - EVICTION_BATCH);
    expect(store.getConversationIds(ME, BOB)[0]).toBe(nthId(EVICTION_BATCH));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(store.heldCount()).toBe(55_000);
    store.addMessage(chat("z-new"));
    await vi.advanceTimersByTimeAsync(1);
    expect(store.heldCount()).toBe(50_001);
    expect(store.getConversationIds(ME, BOB)[0]).toBe(nthId(10_000));
  });

  it("cuts every conversation at its own oldest messages and drops lists left empty", async () => {
    const records = [row(nthId(0), { recipientPeerId: CAROL }), ...rows(MAX_MESSAGES).map((r, i) => ({ ...r, id: nthId(i + 1) }))];
    const { store } = setup({ dbGetAllMessages: async () => records });
    await store.loadMessages();
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getConversation(ME, CAROL)).toEqual([]);
    expect(store.conversationPeers(ME)).toEqual([BOB]);
    expect(store.getConversationIds(ME, BOB)).toHaveLength(MAX_MESSAGES);
  });
});

describe("editing", () => {
  it("puts a new record in place, stores the edit, and re-indexes a plain text", () => {
    const { store, commands } = setup();
    store.addMessage(chat("m1", { body: "before" }));
    const held = store.getMessage("m1");
    const snapshot = store.getConversation(ME, BOB);
    commands.dbIndexMessage.mockClear();
    expect(store.editMessage("m1", "after")).toBe(true);
    const edited = store.getMessage("m1")!;
    expect(edited).not.toBe(held);
    expect(edited).toMatchObject({ body: "after", edited: true, editedAt: 1_700_000_500_000, encrypted: false });
    expect(held!.body).toBe("before");
    expect(store.getConversation(ME, BOB)).not.toBe(snapshot);
    expect(store.getConversation(ME, BOB)[0]).toBe(edited);
    expect(commands.dbEditMessage).toHaveBeenCalledWith("m1", "after", false, 1_700_000_500_000);
    expect(commands.dbIndexMessage).toHaveBeenCalledWith(expect.objectContaining({ messageId: "m1", plaintextBody: "after" }));
  });

  it("makes an earlier decryption unreachable after an encrypted edit", () => {
    const { store, commands } = setup();
    store.addMessage(chat("m1", { encrypted: true, body: "c0ffee" }));
    store.cachePlaintext(store.getMessage("m1")!, "secret one");
    expect(store.getCachedPlaintext(store.getMessage("m1")!)).toBe("secret one");
    commands.dbIndexMessage.mockClear();
    store.editMessage("m1", "beef", true);
    expect(store.getCachedPlaintext(store.getMessage("m1")!)).toBeUndefined();
    expect(commands.dbIndexMessage).not.toHaveBeenCalled();
  });

  it("refuses an id it does not hold", () => {
    const { store, commands } = setup();
    expect(store.editMessage("nope", "x")).toBe(false);
    expect(commands.dbEditMessage).not.toHaveBeenCalled();
  });

  it("logs a failed edit and keeps it in memory", async () => {
    const { store } = setup({ dbEditMessage: async () => Promise.reject(new Error("edit message failed: x")) });
    store.addMessage(chat("m1"));
    store.editMessage("m1", "after");
    await vi.advanceTimersByTimeAsync(0);
    expect(error).toHaveBeenCalledWith("[db]", "failed to persist message edit:", expect.any(Error));
    expect(store.getMessage("m1")!.body).toBe("after");
  });
});

describe("deleting", () => {
  it("removes a held message everywhere, remembers its id and tells the database", () => {
    const { store, commands, reactions } = setup();
    store.addMessage(chat("m1", { encrypted: true, body: "00" }));
    store.addMessage(chat("m2"));
    store.markSent("m1");
    store.cachePlaintext(store.getMessage("m1")!, "plain");
    reactions.addReaction("m1", "👍", BOB);
    expect(store.deleteMessage("m1")).toBe(true);
    expect(store.getMessage("m1")).toBeUndefined();
    expect(store.getConversationIds(ME, BOB)).toEqual(["m2"]);
    expect(store.isSent("m1")).toBe(false);
    expect(reactions.getReactions("m1")).toBeUndefined();
    expect(store.getCachedPlaintext(chat("m1"))).toBeUndefined();
    expect(commands.dbDeleteSingleMessage).toHaveBeenCalledWith("m1");
    expect(store.addMessage(chat("m1"))).toBe(false);
  });

  it("does nothing for an id it does not hold, not even remember it", () => {
    const { store, commands } = setup();
    expect(store.deleteMessage("m1")).toBe(false);
    expect(store.isDeletedId("m1")).toBe(false);
    expect(commands.dbDeleteSingleMessage).not.toHaveBeenCalled();
    expect(store.addMessage(chat("m1"))).toBe(true);
  });

  it("deletes a conversation in both directions only, and asks the database even when none is held", async () => {
    const { store, commands } = setup();
    store.addMessage(chat("m1"));
    store.addMessage(chat("m2", { senderPeerId: BOB, recipientPeerId: ME }));
    store.addMessage(chat("m3", { recipientPeerId: CAROL }));
    await store.deleteConversation(BOB, ME);
    expect(store.getConversation(ME, BOB)).toEqual([]);
    expect(store.getConversationIds(ME, CAROL)).toEqual(["m3"]);
    expect(store.conversationPeers(ME)).toEqual([CAROL]);
    expect(store.addMessage(chat("m2", { senderPeerId: BOB, recipientPeerId: ME }))).toBe(false);
    await store.deleteConversation(ME, "nobody");
    expect(commands.dbDeleteMessagesForPeer.mock.calls).toEqual([[BOB, ME], [ME, "nobody"]]);
  });

  it("clears everything but keeps every cleared id on the deleted list, stored rows not held included", async () => {
    const { store, commands, reactions } = setup({ dbGetDeletedMessageIds: async () => ["m1", "m2", "stored-only"] });
    store.addMessage(chat("m1"));
    store.addMessage(chat("m2"));
    reactions.addReaction("m1", "👍", BOB);
    store.deleteMessage("m2");
    store.setDisplayName(BOB, "Bob");
    await store.clearAllMessages();
    expect(store.heldCount()).toBe(0);
    expect(reactions.getReactions("m1")).toBeUndefined();
    expect(commands.dbClearMessages).toHaveBeenCalledTimes(1);
    expect(store.displayNameOrUnknown(BOB)).toBe("Bob");
    // What was deleted before and what was cleared now stay deleted: a peer
    // that still holds them must not bring them back with the next sync.
    expect(commands.dbClearDeletedMessages).not.toHaveBeenCalled();
    for (const id of ["m1", "m2", "stored-only"]) {
      expect(store.isDeletedId(id)).toBe(true);
      expect(store.addMessage(chat(id))).toBe(false);
    }
    expect(store.addMessage(chat("m9"))).toBe(true);
  });

  it("keeps the deleted-message list when clearing the messages failed", async () => {
    const { store, commands } = setup({ dbClearMessages: async () => Promise.reject(new Error("clear messages failed: x")) });
    await store.clearAllMessages();
    expect(commands.dbClearDeletedMessages).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith("[db]", "failed to clear messages from database:", expect.any(Error));
  });
});

describe("loading", () => {
  it("takes stored levels into the sets and skips deleted ids", async () => {
    const { store, commands } = setup({
      dbPruneDeletedIds: async () => 7,
      dbGetDeletedMessageIds: async () => ["m0"],
      dbGetAllMessages: async () => [
        row("m0"),
        row("m1", { deliveryStatus: 1 }),
        row("m2", { deliveryStatus: 2 }),
        row("m3", { deliveryStatus: 3 }),
        row("m4"),
      ],
    });
    await store.loadMessages();
    expect(commands.dbPruneDeletedIds).toHaveBeenCalledWith(50_000);
    const status = (id: string) => store.getDeliveryStatus(store.getMessage(id)!, ME);
    expect(store.getMessage("m0")).toBeUndefined();
    expect(["m1", "m2", "m3", "m4"].map(status)).toEqual(["sent", "delivered", "read", "queued"]);
    expect(store.isSent("m3")).toBe(true);
    // The reactions and the pruning go behind the newest pages, so their lines may come anywhere after.
    const lines = info.mock.calls.map((c) => String(c[1]));
    const behind = ["loaded 0 reactions", "pruned 7 stale deleted message IDs"];
    expect(lines.filter((line) => !behind.includes(line))).toEqual(["loaded 1 deleted message IDs", "loaded 5 messages from SQLite"]);
    expect(lines).toEqual(expect.arrayContaining(behind));
  });

  it("still loads the deleted ids when pruning fails", async () => {
    const { store } = setup({
      dbPruneDeletedIds: async () => Promise.reject(new Error("prune old deleted IDs failed: x")),
      dbGetDeletedMessageIds: async () => ["m0"],
    });
    await store.loadMessages();
    expect(store.addMessage(chat("m0"))).toBe(false);
  });

  it("loads reactions and starts the sweep even when loading messages fails", async () => {
    const { store, reactionCommands } = setup({ dbGetAllMessages: async () => Promise.reject(new Error("query failed: x")) });
    await store.loadMessages();
    expect(warn).toHaveBeenCalledWith("[db]", "failed to load messages from SQLite:", expect.any(Error));
    expect(reactionCommands.dbGetAllReactions).toHaveBeenCalledTimes(1);
    store.addMessage(chat("m1", { expiresAt: Date.now() - 1 }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.getMessage("m1")).toBeUndefined();
  });

  it("asks only for ids above the newest held one and inserts them in order", async () => {
    const { store, commands } = setup({
      dbGetMessagesSince: async () => [row("m5", { deliveryStatus: 2 }), row("m3"), row("m4")],
    });
    store.addMessage(chat("m2"));
    store.addMessage(chat("m3"));
    await store.loadNewMessages();
    expect(commands.dbGetMessagesSince).toHaveBeenCalledWith("m3");
    expect(store.getConversationIds(ME, BOB)).toEqual(["m2", "m3", "m4", "m5"]);
    expect(store.getDeliveryStatus(store.getMessage("m5")!, ME)).toBe("delivered");
    expect(info).toHaveBeenCalledWith("[db]", "incrementally loaded 3 new messages from SQLite");
  });

  it("asks from the empty text when nothing is held", async () => {
    const { store, commands } = setup();
    await store.loadNewMessages();
    expect(commands.dbGetMessagesSince).toHaveBeenCalledWith("");
    expect(info).not.toHaveBeenCalled();
  });
});

describe("rows a change set touched", () => {
  it("shows an older row, an edit of a held one and a removal at once, without a reload", async () => {
    const { store, commands } = setup();
    commands.dbGetAllMessages.mockResolvedValue([row("m2", { body: "edited elsewhere", edited: true, editedAt: 5 }), row("m4")]);
    await store.loadMessages();
    store.addMessage(chat("m3"));
    await vi.advanceTimersByTimeAsync(0);
    const before = store.getMessagesVersion();
    // m1 is older than the newest held, m2 changed, m3's row went away, m9 is not this store's.
    commands.dbGetAllMessages.mockResolvedValue([row("m1"), row("m2", { body: "edited again", edited: true, editedAt: 9 }), row("m4")]);
    await store.takeSyncedRecords(new Set(["m1", "m2", "m3"]));
    expect(store.getConversationIds(ME, BOB)).toEqual(["m1", "m2", "m4"]);
    expect(store.getMessage("m2")?.body).toBe("edited again");
    expect(store.isDeletedId("m3")).toBe(true);
    expect(store.getMessagesVersion()).toBeGreaterThan(before);
  });

  it("refuses from then on an id whose row a change set removed, even one memory did not hold", async () => {
    const { store, commands } = setup();
    commands.dbGetAllMessages.mockResolvedValue([]);
    await store.takeSyncedRecords(new Set(["m7"]));
    expect(store.isDeletedId("m7")).toBe(true);
    expect(store.addMessage(chat("m7"))).toBe(false);
    expect(store.getMessage("m7")).toBeUndefined();
  });

  it("names as beyond the incremental load the held ids and those older than the newest held", () => {
    const { store } = setup();
    store.addMessage(chat("m2"));
    store.addMessage(chat("m4"));
    store.deleteMessage("m2");
    // m1 older and not held, m4 held, m2 deleted here, m5 and m6 newer.
    expect(store.idsBeyondIncrementalLoad(["m1", "m2", "m4", "m5", "m6"])).toEqual(new Set(["m1", "m4"]));
  });

  it("reads only the rows it was told of, each in its conversation, when every one can be placed", async () => {
    const { store, commands } = setup();
    commands.dbGetAllMessages.mockResolvedValue([row("m2"), row("m4")]);
    await store.loadMessages();
    commands.dbGetAllMessages.mockClear();
    // m1 arrived older than the newest held (placed by the change set), m2 was edited, m4's row went away.
    commands.dbGetAllMessages.mockResolvedValue([row("m1", { senderPeerId: BOB, recipientPeerId: ME }), row("m2", { body: "edited", edited: true })]);
    await store.takeSyncedRecords(new Set(["m1", "m2", "m4"]), new Map([["m1", [BOB, ME] as const]]));
    expect(store.getConversationIds(ME, BOB)).toEqual(["m1", "m2"]);
    expect(store.getMessage("m2")?.body).toBe("edited");
    expect(store.isDeletedId("m4")).toBe(true);
    // Three one-row reads, never the whole table.
    expect(commands.dbGetMessagesBefore.mock.calls.filter((c) => c[3] === 1)).toHaveLength(3);
    expect(commands.dbGetAllMessages).not.toHaveBeenCalled();
  });

  it("files under a group that arrived later the messages already held for it", () => {
    const groups: string[] = [];
    const { store } = setup({}, groups);
    const G = "01GROUPGROUPGROUPGROUPGRP0";
    store.addMessage(chat("m1", { senderPeerId: BOB, recipientPeerId: G }));
    store.addMessage(chat("m2", { senderPeerId: ME, recipientPeerId: G }));
    expect(store.getGroupConversation(G)).toEqual([]);
    groups.push(G);
    const before = store.getMessagesVersion();
    store.fileUnderGroups([G]);
    expect(store.getGroupConversation(G).map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(store.getMessagesVersion()).toBeGreaterThan(before);
    // Filing again adds nothing twice.
    store.fileUnderGroups([G]);
    expect(store.getGroupConversation(G).map((m) => m.id)).toEqual(["m1", "m2"]);
  });

  it("keeps a message whose own insert is still on its way", async () => {
    let finish: () => void = () => {};
    const { store, commands } = setup({ dbAddMessage: () => new Promise((resolve) => (finish = () => resolve(null))) });
    store.addMessage(chat("m1"));
    commands.dbGetAllMessages.mockResolvedValue([]);
    await store.takeSyncedRecords(new Set(["m1"]));
    expect(store.getMessage("m1")).toBeDefined();
    finish();
  });
});

describe("expiry", () => {
  it.each([
    ["in the past", -1, false],
    ["now", 0, false],
    ["later", 60_000, true],
  ])("a message expiring %s is swept within 10,000 ms: held afterwards %s", async (_, offset, kept) => {
    const { store, commands } = setup();
    await store.loadMessages();
    store.addMessage(chat("m1", { expiresAt: Date.now() + offset }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.getMessage("m1") !== undefined).toBe(kept);
    expect(commands.dbDeleteSingleMessage.mock.calls.length).toBe(kept ? 0 : 1);
  });

  it("never sweeps messages without an expiry and counts what it removed", () => {
    const { store } = setup();
    store.addMessage(chat("m1"));
    store.addMessage(row("m2"));
    store.addMessage(chat("m3", { expiresAt: 1 }));
    expect(store.sweepExpiredMessages()).toBe(1);
    expect(store.getConversationIds(ME, BOB)).toEqual(["m1", "m2"]);
  });

  it("records and removes per-peer durations", () => {
    const { store } = setup();
    store.setDisappearingTimer(BOB, 60_000);
    expect(store.getDisappearingTimer(BOB)).toBe(60_000);
    store.setDisappearingTimer(BOB, 0);
    expect(store.getDisappearingTimer(BOB)).toBeUndefined();
  });
});

describe("decryption and search", () => {
  it("decrypts copies where it can and leaves the held records unchanged", async () => {
    const { store, commands } = setup({
      decryptFromPeer: async (_key, _peer, cipher) => {
        if (cipher === "bad") throw new Error("decrypt failed: tag mismatch");
        return `plain:${cipher}`;
      },
    });
    store.addMessage(chat("m1", { body: "visible" }));
    store.addMessage(chat("m2", { encrypted: true, body: "c2" }));
    store.addMessage(chat("m3", { encrypted: true, body: "bad", senderPeerId: BOB, recipientPeerId: ME }));
    store.addMessage(chat("m4", { encrypted: true, body: "c4", senderPeerId: BOB, recipientPeerId: ME }));
    store.cachePlaintext(store.getMessage("m4")!, "from cache");
    commands.dbIndexMessage.mockClear();

    const first = await store.decryptConversation(ME, BOB, (peer) => (peer === BOB ? "ab".repeat(32) : undefined));
    expect(first.map((m) => m.body)).toEqual(["visible", "plain:c2", "bad", "from cache"]);
    expect(commands.decryptFromPeer.mock.calls).toEqual([
      ["ab".repeat(32), BOB, "c2"],
      ["ab".repeat(32), BOB, "bad"],
    ]);
    expect(warn).toHaveBeenCalledWith("[crypto]", "failed to decrypt message", expect.any(Error));
    expect(commands.dbIndexMessage).toHaveBeenCalledWith(expect.objectContaining({ messageId: "m2", plaintextBody: "plain:c2" }));
    expect(store.getMessage("m2")!.body).toBe("c2");

    const second = await store.decryptConversation(ME, BOB, () => "pending-key-exchange");
    expect(second.map((m) => m.body)).toEqual(["visible", "plain:c2", "bad", "from cache"]);
    expect(commands.decryptFromPeer).toHaveBeenCalledTimes(2);
  });

  it("keeps at most 5,000 decryptions, dropping the oldest", () => {
    const { store } = setup();
    for (let i = 0; i <= MAX_PLAINTEXT_CACHE; i++) store.cachePlaintext(chat(nthId(i)), `t${i}`);
    expect(store.getCachedPlaintext(chat(nthId(0)))).toBeUndefined();
    expect(store.getCachedPlaintext(chat(nthId(1)))).toBe("t1");
  });

  it("answers a blank query with nothing, without asking the back end, and passes failures on", async () => {
    const { store, commands } = setup({ dbSearchMessages: async () => Promise.reject(new Error("search query failed: syntax")) });
    await expect(store.searchMessages(" \t\n")).resolves.toEqual([]);
    expect(commands.dbSearchMessages).not.toHaveBeenCalled();
    await expect(store.searchMessages(" hi", 5)).rejects.toThrow("search query failed: syntax");
    expect(commands.dbSearchMessages).toHaveBeenCalledWith(" hi", 5);
  });
});

describe("display names", () => {
  it("falls back from the learnt name to the newest sender name to the end of the peer id", () => {
    const { store, commands } = setup();
    expect(store.displayNameOrUnknown(BOB)).toBe(`Unknown (${BOB.slice(-6)})`);
    store.addMessage(chat("m1", { senderPeerId: BOB, recipientPeerId: ME, senderName: "Bobby" }));
    store.addMessage(chat("m2", { senderPeerId: BOB, recipientPeerId: ME, senderName: "" }));
    expect(store.displayNameOrUnknown(BOB)).toBe("Bobby");
    store.setDisplayName(BOB, "");
    expect(commands.dbUpdateKnownKeyDisplayName).not.toHaveBeenCalled();
    store.setDisplayName(BOB, "Bob");
    expect(store.findDisplayName(BOB)).toBe("Bob");
    expect(commands.dbUpdateKnownKeyDisplayName).toHaveBeenCalledWith(BOB, "Bob");
  });

  it("the sender name follows the held messages as they come and go", async () => {
    const { store } = setup();
    const name = () => store.displayNameOrUnknown(BOB);
    const fromBob = (id: string, senderName: string) => chat(id, { senderPeerId: BOB, recipientPeerId: ME, senderName });
    store.addMessage(fromBob("m2", "Bob two"));
    expect(name()).toBe("Bob two");
    store.addMessage(fromBob("m3", "Bob three"));
    expect(name()).toBe("Bob three");
    // An older message held later, and a newer one without a name, leave the newest named one.
    store.addMessage(fromBob("m1", "Bob one"));
    store.addMessage(fromBob("m4", ""));
    expect(name()).toBe("Bob three");
    store.deleteMessage("m3");
    expect(name()).toBe("Bob two");
    store.deleteMessage("m2");
    expect(name()).toBe("Bob one");
    await store.deleteConversation(ME, BOB);
    expect(name()).toBe(`Unknown (${BOB.slice(-6)})`);
    store.addMessage(fromBob("m5", "Bob five"));
    expect(name()).toBe("Bob five");
  });

  it("takes only non-empty names from known keys and writes nothing back", () => {
    const { store, commands } = setup();
    store.loadDisplayNames([
      { peerId: BOB, x25519Public: "", firstSeen: 1, lastSeen: 1, displayName: "Bob" },
      { peerId: CAROL, x25519Public: "", firstSeen: 1, lastSeen: 1, displayName: "" },
    ]);
    expect(store.findDisplayName(BOB)).toBe("Bob");
    expect(store.findDisplayName(CAROL)).toBeUndefined();
    expect(commands.dbUpdateKnownKeyDisplayName).not.toHaveBeenCalled();
  });
});

describe("level writes follow the insert", () => {
  // A bridge whose insert answers only when the test says so, while every
  // other command answers at once: the order the database sees is the order
  // of the calls recorded here.
  function slowInsert(failures = 0) {
    const seen: string[] = [];
    const releases: (() => void)[] = [];
    let failed = 0;
    const fixture = setup({
      dbAddMessage: (message) =>
        new Promise((resolve, reject) => {
          seen.push(`insert ${message.id}`);
          releases.push(() => {
            if (failed < failures) {
              failed += 1;
              seen.push(`insert ${message.id} failed`);
              reject(new Error("database is locked"));
            } else {
              seen.push(`stored ${message.id}`);
              resolve(null);
            }
          });
        }),
      dbMarkDelivered: async (id, level) => {
        seen.push(`level ${level} ${id}`);
        return null;
      },
      dbMarkDeliveredBatch: async (ids, level) => {
        seen.push(`level ${level} ${ids.join(",")}`);
        return null;
      },
    });
    const release = async () => {
      releases.shift()!();
      await settle();
    };
    return { ...fixture, seen, release };
  }

  it("holds sent, delivered and read back until the row exists, then writes them in order", async () => {
    const { store, seen, release } = slowInsert();
    store.addMessage(chat("m1"));
    store.markSent("m1");
    store.markDelivered(["m1"]);
    store.markRead(["m1"]);
    await settle();
    expect(seen).toEqual(["insert m1"]);
    // Memory does not wait: the user sees the level at once.
    expect(store.getDeliveryStatus(store.getMessage("m1")!, ME)).toBe("read");
    await release();
    expect(seen).toEqual(["insert m1", "stored m1", "level 1 m1", "level 2 m1", "level 3 m1"]);
  });

  it("waits through the insert's retries, and lets messages already stored go at once", async () => {
    const { store, seen, release } = slowInsert(1);
    store.addMessage(chat("m1"));
    await release();
    store.markSent("m1");
    await settle();
    expect(seen).toEqual(["insert m1", "insert m1 failed"]);
    await vi.advanceTimersByTimeAsync(1_000);
    await release();
    expect(seen.slice(2)).toEqual(["insert m1", "stored m1", "level 1 m1"]);

    // A receipt naming a stored message and one still on its way waits for the latter only.
    store.addMessage(chat("m2"));
    store.markDelivered(["m1", "m2"]);
    store.markSent("m1");
    await settle();
    expect(seen.slice(5)).toEqual(["insert m2", "level 1 m1"]);
    await release();
    expect(seen.slice(7)).toEqual(["stored m2", "level 2 m1,m2"]);
  });

  it("still writes the level after the insert gave up", async () => {
    const { store, seen, release } = slowInsert(3);
    store.addMessage(chat("m1"));
    store.markSent("m1");
    await release();
    await vi.advanceTimersByTimeAsync(1_000);
    await release();
    await vi.advanceTimersByTimeAsync(2_000);
    await release();
    expect(store.isFailed("m1")).toBe(true);
    expect(seen.at(-1)).toBe("level 1 m1");
  });
});

describe("decrypting and indexing once", () => {
  const KEY = "ab".repeat(32);
  const received = (id: string, body = `cipher-${id}`) =>
    chat(id, { senderPeerId: BOB, recipientPeerId: ME, encrypted: true, body });

  function decrypting() {
    const answers: ((text: string) => void)[] = [];
    const fixture = setup({
      decryptFromPeer: (_key, _peer, cipher) => new Promise<string>((resolve) => answers.push(() => resolve(`plain:${cipher}`))),
    });
    // A conversation pass asks for one body after the other.
    const answerAll = async () => {
      await settle();
      while (answers.length > 0) {
        answers.shift()!("");
        await settle();
      }
    };
    return { ...fixture, answerAll };
  }

  it("shares one decryption between the receive path and a view, and indexes the text once", async () => {
    const { store, commands, answerAll } = decrypting();
    store.addMessage(received("m1"));
    const m1 = store.getMessage("m1")!;
    const onReceipt = store.openDirectBody(m1, KEY, BOB);
    const inView = store.decryptConversation(ME, BOB, () => KEY);
    const raw = store.decryptFromPeer(KEY, BOB, m1.body);
    await answerAll();
    await expect(onReceipt).resolves.toBe("plain:cipher-m1");
    expect((await inView).map((m) => m.body)).toEqual(["plain:cipher-m1"]);
    await expect(raw).resolves.toBe("plain:cipher-m1");
    expect(commands.decryptFromPeer).toHaveBeenCalledTimes(1);
    expect(commands.dbIndexMessage.mock.calls).toEqual([
      [{ messageId: "m1", plaintextBody: "plain:cipher-m1", senderName: "Me", timestamp: 1_700_000_000_000 }],
    ]);

    // Opening it again reads the cache; a text cached again is not indexed again.
    await store.decryptConversation(ME, BOB, () => KEY);
    store.cachePlaintext(m1, "plain:cipher-m1");
    expect(commands.decryptFromPeer).toHaveBeenCalledTimes(1);
    expect(commands.dbIndexMessage).toHaveBeenCalledTimes(1);
  });

  it("indexes a stored row's text only when it arrived by sync, and an encrypted edit once more", async () => {
    const stored = row("m1", { senderPeerId: BOB, recipientPeerId: ME, encrypted: true, body: "c1" });
    const synced = row("m2", { senderPeerId: BOB, recipientPeerId: ME, encrypted: true, body: "c2" });
    const { store, commands, answerAll } = decrypting();
    commands.dbGetAllMessages.mockResolvedValue([stored]);
    commands.dbGetMessagesSince.mockResolvedValue([synced]);
    await store.loadMessages();
    await store.loadNewMessages();
    const pass = store.decryptConversation(ME, BOB, () => KEY);
    await answerAll();
    expect((await pass).map((m) => m.body)).toEqual(["plain:c1", "plain:c2"]);
    // The row loaded at start-up entered the index when it was stored.
    expect(commands.dbIndexMessage.mock.calls.map(([entry]) => entry.messageId)).toEqual(["m2"]);

    store.editMessage("m2", "c2-edited", true);
    const again = store.decryptConversation(ME, BOB, () => KEY);
    await answerAll();
    await again;
    expect(commands.dbIndexMessage.mock.calls.map(([entry]) => [entry.messageId, entry.plaintextBody])).toEqual([
      ["m2", "plain:c2"],
      ["m2", "plain:c2-edited"],
    ]);
  });

  it("keeps a failed decryption out of the cache and lets the next attempt call again", async () => {
    let calls = 0;
    const { store, commands } = setup({
      decryptFromPeer: async () => {
        calls += 1;
        if (calls === 1) throw new Error("decrypt failed: tag mismatch");
        return "late";
      },
    });
    store.addMessage(received("m1"));
    const m1 = store.getMessage("m1")!;
    await expect(store.openDirectBody(m1, KEY, BOB)).rejects.toThrow("tag mismatch");
    expect(store.getCachedPlaintext(m1)).toBeUndefined();
    await expect(store.openDirectBody(m1, KEY, BOB)).resolves.toBe("late");
    expect(commands.dbIndexMessage).toHaveBeenCalledTimes(1);
  });
});

describe("display names written once per change", () => {
  it("writes a name the first time and after a change, never for a repeat or a loaded name", async () => {
    let fail = true;
    const { store, commands } = setup({
      dbUpdateKnownKeyDisplayName: async () => {
        if (fail) throw new Error("database is locked");
        return null;
      },
    });
    store.loadDisplayNames([{ peerId: CAROL, x25519Public: "", firstSeen: 1, lastSeen: 1, displayName: "Carol" }]);
    store.setDisplayName(CAROL, "Carol");
    store.setDisplayName(BOB, "Bob");
    store.setDisplayName(BOB, "Bob");
    await settle();
    expect(commands.dbUpdateKnownKeyDisplayName.mock.calls).toEqual([[BOB, "Bob"]]);
    // The failed write is tried again with the next repeat, then not any more.
    fail = false;
    store.setDisplayName(BOB, "Bob");
    store.setDisplayName(BOB, "Bob");
    store.setDisplayName(BOB, "Robert");
    await settle();
    expect(commands.dbUpdateKnownKeyDisplayName.mock.calls).toEqual([
      [BOB, "Bob"],
      [BOB, "Bob"],
      [BOB, "Robert"],
    ]);
    expect(store.findDisplayName(BOB)).toBe("Robert");
  });
});
