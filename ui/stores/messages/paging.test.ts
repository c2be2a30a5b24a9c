import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MessageRecord } from "../../base/records";
import { FILL_PAGE, MAX_MESSAGES, MAX_SENT_IDS, OLDER_PAGE, OLDER_PAGES_HOLD_MS, START_PAGE, createMessageStore, type MessageCommands } from "./messageStore";
import { mergeById } from "./orderedIds";
import { createReactionStore } from "./reactionStore";
import { BOB, CAROL, ME, chat, fakeMessageCommands, fakeReactionCommands, nthId, row, rowsBefore } from "./testSupport";

const GROUP = "01HGROUPID0000000000000000";

function setup(table: MessageRecord[], overrides: Partial<MessageCommands> = {}, groups: string[] = []) {
  const commands = fakeMessageCommands({ dbGetAllMessages: async () => table, ...overrides });
  const store = createMessageStore({
    commands,
    reactions: createReactionStore(fakeReactionCommands()),
    isGroup: (id) => groups.includes(id),
    deferIdle: (task) => queueMicrotask(task),
  });
  return { store, commands };
}

/** Received rows from `from` to ME, ids nthId(first) .. nthId(first + n - 1). */
function received(first: number, n: number, fields: Partial<MessageRecord> = {}): MessageRecord[] {
  return Array.from({ length: n }, (_, i) => row(nthId(first + i), { senderPeerId: BOB, recipientPeerId: ME, ...fields }));
}

/** Start-up with its older pages in. */
async function loadWhole(store: ReturnType<typeof createMessageStore>): Promise<void> {
  await store.loadMessages();
  await store.whenWhole();
}

function ascendingAndUnique(ids: readonly string[]): boolean {
  return ids.every((id, i) => i === 0 || ids[i - 1] < id);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("merging a page into an ordered list", () => {
  const ids = (xs: string[]) => xs.map((id) => ({ id }));
  it.each([
    ["into an empty list", [], ["b", "d"], ["b", "d"]],
    ["after the newest", ["a", "b"], ["c", "d"], ["a", "b", "c", "d"]],
    ["before the oldest", ["c", "d"], ["a", "b"], ["a", "b", "c", "d"]],
    ["between and around", ["b", "d", "f"], ["a", "c", "e", "g"], ["a", "b", "c", "d", "e", "f", "g"]],
    ["nothing", ["a"], [], ["a"]],
    ["all older than a longer list", ["e", "f", "g", "h", "i"], ["a", "c"], ["a", "c", "e", "f", "g", "h", "i"]],
    ["one among many", ["a", "b", "d", "e", "f"], ["c"], ["a", "b", "c", "d", "e", "f"]],
    ["more items than the list holds", ["c"], ["a", "b", "d", "e"], ["a", "b", "c", "d", "e"]],
  ])("%s", (_, list, items, expected) => {
    const held = ids(list);
    mergeById(held, ids(items));
    expect(held.map((x) => x.id)).toEqual(expected);
  });
});

describe("loading in pages", () => {
  it("shows the newest page of each conversation and the user's queued messages before the older pages arrive", async () => {
    const queuedOld = row(nthId(5), { senderPeerId: ME, recipientPeerId: BOB, deliveryStatus: 0 });
    const sentOld = row(nthId(6), { senderPeerId: ME, recipientPeerId: BOB, deliveryStatus: 2 });
    const bob = [...received(0, 5), queuedOld, sentOld, ...received(7, 293)];
    const carol = [row("n1", { senderPeerId: CAROL, recipientPeerId: ME })];
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const table = [...bob, ...carol];
    const { store, commands } = setup(table, {
      dbGetMessagesBefore: async (a, b, before, limit) => {
        await gate;
        return table
          .filter((m) => [m.senderPeerId, m.recipientPeerId].sort().join() === [a, b].sort().join() && m.id < before)
          .slice(-limit);
      },
    });
    let versionsSeen = 0;
    store.subscribeMessages(() => versionsSeen++);
    // Start-up is not held back by the older pages.
    await store.loadMessages();
    let whole = false;
    const filling = store.whenWhole().then(() => (whole = true));
    await vi.advanceTimersByTimeAsync(0);

    expect(whole).toBe(false);
    expect(versionsSeen).toBeGreaterThan(0);
    // The newest pages need no own id; the queued ones are asked for with it.
    expect(commands.dbGetRecentMessages.mock.calls).toEqual([
      [START_PAGE, ""],
      [0, ME],
    ]);
    expect(commands.dbGetAllMessages).not.toHaveBeenCalled();
    const shown = store.getConversationIds(ME, BOB);
    expect(shown).toEqual([nthId(5), ...bob.slice(-START_PAGE).map((m) => m.id)]);
    expect(store.getDeliveryStatus(store.getMessage(nthId(5))!, ME)).toBe("queued");
    expect(store.unsentMessages(ME, BOB).map((m) => m.id)).toEqual([nthId(5)]);
    expect(store.getConversationIds(ME, CAROL)).toEqual(["n1"]);
    expect(store.conversationPeers(ME).sort()).toEqual([BOB, CAROL].sort());
    // Only the pair that holds more than a page is read further back, from its page's start.
    expect(commands.dbGetMessagesBefore.mock.calls).toEqual([[ME, BOB, nthId(300 - START_PAGE), FILL_PAGE]]);

    release();
    await filling;
    expect(whole).toBe(true);
    expect(store.getConversationIds(ME, BOB)).toEqual(bob.map((m) => m.id));
    expect(store.getDeliveryStatus(store.getMessage(nthId(6))!, ME)).toBe("delivered");
    expect(store.receivedMessageIds(BOB, ME)).toHaveLength(298);
    expect(store.hasOlderMessages(ME, BOB)).toBe(false);
    expect(store.hasOlderMessages(ME, CAROL)).toBe(false);
  });

  it("asks for the user's queued messages only once the newest pages are in", async () => {
    const queuedOld = row(nthId(1), { senderPeerId: ME, recipientPeerId: BOB, deliveryStatus: 0 });
    const commands = fakeMessageCommands();
    let answerNewest: (rows: MessageRecord[]) => void = () => {};
    commands.dbGetRecentMessages.mockImplementation((perConversation: number) =>
      perConversation > 0 ? new Promise<MessageRecord[]>((resolve) => (answerNewest = resolve)) : Promise.resolve([queuedOld]),
    );
    const store = createMessageStore({ commands, reactions: createReactionStore(fakeReactionCommands()), deferIdle: (task) => queueMicrotask(task) });
    const loading = store.loadMessages({ ownPeerId: Promise.resolve(ME) });
    await vi.advanceTimersByTimeAsync(0);
    expect(commands.dbGetRecentMessages.mock.calls).toEqual([[START_PAGE, ""]]);
    answerNewest([row(nthId(2), { senderPeerId: BOB, recipientPeerId: ME })]);
    await loading;
    expect(commands.dbGetRecentMessages.mock.calls).toEqual([
      [START_PAGE, ""],
      [0, ME],
    ]);
    expect(store.getConversationIds(ME, BOB)).toEqual([nthId(1), nthId(2)]);
  });

  it("reads at once beside the other stores, but files nothing before they are in, and prunes and reads the reactions behind the newest pages", async () => {
    const inGroup = [row(nthId(1), { senderPeerId: BOB, recipientPeerId: GROUP }), row(nthId(2), { senderPeerId: BOB, recipientPeerId: ME })];
    const groups: string[] = [];
    const order: string[] = [];
    const commands = fakeMessageCommands({
      dbGetAllMessages: async () => inGroup,
      dbGetDeletedMessageIds: async () => (order.push("deleted ids"), [nthId(2)]),
      dbPruneDeletedIds: async () => (order.push("prune"), 0),
    });
    commands.dbGetRecentMessages.mockImplementation(async () => (order.push("newest pages"), inGroup));
    const reactionCommands = fakeReactionCommands();
    reactionCommands.dbGetAllReactions.mockImplementation(async () => (order.push("reactions"), []));
    const store = createMessageStore({
      commands,
      reactions: createReactionStore(reactionCommands),
      isGroup: (id) => groups.includes(id),
      deferIdle: (task) => queueMicrotask(task),
    });
    let groupsIn: () => void = () => {};
    const after = new Promise<void>((resolve) => (groupsIn = resolve));
    let ownPeerId: (id: string) => void = () => {};
    let heldWhenShown = -1;
    const loading = store.loadMessages({
      ownPeerId: new Promise<string>((resolve) => (ownPeerId = resolve)),
      after,
      onShown: () => (heldWhenShown = store.heldCount()),
    });
    ownPeerId(CAROL);
    await vi.advanceTimersByTimeAsync(0);

    // Everything was asked for; nothing is held while the groups are not.
    expect(commands.dbGetRecentMessages.mock.calls).toEqual([
      [START_PAGE, ""],
      [0, CAROL],
    ]);
    // The newest pages are the first thing asked of the back end, which takes reads in turn;
    // the pruning (a write, which holds every read back) waits until they are answered.
    expect(commands.dbGetRecentMessages.mock.invocationCallOrder[0]).toBeLessThan(commands.dbGetDeletedMessageIds.mock.invocationCallOrder[0]);
    expect(order.indexOf("newest pages")).toBeLessThan(order.indexOf("prune"));
    expect(commands.getIdentityInfo).not.toHaveBeenCalled();
    expect(order.indexOf("newest pages")).toBeLessThan(order.indexOf("reactions"));
    expect(store.heldCount()).toBe(0);

    groups.push(GROUP);
    groupsIn();
    await loading;
    // The first screen is told once the newest pages are held.
    expect(heldWhenShown).toBe(1);
    expect(store.getGroupConversation(GROUP).map((m) => m.id)).toEqual([nthId(1)]);
    // The deleted ids, read beside the page, still keep a deleted row out.
    expect(store.getMessage(nthId(2))).toBeUndefined();
  });

  it("reads older pages until the conversation is whole, each request ending before the last one's oldest row", async () => {
    // Two full pages past the first read, then an empty one that says the start was reached.
    const table = received(0, START_PAGE + 2 * FILL_PAGE);
    const { store, commands } = setup(table);
    await loadWhole(store);
    const befores = commands.dbGetMessagesBefore.mock.calls.map((call) => call[2]);
    expect(befores).toEqual([
      nthId(table.length - START_PAGE),
      nthId(table.length - START_PAGE - FILL_PAGE),
      nthId(table.length - START_PAGE - 2 * FILL_PAGE),
    ]);
    const ids = store.getConversationIds(BOB, ME);
    expect(ids).toHaveLength(table.length);
    expect(ascendingAndUnique(ids)).toBe(true);
  });

  it("once the older pages are in, what peers compare against holds them too", async () => {
    const direct = received(0, START_PAGE * 3);
    const inGroup = Array.from({ length: START_PAGE * 2 }, (_, i) =>
      row(`g${String(i).padStart(8, "0")}`, { senderPeerId: i % 2 === 0 ? BOB : ME, recipientPeerId: GROUP }),
    );
    const { store } = setup([...direct, ...inGroup], {}, [GROUP]);
    await loadWhole(store);
    const oldest = direct[0].id;
    expect(store.knownMessageIds(ME, BOB, [GROUP])).toHaveLength(direct.length + inGroup.length);
    expect(store.missingMessages(ME, BOB, [], [GROUP]).map((m) => m.id)).toContain(oldest);
    expect(store.missingMessages(ME, BOB, direct.slice(1).map((m) => m.id)).map((m) => m.id)).toEqual([oldest]);
    expect(store.receivedMessageIds(BOB, ME)[0]).toBe(oldest);
    expect(store.groupReceivedMessageIds(GROUP, ME).get(BOB)).toHaveLength(START_PAGE);
  });

  it("asks for each older page in an idle moment and takes its answer in another, one page at a time, until every row is in", async () => {
    const idle: (() => void)[] = [];
    const table = received(0, START_PAGE + 2 * FILL_PAGE + 7);
    const commands = fakeMessageCommands({ dbGetAllMessages: async () => table });
    const store = createMessageStore({ commands, reactions: createReactionStore(fakeReactionCommands()), deferIdle: (task) => idle.push(task) });
    let changes = 0;
    store.subscribeMessages(() => changes++);
    await store.loadMessages();
    await vi.advanceTimersByTimeAsync(0);
    expect(commands.dbGetMessagesBefore).not.toHaveBeenCalled();
    const held = [START_PAGE, START_PAGE + FILL_PAGE, START_PAGE + 2 * FILL_PAGE, table.length];
    for (let page = 1; page <= 3; page++) {
      // The ask: one idle moment, and nothing else waits for one meanwhile.
      expect(idle).toHaveLength(1);
      idle.shift()!();
      await vi.advanceTimersByTimeAsync(0);
      expect(commands.dbGetMessagesBefore).toHaveBeenCalledTimes(page);
      // The answer is in, but it is taken only in an idle moment of its own.
      const seen = changes;
      expect(store.heldCount()).toBe(held[page - 1]);
      expect(changes).toBe(seen);
      expect(idle).toHaveLength(1);
      idle.shift()!();
      await vi.advanceTimersByTimeAsync(0);
      expect(store.heldCount()).toBe(held[page]);
      expect(changes).toBe(seen + 1);
      expect(commands.dbGetMessagesBefore).toHaveBeenCalledTimes(page);
    }
    await store.whenWhole();
    expect(idle).toHaveLength(0);
    expect(store.getConversationIds(ME, BOB)).toEqual(table.map((m) => m.id));
  });

  it("a hold keeps the older pages back: none is asked for, one on its way is taken after the release, and a forgotten hold lapses", async () => {
    const idle: (() => void)[] = [];
    const table = received(0, START_PAGE + 3 * FILL_PAGE);
    let answer: () => void = () => {};
    const gate = new Promise<void>((resolve) => (answer = resolve));
    let asked = 0;
    const commands = fakeMessageCommands({
      dbGetAllMessages: async () => table,
      dbGetMessagesBefore: async (a, b, before, limit) => {
        if (asked++ === 0) await gate;
        return rowsBefore(table, a, b, before, limit);
      },
    });
    const store = createMessageStore({ commands, reactions: createReactionStore(fakeReactionCommands()), deferIdle: (task) => idle.push(task) });
    let changes = 0;
    store.subscribeMessages(() => changes++);
    // Answers and releases land first, then the idle moments asked for by then run.
    const runIdle = async () => {
      await vi.advanceTimersByTimeAsync(0);
      idle.splice(0).forEach((task) => task());
      await vi.advanceTimersByTimeAsync(0);
    };
    await store.loadMessages();
    await vi.advanceTimersByTimeAsync(0);
    await runIdle();
    expect(commands.dbGetMessagesBefore).toHaveBeenCalledTimes(1);

    // A view opens a conversation while the first page is on its way.
    const release = store.holdOlderPages();
    answer();
    await runIdle();
    const seen = changes;
    await runIdle();
    expect(store.heldCount()).toBe(START_PAGE);
    expect(changes).toBe(seen);
    release();
    await runIdle();
    expect(store.heldCount()).toBe(START_PAGE + FILL_PAGE);

    // Held again before the next page is asked for: idle moments ask for none.
    const forgotten = store.holdOlderPages();
    await runIdle();
    await runIdle();
    expect(commands.dbGetMessagesBefore).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(OLDER_PAGES_HOLD_MS);
    await runIdle();
    expect(commands.dbGetMessagesBefore).toHaveBeenCalledTimes(2);
    forgotten();
    for (let i = 0; i < 5; i++) await runIdle();
    await store.whenWhole();
    expect(store.getConversationIds(ME, BOB)).toEqual(table.map((m) => m.id));
  });

  it("with more own sent rows than the sent ids hold, the oldest read as queued once the history is in, as a load in id order left it", async () => {
    const over = 40;
    const own = Array.from({ length: MAX_SENT_IDS + over }, (_, i) => row(nthId(i), { senderPeerId: ME, recipientPeerId: BOB, deliveryStatus: 2 }));
    const { store } = setup([...own, ...received(MAX_SENT_IDS + over, START_PAGE)]);
    await loadWhole(store);
    expect(store.unsentMessages(ME, BOB).map((m) => m.id)).toEqual(own.slice(0, over).map((m) => m.id));
    expect(store.isSent(own[own.length - 1].id)).toBe(true);
  });

  it("skips rows on the deleted list in every page", async () => {
    const table = received(0, START_PAGE + 10);
    const { store } = setup(table, { dbGetDeletedMessageIds: async () => [nthId(3), nthId(START_PAGE + 5)] });
    await loadWhole(store);
    const ids = store.getConversationIds(ME, BOB);
    expect(ids).toHaveLength(table.length - 2);
    expect(ids).not.toContain(nthId(3));
    expect(ids).not.toContain(nthId(START_PAGE + 5));
  });

  it("stops at the memory bound, keeps the newest, and pages further back only when asked", async () => {
    const table = received(0, MAX_MESSAGES + 10_000);
    const { store, commands } = setup(table);
    await loadWhole(store);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.heldCount()).toBe(MAX_MESSAGES);
    const ids = store.getConversationIds(ME, BOB);
    expect(ids[0]).toBe(nthId(10_000));
    expect(ids[ids.length - 1]).toBe(nthId(MAX_MESSAGES + 9_999));
    expect(store.hasOlderMessages(BOB, ME)).toBe(true);

    const calls = commands.dbGetMessagesBefore.mock.calls.length;
    expect(await store.loadOlderMessages(BOB, ME)).toBe(OLDER_PAGE);
    expect(commands.dbGetMessagesBefore.mock.calls[calls]).toEqual([ME, BOB, nthId(10_000), OLDER_PAGE]);
    expect(store.getConversationIds(ME, BOB)[0]).toBe(nthId(10_000 - OLDER_PAGE));
    // The user asked for them: nothing evicts them until a new message comes.
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getMessage(nthId(10_000 - OLDER_PAGE))).toBeDefined();
  });

  it("an evicted head is paged back in from the new oldest held row", async () => {
    const table = received(0, MAX_MESSAGES);
    const { store } = setup(table);
    await loadWhole(store);
    expect(store.hasOlderMessages(ME, BOB)).toBe(false);
    store.addMessage(chat("z-new"));
    await vi.advanceTimersByTimeAsync(1);
    expect(store.getMessage(nthId(0))).toBeUndefined();
    expect(store.hasOlderMessages(ME, BOB)).toBe(true);
    const { cursor } = store.receivedMessageIdsSince(BOB, ME);
    expect(await store.loadOlderMessages(ME, BOB)).toBe(1);
    expect(store.getConversationIds(ME, BOB)[0]).toBe(nthId(0));
    // A page in at the head is no append: a reader past the cursor looks at everything again.
    expect(store.receivedMessageIdsSince(BOB, ME, cursor).ids[0]).toBe(nthId(0));
    expect(store.hasOlderMessages(ME, BOB)).toBe(false);
    expect(await store.loadOlderMessages(ME, BOB)).toBe(0);
  });

  it("a group pages back under each sender's pair", async () => {
    // BOB and CAROL take turns in a group beyond the memory bound.
    const table = Array.from({ length: MAX_MESSAGES + 2_000 }, (_, i) =>
      row(nthId(i), { senderPeerId: i % 2 === 0 ? BOB : CAROL, recipientPeerId: GROUP }),
    );
    const { store } = setup(table, {}, [GROUP]);
    await loadWhole(store);
    await vi.advanceTimersByTimeAsync(1);
    const before = store.getGroupConversation(GROUP).map((m) => m.id);
    expect(store.hasOlderGroupMessages(GROUP)).toBe(true);
    expect(store.hasOlderGroupMessages("another-group")).toBe(false);
    const taken = await store.loadOlderGroupMessages(GROUP);
    expect(taken).toBeGreaterThan(0);
    const after = store.getGroupConversation(GROUP).map((m) => m.id);
    expect(after.length).toBe(before.length + taken);
    expect(ascendingAndUnique(after)).toBe(true);
    expect(after[0] < before[0]).toBe(true);
  });

  it("a page answered after its conversation was deleted takes nothing", async () => {
    const table = received(0, MAX_MESSAGES + 500);
    let answer: (rows: MessageRecord[]) => void = () => {};
    const { store, commands } = setup(table);
    await loadWhole(store);
    commands.dbGetMessagesBefore.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const older = store.loadOlderMessages(ME, BOB);
    await store.deleteConversation(ME, BOB);
    answer(received(0, OLDER_PAGE));
    expect(await older).toBe(0);
    expect(store.getConversation(ME, BOB)).toEqual([]);
    expect(store.hasOlderMessages(ME, BOB)).toBe(false);
  });

  it("a failed start-up read is logged and the store still works", async () => {
    const { store } = setup([], { dbGetRecentMessages: async () => Promise.reject(new Error("prepare failed: x")) });
    await store.loadMessages();
    expect(console.warn).toHaveBeenCalledWith("[db]", "failed to load messages from SQLite:", expect.any(Error));
    expect(store.addMessage(chat("m1"))).toBe(true);
  });

  it("a failed page at start-up ends the background read; the views can still page back, and new messages meanwhile are held once", async () => {
    const table = received(0, START_PAGE + 300);
    const { store, commands } = setup(table);
    commands.dbGetMessagesBefore.mockRejectedValueOnce(new Error("row read failed: x"));
    await store.loadMessages();
    store.addMessage(chat("z-new", { senderPeerId: BOB, recipientPeerId: ME }));
    await store.whenWhole();
    expect(console.warn).toHaveBeenCalledWith("[db]", "failed to load older messages from SQLite:", expect.any(Error));
    expect(store.getConversationIds(ME, BOB)).toHaveLength(START_PAGE + 1);
    expect(store.hasOlderMessages(ME, BOB)).toBe(true);
    expect(await store.loadOlderMessages(ME, BOB)).toBe(OLDER_PAGE);
    const ids = store.getConversationIds(ME, BOB);
    expect(ids).toHaveLength(START_PAGE + 1 + OLDER_PAGE);
    expect(ascendingAndUnique(ids)).toBe(true);
  });

  it("a failed older page is logged and leaves the conversation as it was", async () => {
    const table = received(0, MAX_MESSAGES + 500);
    const { store, commands } = setup(table);
    await loadWhole(store);
    commands.dbGetMessagesBefore.mockRejectedValueOnce(new Error("row read failed: x"));
    const held = store.heldCount();
    expect(await store.loadOlderMessages(ME, BOB)).toBe(0);
    expect(store.heldCount()).toBe(held);
    expect(store.hasOlderMessages(ME, BOB)).toBe(true);
    expect(await store.loadOlderMessages(ME, BOB)).toBe(OLDER_PAGE);
  });
});
