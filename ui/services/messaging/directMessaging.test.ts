import { SyncOutbox } from "../../stores/sync/outbox";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SendContext, HandlerContext } from "../../stores/session/contexts";
import { clearPeerHandlersForTests, dispatchPeerMessage, registerPeerHandlers } from "../protocol/dispatcher";
import { clearRateLimitsForTests } from "../protocol/rateLimiter";
import { wire } from "../../stores/session/wire";
import { clearReplaysForTests } from "../protocol/replayGuard";
import { captureLogs, metricsSnapshot } from "../protocol/testSupport";
import type { LogCapture } from "../protocol/testSupport";
import { MessageTooLongError } from "../protocol/validators";
import { MAX_ENCRYPTED_BODY_LENGTH } from "./bodies";
import { createDirectMessaging, QUIET_ARRIVAL_MS } from "./directMessaging";
import type {
  MessageStoreAccess,
  MessagingHandlerContext,
  MessagingSendContext,
  NotificationAccess,
  ReactionAccess,
  UnreadAccess,
} from "./directMessaging";
import type { MessageStoreApi, ReactionStoreApi, UnreadStoreApi } from "../../stores/messages";
import type { NotificationServiceApi, NotificationSoundApi } from "../notifications";
import {
  BOB,
  BOB_KEY,
  CAROL,
  FakeConnections,
  FakeMessageStore,
  GROUP,
  ME,
  chatFrom,
  handlerContext,
  identity,
  sendContext,
} from "./testSupport";

// The page's own contexts and stores must fit what the messaging operations
// read (checked by the type checker; nothing runs).
const fits = {
  send: (ctx: SendContext): MessagingSendContext => ctx,
  handler: (ctx: HandlerContext): MessagingHandlerContext => ctx,
  store: (store: MessageStoreApi): MessageStoreAccess => store,
  reactions: (store: ReactionStoreApi): ReactionAccess => store,
  unread: (store: UnreadStoreApi): UnreadAccess => store,
  notifications: (service: NotificationServiceApi, sound: NotificationSoundApi): NotificationAccess => ({
    notifyMessage: service.notifyMessage,
    playNotificationSound: sound.playNotificationSound,
  }),
};
void fits;

const ME_KEY = "0a".repeat(32);
const CIPHER = "c1".repeat(40);

function setup() {
  const store = new FakeMessageStore();
  const reactionTable = new Set<string>();
  const reactions = {
    hasReaction: (m: string, e: string, p: string) => reactionTable.has(`${m}|${e}|${p}`),
    addReaction: vi.fn((m: string, e: string, p: string) => {
      const k = `${m}|${e}|${p}`;
      if (reactionTable.has(k)) return false;
      reactionTable.add(k);
      return true;
    }),
    removeReaction: vi.fn((m: string, e: string, p: string) => reactionTable.delete(`${m}|${e}|${p}`)),
  };
  const groupKeys = new Map<string, string>();
  const groupMembers = new Map<string, string[]>([[GROUP, [ME, BOB]]]);
  const groups = {
    hasGroup: (id: string) => groupMembers.has(id),
    getGroupKey: (id: string) => groupKeys.get(id),
    getGroup: (id: string) => {
      const members = groupMembers.get(id);
      return members ? { members } : undefined;
    },
  };
  const unread = { incrementUnread: vi.fn() };
  const notifications = { notifyMessage: vi.fn(async () => {}), playNotificationSound: vi.fn() };
  const crypto = {
    encryptForPeer: vi.fn(async (_key: string, _peer: string, _plain: string) => CIPHER),
    decryptFromPeer: vi.fn(async (_key: string, _peer: string, _cipher: string) => "secret text"),
    decryptGroupMessage: vi.fn(async (_key: string, _cipher: string) => "group text"),
  };
  const schedulePush = vi.fn();
  const conns = new FakeConnections();
  const outbox = new SyncOutbox(null);
  // Rows of the database that are not held in memory (older pages).
  const stored = new Map<string, { recipientPeerId: string }>([["01X", { recipientPeerId: ME }]]);
  const storedMessage = vi.fn(async (id: string) => stored.get(id) ?? null);
  const onTaken = vi.fn();
  const onGap = vi.fn();
  const messaging = createDirectMessaging({ store, reactions, unread, groups, notifications, crypto, schedulePush, outbox, storedMessage, onTaken, onGap });
  return { store, reactions, reactionTable, groups, groupKeys, groupMembers, unread, notifications, crypto, schedulePush, conns, messaging, outbox, stored, onTaken, onGap };
}

let logs: LogCapture;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_000);
  clearRateLimitsForTests();
  clearReplaysForTests();
  logs = captureLogs();
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("sending a chat message", () => {
  it.each([
    ["no key", undefined, false],
    ["an empty key (a row made before any key exchange)", "", false],
    ["the rotation placeholder", "pending-key-exchange", false],
    ["a pinned key", BOB_KEY, true],
  ])("with %s for the peer the body goes out in the matching form", async (_label, key, encrypted) => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const keys: Record<string, string> = key === undefined ? {} : { [BOB]: key };
    await t.messaging.sendChatMessage(sendContext(t.conns, keys), BOB, "hi");

    const [held] = t.store.messages.values();
    expect(held).toMatchObject({ senderPeerId: ME, senderName: "Me", recipientPeerId: BOB, messageType: "text", encrypted });
    expect(held.body).toBe(encrypted ? CIPHER : "hi");
    if (encrypted) expect(t.crypto.encryptForPeer).toHaveBeenCalledWith(BOB_KEY, BOB, "hi");
    else expect(t.crypto.encryptForPeer).not.toHaveBeenCalled();
    expect(conn.messages()).toEqual([{ type: "chat", message: held, v: 1 }]);
    expect(t.store.level(held.id)).toBe("sent");
  });

  it("takes a body of 5,000 characters and refuses 5,001 with nothing stored", async () => {
    const t = setup();
    t.conns.open(BOB);
    const ctx = sendContext(t.conns);
    await t.messaging.sendChatMessage(ctx, BOB, "x".repeat(5000));
    expect(t.store.messages.size).toBe(1);

    const refused = t.messaging.sendChatMessage(ctx, BOB, "x".repeat(5001));
    await expect(refused).rejects.toBeInstanceOf(MessageTooLongError);
    await expect(refused).rejects.toThrow("Message body is too long (5001 characters, max 5000)");
    expect(t.store.messages.size).toBe(1);
  });

  it("stores and sends nothing when the encryption fails, and does not fail outward", async () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    t.crypto.encryptForPeer.mockRejectedValueOnce(new Error("encrypt failed: boom"));
    await t.messaging.sendChatMessage(sendContext(t.conns, { [BOB]: BOB_KEY }), BOB, "hi");
    expect(t.store.messages.size).toBe(0);
    expect(conn.sent).toEqual([]);
    expect(logs.find("error", "encryption failed — message not sent:")).toHaveLength(1);
  });

  it("does nothing before the identity is known", async () => {
    const t = setup();
    t.conns.open(BOB);
    await t.messaging.sendChatMessage(sendContext(t.conns, {}, null), BOB, "hi");
    expect(t.store.messages.size).toBe(0);
  });

  it("counts every composed message, sent at once or not", async () => {
    const t = setup();
    const counts = metricsSnapshot("messages.sent");
    t.conns.open(BOB);
    await t.messaging.sendChatMessage(sendContext(t.conns), BOB, "one");
    await t.messaging.sendChatMessage(sendContext(t.conns), CAROL, "two");
    expect(counts.delta("messages.sent")).toBe(2);
  });

  it("carries the reply-to id", async () => {
    const t = setup();
    t.conns.open(BOB);
    await t.messaging.sendChatMessage(sendContext(t.conns), BOB, "hi", "01PARENT");
    const [held] = t.store.messages.values();
    expect(held.replyTo).toBe("01PARENT");
  });

  // A peer's timer governs the messages that peer sends, never the user's own.
  it.each([
    ["1 ms", 1],
    ["a minute", 60_000],
    ["a fractional duration", 1500.7],
    ["a duration past what the database holds", 1e300],
  ])("gives the user's message no expiry after the peer set a timer of %s", async (_label, duration) => {
    const t = setup();
    const conn = t.conns.open(BOB);
    t.messaging.handleSetDisappearingTimer(BOB, { type: "set-disappearing-timer", duration });
    expect(t.store.getDisappearingTimer(BOB)).toBe(duration);
    await t.messaging.sendChatMessage(sendContext(t.conns), BOB, "hi");
    const [held] = t.store.messages.values();
    expect(held).not.toHaveProperty("expiresAt");
    expect((conn.messages()[0].message as Record<string, unknown>)).not.toHaveProperty("expiresAt");
  });
});

describe("delivery levels of an own message", () => {
  type Case = [string, "queued" | "sent", (t: ReturnType<typeof setup>) => void, string];
  it.each<Case>([
    ["an open channel that takes the text", "sent", (t) => t.conns.open(BOB), BOB],
    ["an open channel whose send fails", "queued", (t) => { t.conns.open(BOB).failSends = true; }, BOB],
    ["a channel that is not open", "queued", (t) => { t.conns.open(BOB).isOpen = false; }, BOB],
    ["no connection", "queued", () => {}, BOB],
    ["a note to oneself with no other device online", "sent", () => {}, ME],
    ["a note to oneself whose other device refuses the text", "queued", (t) => { t.conns.open(ME).failSends = true; }, ME],
  ])("after sending with %s it reads %s", async (_label, level, arrange, to) => {
    const t = setup();
    arrange(t);
    await t.messaging.sendChatMessage(sendContext(t.conns, { [ME]: ME_KEY }), to, "hi");
    const [held] = t.store.messages.values();
    expect(t.store.level(held.id)).toBe(level);
  });

  it("logs the missing channel with the first eight characters of the peer id", async () => {
    const t = setup();
    await t.messaging.sendChatMessage(sendContext(t.conns), BOB, "hi");
    expect(logs.find("warn", `cannot send message to ${BOB.slice(0, 8)}... — no open connection`)).toHaveLength(1);
  });

  async function ownMessageTo(t: ReturnType<typeof setup>, to: string): Promise<string> {
    t.conns.open(to);
    await t.messaging.sendChatMessage(sendContext(t.conns), to, "hi");
    return [...t.store.messages.values()].at(-1)!.id;
  }

  it.each([
    ["its recipient", "delivered", "read", BOB],
    ["the user's own other device", "delivered", "read", ME],
    ["a peer it was not sent to", "sent", "sent", CAROL],
  ])("receipts from %s move it to %s, then %s", async (_label, afterDelivered, afterRead, from) => {
    const t = setup();
    const id = await ownMessageTo(t, BOB);
    const ctx = handlerContext(t.conns);
    t.messaging.handleMessageDelivered(ctx, from, { type: "message-delivered", messageIds: [id] });
    expect(t.store.level(id)).toBe(afterDelivered);
    t.messaging.handleMessageRead(ctx, from, { type: "message-read", messageIds: [id] });
    expect(t.store.level(id)).toBe(afterRead);
    // What the peer took no longer waits for it (a group post in the group outbox).
    expect(t.onTaken.mock.calls).toEqual(afterDelivered === "sent" ? [] : [[from, [id]], [from, [id]]]);
  });

  it.each([
    ["a member", BOB, "read"],
    ["a peer outside the group", CAROL, "sent"],
  ])("takes receipts for the user's group messages from %s: %s, never for peers' messages", (_label, from, level) => {
    const t = setup();
    const mine = t.store.createMessage(ME, "Me", GROUP, "to the group");
    t.store.addMessage(mine);
    t.store.markSent(mine.id);
    t.store.addMessage(chatFrom(BOB, { id: "01RECEIVED", recipientPeerId: ME }));
    const ctx = handlerContext(t.conns);
    t.messaging.handleMessageRead(ctx, from, { type: "message-read", messageIds: [mine.id, "01RECEIVED", "01NOTHELD"] });
    expect(t.store.level(mine.id)).toBe(level);
    expect(t.store.readIds.has("01RECEIVED")).toBe(false);
    expect(t.store.readIds.has("01NOTHELD")).toBe(false);
  });

  it.each([
    ["a list of 1,001 ids", { messageIds: Array.from({ length: 1001 }, () => "x") }],
    ["a list holding a number", { messageIds: ["x", 1] }],
    ["no list", { messageIds: "x" }],
  ])("drops a receipt with %s", async (_label, fields) => {
    const t = setup();
    const id = await ownMessageTo(t, BOB);
    const withId = { ...fields, messageIds: Array.isArray(fields.messageIds) ? [id, ...fields.messageIds] : fields.messageIds };
    t.messaging.handleMessageDelivered(handlerContext(t.conns), BOB, { type: "message-delivered", ...withId });
    expect(t.store.level(id)).toBe("sent");
  });

  it("drops the 61st delivery receipt of one peer within a second and counts it", async () => {
    const t = setup();
    const id = await ownMessageTo(t, BOB);
    const counts = metricsSnapshot("webrtc.rate_limited");
    const ctx = handlerContext(t.conns);
    for (let i = 0; i < 60; i++) t.messaging.handleMessageDelivered(ctx, BOB, { messageIds: [] });
    t.messaging.handleMessageDelivered(ctx, BOB, { messageIds: [id] });
    expect(t.store.level(id)).toBe("sent");
    expect(counts.delta("webrtc.rate_limited")).toBe(1);
    vi.advanceTimersByTime(1000);
    t.messaging.handleMessageDelivered(ctx, BOB, { messageIds: [id] });
    expect(t.store.level(id)).toBe("delivered");
  });
});

describe("the offline queue", () => {
  async function queueTwo(t: ReturnType<typeof setup>) {
    const ctx = sendContext(t.conns);
    await t.messaging.sendChatMessage(ctx, BOB, "first");
    await t.messaging.sendChatMessage(ctx, BOB, "second");
    return [...t.store.messages.keys()];
  }

  it("holds messages while the peer is away and sends them in order when the channel opens", async () => {
    const t = setup();
    const ids = await queueTwo(t);
    expect(ids.map((id) => t.store.level(id))).toEqual(["queued", "queued"]);

    const conn = t.conns.open(BOB);
    t.messaging.flushQueuedMessages(sendContext(t.conns), BOB);
    expect(conn.messages().map((m) => (m.message as { id: string }).id)).toEqual(ids);
    expect(conn.messages()[0]).toEqual({ type: "chat", message: t.store.messages.get(ids[0]), v: 1 });
    expect(ids.map((id) => t.store.level(id))).toEqual(["sent", "sent"]);
    expect(logs.find("info", `flushed 2 queued messages to ${BOB.slice(0, 8)}...`)).toHaveLength(1);

    // A second opening finds nothing left to send.
    t.messaging.flushQueuedMessages(sendContext(t.conns), BOB);
    expect(conn.sent).toHaveLength(2);
  });

  it("stops at the first send error and keeps the rest queued", async () => {
    const t = setup();
    const ids = await queueTwo(t);
    const conn = t.conns.open(BOB);
    let calls = 0;
    conn.send = (text: string) => {
      calls += 1;
      if (calls > 1) return false;
      conn.sent.push(text);
      return true;
    };
    t.messaging.flushQueuedMessages(sendContext(t.conns), BOB);
    expect(ids.map((id) => t.store.level(id))).toEqual(["sent", "queued"]);
    expect(logs.find("warn", "failed to flush queued message")).toHaveLength(1);
    expect(logs.find("info", "flushed 1 queued messages")).toHaveLength(1);
  });

  it.each([
    ["the channel is still closed", (t: ReturnType<typeof setup>) => { t.conns.open(BOB).isOpen = false; }, identity()],
    ["the identity is not known", (t: ReturnType<typeof setup>) => { t.conns.open(BOB); }, null],
  ])("sends nothing while %s", async (_label, arrange, who) => {
    const t = setup();
    const ids = await queueTwo(t);
    arrange(t);
    t.messaging.flushQueuedMessages(sendContext(t.conns, {}, who), BOB);
    expect(ids.map((id) => t.store.level(id))).toEqual(["queued", "queued"]);
  });

  it("leaves failed messages to the user's retry", async () => {
    const t = setup();
    const ids = await queueTwo(t);
    t.store.failedIds.add(ids[0]);
    const conn = t.conns.open(BOB);
    t.messaging.flushQueuedMessages(sendContext(t.conns), BOB);
    expect(conn.messages().map((m) => (m.message as { id: string }).id)).toEqual([ids[1]]);
  });

  it("a retry of a failed message without a channel makes it read queued, stores it again, and the next opening sends it", async () => {
    const t = setup();
    const [id] = await queueTwo(t);
    t.store.failedIds.add(id);
    t.messaging.retryMessage(sendContext(t.conns), BOB, id);
    expect(t.store.level(id)).toBe("queued");
    expect(t.store.persistMessage).toHaveBeenCalledWith(t.store.messages.get(id));

    const conn = t.conns.open(BOB);
    t.messaging.retryMessage(sendContext(t.conns), BOB, id);
    expect(conn.messages()).toEqual([{ type: "chat", message: t.store.messages.get(id), v: 1 }]);
    expect(t.store.level(id)).toBe("sent");
    expect(t.store.persistMessage).toHaveBeenCalledTimes(1);
  });

  it("a retry whose send fails logs it and leaves the message queued", async () => {
    const t = setup();
    const [id] = await queueTwo(t);
    t.conns.open(BOB).failSends = true;
    t.messaging.retryMessage(sendContext(t.conns), BOB, id);
    expect(t.store.level(id)).toBe("queued");
    expect(logs.find("warn", "failed to send encrypted DM")).toHaveLength(1);
  });
});

describe("receiving a chat message", () => {
  const text = (n: number) => "x".repeat(n);

  it.each([
    ["a sender that is not the channel's peer", chatFrom(CAROL)],
    ["an empty id", chatFrom(BOB, { id: "" })],
    ["no recipient", chatFrom(BOB, { recipientPeerId: "" })],
    ["a plain body of 5,001 characters", chatFrom(BOB, { body: text(5001) })],
    ["an encrypted body past 30,056 characters", chatFrom(BOB, { body: text(MAX_ENCRYPTED_BODY_LENGTH + 1), encrypted: true })],
    ["a body that is not text", { ...chatFrom(BOB), body: 5 }],
    ["a timestamp that is not a number", { ...chatFrom(BOB), timestamp: "now" }],
    ["no message at all", undefined],
  ])("rejects and counts %s, holding and answering nothing", (_label, message) => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const counts = metricsSnapshot("webrtc.rejected");
    t.messaging.handleChat(handlerContext(t.conns), BOB, { type: "chat", message });
    expect(t.store.messages.size).toBe(0);
    expect(conn.sent).toEqual([]);
    expect(counts.delta("webrtc.rejected")).toBe(1);
    expect(logs.find("warn", "rejected invalid chat message from")[0].args[1]).toBe(BOB.slice(0, 8));
  });

  it.each([
    ["a plain body of 5,000 characters", chatFrom(BOB, { body: text(5000) })],
    ["an encrypted body of 30,056 characters", chatFrom(BOB, { body: text(MAX_ENCRYPTED_BODY_LENGTH), encrypted: true })],
  ])("holds %s and answers message-delivered", (_label, message) => {
    const t = setup();
    const conn = t.conns.open(BOB);
    t.messaging.handleChat(handlerContext(t.conns), BOB, { type: "chat", message });
    expect(t.store.messages.get(message.id)).toEqual(message);
    expect(conn.sent).toEqual([`{"type":"message-delivered","messageIds":["${message.id}"],"v":1}`]);
  });

  it.each([
    ["shown at its end", BOB, true],
    ["not shown at its end", null, false],
    ["another conversation shown at its end", CAROL, false],
  ])("a chat arriving in the conversation %s is answered read with its delivery only then", (_label, reading, read) => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const isReading = (id: string) => id === reading;
    const { store, reactions, groups, notifications, crypto } = t;
    const messaging = createDirectMessaging({ store, reactions, groups, notifications, crypto, unread: { incrementUnread: t.unread.incrementUnread, isReading } });
    const message = chatFrom(BOB);
    messaging.handleChat(handlerContext(t.conns), BOB, { type: "chat", message });
    const answers = [{ type: "message-delivered", messageIds: [message.id], v: 1 }];
    if (read) answers.push({ type: "message-read", messageIds: [message.id], v: 1 });
    expect(conn.messages()).toEqual(answers);
    // The view's own report when the row shows names nothing new.
    messaging.sendReadReceipts(sendContext(t.conns), BOB);
    expect(conn.messages()).toEqual(read ? answers : [...answers, { type: "message-read", messageIds: [message.id], v: 1 }]);
  });

  it("answers read at arrival only the chats that come alone, not those of a burst", () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const { store, reactions, groups, notifications, crypto } = t;
    const messaging = createDirectMessaging({ store, reactions, groups, notifications, crypto, unread: { incrementUnread: t.unread.incrementUnread, isReading: () => true } });
    const reads = () => conn.messages().filter((m) => m.type === "message-read").length;
    const receive = (id: string) => messaging.handleChat(handlerContext(t.conns), BOB, { type: "chat", message: chatFrom(BOB, { id }) });
    receive("01A");
    vi.advanceTimersByTime(QUIET_ARRIVAL_MS - 1);
    receive("01B");
    expect(reads()).toBe(1);
    vi.advanceTimersByTime(QUIET_ARRIVAL_MS);
    receive("01C");
    expect(reads()).toBe(2);
  });

  it("the encrypted bound is that of a 5,000-character text of three-byte characters", () => {
    expect(MAX_ENCRYPTED_BODY_LENGTH).toBe(2 * (12 + new TextEncoder().encode("€".repeat(5000)).length + 16));
    expect(MAX_ENCRYPTED_BODY_LENGTH).toBe(30_056);
  });

  it("counts unread under the group for a group message and under the sender for a direct one", () => {
    const t = setup();
    const ctx = handlerContext(t.conns);
    t.messaging.handleChat(ctx, BOB, { message: chatFrom(BOB, { id: "01A", recipientPeerId: GROUP }) });
    t.messaging.handleChat(ctx, BOB, { message: chatFrom(BOB, { id: "01B" }) });
    expect(t.unread.incrementUnread.mock.calls).toEqual([[GROUP], [BOB]]);
  });

  it("answers a duplicate with nothing and raises no notification, but still learns the sender's name", () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const ctx = handlerContext(t.conns);
    t.messaging.handleChat(ctx, BOB, { message: chatFrom(BOB) });
    t.messaging.handleChat(ctx, BOB, { message: chatFrom(BOB, { senderName: "Robert" }) });
    expect(conn.sent).toHaveLength(1);
    expect(t.notifications.notifyMessage).toHaveBeenCalledTimes(1);
    expect(t.notifications.playNotificationSound).toHaveBeenCalledTimes(1);
    expect(t.unread.incrementUnread).toHaveBeenCalledTimes(1);
    expect(t.schedulePush).toHaveBeenCalledTimes(1);
    expect(t.store.names.get(BOB)).toBe("Robert");
  });

  it("notifies a plain message with its text and asks the own other device to sync", () => {
    const t = setup();
    const ctx = handlerContext(t.conns);
    t.messaging.handleChat(ctx, BOB, { message: chatFrom(BOB) });
    expect(t.notifications.notifyMessage).toHaveBeenCalledWith("Bob", "hello");
    expect(t.schedulePush).toHaveBeenCalledWith({ connMgr: ctx.connMgr, crSyncMap: ctx.crSyncMap, localSiteId: "SITE", localPeerId: ME });
  });

  type NoteCase = [string, Record<string, string>, Partial<Parameters<typeof chatFrom>[1]>, (t: ReturnType<typeof setup>) => void, string];
  it.each<NoteCase>([
    ["decrypted with the sender's key", { [BOB]: BOB_KEY }, {}, () => {}, "secret text"],
    ["whose decryption fails", { [BOB]: BOB_KEY }, {}, (t) => t.crypto.decryptFromPeer.mockRejectedValueOnce(new Error("decrypt failed")), "New encrypted message"],
    ["from a sender without a key", {}, {}, () => {}, "New encrypted message"],
    ["from a sender whose key is only the placeholder", { [BOB]: "pending-key-exchange" }, {}, () => {}, "New encrypted message"],
    ["to a group whose key is held", {}, { recipientPeerId: GROUP }, (t) => t.groupKeys.set(GROUP, "99".repeat(32)), "group text"],
  ])("notifies an encrypted message %s", async (_label, keys, fields, arrange, shown) => {
    const t = setup();
    arrange(t);
    t.messaging.handleChat(handlerContext(t.conns, keys), BOB, { message: chatFrom(BOB, { body: CIPHER, encrypted: true, ...fields }) });
    await vi.waitFor(() => expect(t.notifications.notifyMessage).toHaveBeenCalledWith("Bob", shown));
    if (keys[BOB] === "pending-key-exchange" || !keys[BOB]) expect(t.crypto.decryptFromPeer).not.toHaveBeenCalled();
    // The sound does not wait for the decryption.
    expect(t.notifications.playNotificationSound).toHaveBeenCalledTimes(1);
  });
});

describe("group posts are taken only between members", () => {
  const UNKNOWN_GROUP = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";
  type ChatCase = [string, (t: ReturnType<typeof setup>) => void, Partial<Parameters<typeof chatFrom>[1]>, string, boolean];
  it.each<ChatCase>([
    ["from a member, plain, in a group without key", () => {}, {}, BOB, true],
    ["from a member, encrypted, in a keyed group", (t) => t.groupKeys.set(GROUP, "99".repeat(32)), { body: CIPHER, encrypted: true }, BOB, true],
    ["from a sender who is not a member", () => {}, { senderPeerId: CAROL }, CAROL, false],
    ["while the user is no longer a member", (t) => t.groupMembers.set(GROUP, [BOB, CAROL]), {}, BOB, false],
    ["unencrypted in a group that has a key", (t) => t.groupKeys.set(GROUP, "99".repeat(32)), {}, BOB, false],
    ["to a group id the user does not hold", () => {}, { recipientPeerId: UNKNOWN_GROUP }, BOB, false],
  ])("a chat %s", (_label, arrange, fields, sender, taken) => {
    const t = setup();
    arrange(t);
    const conn = t.conns.open(sender);
    const counts = metricsSnapshot("webrtc.rejected");
    t.messaging.handleChat(handlerContext(t.conns), sender, { message: chatFrom(sender, { recipientPeerId: GROUP, ...fields }) });
    expect(t.store.messages.size).toBe(taken ? 1 : 0);
    expect(counts.delta("webrtc.rejected")).toBe(taken ? 0 : 1);
    expect(conn.sent).toHaveLength(taken ? 1 : 0);
    expect(t.unread.incrementUnread).toHaveBeenCalledTimes(taken ? 1 : 0);
  });

  type ActCase = [string, (t: ReturnType<typeof setup>) => void, string];
  const acts: ActCase[] = [
    ["by a sender who is not a member", () => {}, CAROL],
    ["by a sender removed since", (t) => t.groupMembers.set(GROUP, [ME, CAROL]), BOB],
    ["while the user is no longer a member", (t) => t.groupMembers.set(GROUP, [BOB, CAROL]), BOB],
  ];
  function heldGroupMessage(t: ReturnType<typeof setup>, sender: string) {
    t.store.addMessage(chatFrom(sender, { id: "01GM", recipientPeerId: GROUP }));
  }

  it.each(acts)("a reaction, edit or deletion of a group message %s is dropped", (_label, arrange, sender) => {
    const t = setup();
    heldGroupMessage(t, sender);
    arrange(t);
    const ctx = handlerContext(t.conns);
    t.messaging.handleMessageReaction(sender, { messageId: "01GM", emoji: "👍", action: "add" }, ctx);
    t.messaging.handleMessageEdit(sender, { messageId: "01GM", newBody: "changed" }, ctx);
    t.messaging.handleMessageDeleted(sender, { messageIds: ["01GM"] }, ctx);
    expect(t.reactions.addReaction).not.toHaveBeenCalled();
    expect(t.store.editMessage).not.toHaveBeenCalled();
    expect(t.store.deleteMessage).not.toHaveBeenCalled();
  });

  // A message of an older page is not in memory: its stored row says which
  // group it belongs to, and so who may react to it.
  it.each([
    { name: "a member, on a stored group message", stored: GROUP, from: BOB, taken: true },
    { name: "a non-member, on a stored group message", stored: GROUP, from: CAROL, taken: false },
    { name: "anyone, on a message stored nowhere", stored: null, from: BOB, taken: false },
  ])("reaction to a message not held: $name", async ({ stored, from, taken }) => {
    const t = setup();
    if (stored !== null) t.stored.set("01OLD", { recipientPeerId: stored });
    await t.messaging.handleMessageReaction(from, { messageId: "01OLD", emoji: "👍", action: "add" }, handlerContext(t.conns));
    expect(t.reactions.hasReaction("01OLD", "👍", from)).toBe(taken);
  });

  it("a member's reaction, sealed edit and deletion apply; a plain edit in a keyed group does not", () => {
    const t = setup();
    heldGroupMessage(t, BOB);
    t.groupKeys.set(GROUP, "99".repeat(32));
    const ctx = handlerContext(t.conns);
    t.messaging.handleMessageReaction(BOB, { messageId: "01GM", emoji: "👍", action: "add" }, ctx);
    t.messaging.handleMessageEdit(BOB, { messageId: "01GM", newBody: "plain" }, ctx);
    expect(t.store.editMessage).not.toHaveBeenCalled();
    t.messaging.handleMessageEdit(BOB, { messageId: "01GM", newBody: CIPHER, encrypted: true }, ctx);
    t.messaging.handleMessageDeleted(BOB, { messageIds: ["01GM"] }, ctx);
    expect(t.reactions.addReaction).toHaveBeenCalledWith("01GM", "👍", BOB);
    expect(t.store.editMessage).toHaveBeenCalledWith("01GM", CIPHER, true);
    expect(t.store.deleteMessage).toHaveBeenCalledWith("01GM");
  });

  it("the dispatcher hands the handlers the context the membership check needs", async () => {
    const t = setup();
    heldGroupMessage(t, BOB);
    t.groupMembers.set(GROUP, [BOB, CAROL]);
    registerPeerHandlers(t.messaging.peerHandlers);
    try {
      await dispatchPeerMessage(handlerContext(t.conns) as unknown as HandlerContext, BOB, wire({ type: "message-deleted", messageIds: ["01GM"] }));
      expect(t.store.deleteMessage).not.toHaveBeenCalled();
    } finally {
      clearPeerHandlersForTests();
    }
  });
});

describe("gaps the conversation sync fills", () => {
  it.each([
    { name: "a reply to a message not held", act: (t: ReturnType<typeof setup>) => t.messaging.handleChat(handlerContext(t.conns), BOB, { message: chatFrom(BOB, { replyTo: "01NOTHELD" }) }), gap: true },
    { name: "a reply to a held message", act: (t: ReturnType<typeof setup>) => {
      t.store.addMessage(chatFrom(BOB, { id: "01HELD" }));
      t.messaging.handleChat(handlerContext(t.conns), BOB, { message: chatFrom(BOB, { id: "01NEXT", replyTo: "01HELD" }) });
    }, gap: false },
    { name: "a reaction on a message held nowhere", act: (t: ReturnType<typeof setup>) => t.messaging.handleMessageReaction(BOB, { messageId: "01NOWHERE", emoji: "👍" }), gap: true },
    { name: "a reaction on a stored message", act: (t: ReturnType<typeof setup>) => t.messaging.handleMessageReaction(BOB, { messageId: "01X", emoji: "👍" }), gap: false },
  ])("$name", async ({ act, gap }) => {
    const t = setup();
    await act(t);
    expect(t.onGap.mock.calls).toEqual(gap ? [[BOB]] : []);
  });
});

describe("reactions", () => {
  it.each([
    ["add", "add"],
    ["toggle (anything but remove counts as add)", "toggle"],
    ["missing action", undefined],
  ])("a received %s adds the reaction", async (_label, action) => {
    const t = setup();
    await t.messaging.handleMessageReaction(BOB, { messageId: "01X", emoji: "👍", action });
    expect(t.reactions.hasReaction("01X", "👍", BOB)).toBe(true);
  });

  it.each([
    ["an emoji of 33 characters", { messageId: "01X", emoji: "e".repeat(33) }],
    ["an empty emoji", { messageId: "01X", emoji: "" }],
    ["an empty message id", { messageId: "", emoji: "👍" }],
  ])("drops %s", (_label, fields) => {
    const t = setup();
    t.messaging.handleMessageReaction(BOB, { ...fields, action: "add" });
    expect(t.reactions.addReaction).not.toHaveBeenCalled();
  });

  it("drops an identical action repeated within five minutes, even with the opposite one between", async () => {
    const t = setup();
    const react = (action: string) => t.messaging.handleMessageReaction(BOB, { messageId: "01X", emoji: "👍", action });
    await react("add");
    await react("remove");
    await react("add");
    expect(t.reactions.hasReaction("01X", "👍", BOB)).toBe(false);
    vi.advanceTimersByTime(300_000);
    await react("add");
    expect(t.reactions.hasReaction("01X", "👍", BOB)).toBe(true);
  });

  it("the user's reaction toggles and goes out only over an open channel", () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const ctx = sendContext(t.conns);
    t.messaging.sendReaction(ctx, BOB, "01X", "🎉");
    t.messaging.sendReaction(ctx, BOB, "01X", "🎉");
    expect(conn.messages()).toEqual([
      { type: "message-reaction", messageId: "01X", emoji: "🎉", action: "add", v: 1 },
      { type: "message-reaction", messageId: "01X", emoji: "🎉", action: "remove", v: 1 },
    ]);
    conn.isOpen = false;
    t.messaging.sendReaction(ctx, BOB, "01X", "🎉");
    expect(t.reactions.hasReaction("01X", "🎉", ME)).toBe(true);
    expect(conn.sent).toHaveLength(2);
  });
});

describe("edits", () => {
  function withHeld(t: ReturnType<typeof setup>) {
    t.store.addMessage(chatFrom(BOB, { id: "01BOB" }));
    const mine = t.store.createMessage(ME, "Me", BOB, "draft");
    t.store.addMessage(mine);
    return mine.id;
  }

  it("applies an edit from the original sender", () => {
    const t = setup();
    withHeld(t);
    t.messaging.handleMessageEdit(BOB, { messageId: "01BOB", newBody: "fixed" });
    expect(t.store.editMessage).toHaveBeenCalledWith("01BOB", "fixed", false);
  });

  it("refuses an edit of the user's message sent by the peer, with a warning", () => {
    const t = setup();
    const mine = withHeld(t);
    t.messaging.handleMessageEdit(BOB, { messageId: mine, newBody: "forged" });
    expect(t.store.messages.get(mine)!.body).toBe("draft");
    expect(logs.find("warn", `rejected message-edit from ${BOB.slice(0, 8)}... — not the original sender`)).toHaveLength(1);
  });

  it("changes nothing and logs nothing for a message that is not held", () => {
    const t = setup();
    t.messaging.handleMessageEdit(BOB, { messageId: "01NONE", newBody: "x" });
    expect(t.store.messages.size).toBe(0);
    expect(logs.lines.filter((l) => l.level === "warn")).toEqual([]);
  });

  it.each([
    ["a plain body of 5,001 characters", false, { newBody: "x".repeat(5001) }],
    ["a plain body of 5,000 characters", true, { newBody: "x".repeat(5000) }],
    ["an encrypted body of 30,056 characters", true, { newBody: "x".repeat(MAX_ENCRYPTED_BODY_LENGTH), encrypted: true }],
    ["an encrypted body of 30,057 characters", false, { newBody: "x".repeat(MAX_ENCRYPTED_BODY_LENGTH + 1), encrypted: true }],
    ["a body that is not text", false, { newBody: 1 }],
  ])("bounds the edited body as it travels: %s is applied: %s", (_label, applied, fields) => {
    const t = setup();
    withHeld(t);
    t.messaging.handleMessageEdit(BOB, { messageId: "01BOB", ...fields });
    expect(t.store.editMessage.mock.calls.length).toBe(applied ? 1 : 0);
  });

  it("drops the same edit repeated within five minutes", () => {
    const t = setup();
    withHeld(t);
    t.messaging.handleMessageEdit(BOB, { messageId: "01BOB", newBody: "v2" });
    t.messaging.handleMessageEdit(BOB, { messageId: "01BOB", newBody: "v2" });
    expect(t.store.editMessage).toHaveBeenCalledTimes(1);
  });

  it("the user's edit is encrypted like a message and sent with its form", async () => {
    const t = setup();
    const mine = withHeld(t);
    const conn = t.conns.open(BOB);
    await t.messaging.sendEditMessage(sendContext(t.conns, { [BOB]: BOB_KEY }), BOB, mine, "final");
    expect(t.store.editMessage).toHaveBeenCalledWith(mine, CIPHER, true);
    expect(conn.messages()).toEqual([{ type: "message-edit", messageId: mine, newBody: CIPHER, encrypted: true, v: 1 }]);
  });

  it.each([
    ["a peer's message", "01BOB"],
    ["a message that is not held", "01NONE"],
  ])("the user cannot edit %s", async (_label, id) => {
    const t = setup();
    withHeld(t);
    const conn = t.conns.open(BOB);
    await t.messaging.sendEditMessage(sendContext(t.conns), BOB, id, "mine now");
    expect(t.store.editMessage).not.toHaveBeenCalled();
    expect(conn.sent).toEqual([]);
  });

  it("refuses an edit over 5,000 characters first and leaves everything as it was when encryption fails", async () => {
    const t = setup();
    const mine = withHeld(t);
    const conn = t.conns.open(BOB);
    await expect(t.messaging.sendEditMessage(sendContext(t.conns), BOB, mine, "x".repeat(5001))).rejects.toBeInstanceOf(MessageTooLongError);
    t.crypto.encryptForPeer.mockRejectedValueOnce(new Error("nope"));
    await t.messaging.sendEditMessage(sendContext(t.conns, { [BOB]: BOB_KEY }), BOB, mine, "final");
    expect(t.store.editMessage).not.toHaveBeenCalled();
    expect(conn.sent).toEqual([]);
    expect(logs.find("error", "encryption failed — edit not sent:")).toHaveLength(1);
  });
});

describe("deletions", () => {
  it("deletes the sender's own messages, refuses others' and skips repeats as replays", () => {
    const t = setup();
    t.store.addMessage(chatFrom(BOB, { id: "01BOB" }));
    const mine = t.store.createMessage(ME, "Me", BOB, "keep me");
    t.store.addMessage(mine);
    t.messaging.handleMessageDeleted(BOB, { messageIds: ["01BOB", "01BOB", mine.id, "01NONE"] });
    expect(t.store.deleteMessage.mock.calls).toEqual([["01BOB"], ["01NONE"]]);
    expect(t.store.messages.has(mine.id)).toBe(true);
    expect(logs.find("warn", `rejected message-deleted from ${BOB.slice(0, 8)}... — not the original sender`)).toHaveLength(1);
  });

  it("drops a list of 1,001 ids entirely", () => {
    const t = setup();
    t.store.addMessage(chatFrom(BOB, { id: "01BOB" }));
    t.messaging.handleMessageDeleted(BOB, { messageIds: ["01BOB", ...Array.from({ length: 1000 }, (_, i) => `x${i}`)] });
    expect(t.store.deleteMessage).not.toHaveBeenCalled();
  });

  it("the user's deletion is local first and announced over an open channel", () => {
    const t = setup();
    const mine = t.store.createMessage(ME, "Me", BOB, "oops");
    t.store.addMessage(mine);
    const conn = t.conns.open(BOB);
    t.messaging.sendDeleteMessage(sendContext(t.conns), BOB, mine.id);
    expect(t.store.messages.has(mine.id)).toBe(false);
    expect(conn.messages()).toEqual([{ type: "message-deleted", messageIds: [mine.id], v: 1 }]);
  });
});

describe("own edits and deletions while the peer is away", () => {
  function withHeld(t: ReturnType<typeof setup>) {
    const mine = t.store.createMessage(ME, "Me", BOB, "draft");
    t.store.addMessage(mine);
    return mine.id;
  }

  it.each([
    { name: "a closed channel", open: false, sent: 0 },
    // A channel that looks open may be dead (an ICE restart): what it took may never arrive.
    { name: "an open channel", open: true, sent: 1 },
  ])("the edit waits for the next channel after $name", async ({ open, sent }) => {
    const t = setup();
    const mine = withHeld(t);
    const conn = open ? t.conns.open(BOB) : null;
    await t.messaging.sendEditMessage(sendContext(t.conns, { [BOB]: BOB_KEY }), BOB, mine, "first");
    await t.messaging.sendEditMessage(sendContext(t.conns, { [BOB]: BOB_KEY }), BOB, mine, "final");
    expect(conn?.sent.length ?? 0).toBe(2 * sent);
    expect(t.outbox.pendingFor(BOB)).toEqual([{ peerId: BOB, kind: "edit", messageId: mine, newBody: CIPHER, encrypted: true }]);
  });

  it("an own deletion waits for the next channel; a peer's message deleted here does not", () => {
    const t = setup();
    const mine = t.store.createMessage(ME, "Me", BOB, "oops");
    t.store.addMessage(mine);
    t.store.addMessage(chatFrom(BOB, { id: "01BOB" }));
    t.messaging.sendDeleteMessage(sendContext(t.conns), BOB, mine.id);
    t.messaging.sendDeleteMessage(sendContext(t.conns), BOB, "01BOB");
    expect(t.outbox.pendingFor(BOB)).toEqual([{ peerId: BOB, kind: "delete", messageId: mine.id }]);
  });
});

describe("the disappearing timer", () => {
  it.each([
    ["-1", -1],
    ["a text", "10"],
    ["NaN", Number.NaN],
    ["an infinite duration", Number.POSITIVE_INFINITY],
    ["no duration", undefined],
  ])("rejects %s and counts it", (_label, duration) => {
    const t = setup();
    const counts = metricsSnapshot("webrtc.rejected");
    t.messaging.handleSetDisappearingTimer(BOB, { duration });
    expect(t.store.timers.size).toBe(0);
    expect(counts.delta("webrtc.rejected")).toBe(1);
    expect(logs.find("warn", "rejected invalid set-disappearing-timer from")).toHaveLength(1);
  });

  it("sets a duration, 0 removes it, and the 11th change within a second is dropped", () => {
    const t = setup();
    t.messaging.handleSetDisappearingTimer(BOB, { duration: 5000 });
    expect(t.store.timers.get(BOB)).toBe(5000);
    expect(logs.find("info", `peer ${BOB.slice(0, 8)} set disappearing timer to 5000ms`)).toHaveLength(1);
    t.messaging.handleSetDisappearingTimer(BOB, { duration: 0 });
    expect(t.store.timers.has(BOB)).toBe(false);
    for (let i = 0; i < 8; i++) t.messaging.handleSetDisappearingTimer(BOB, { duration: 1 });
    t.messaging.handleSetDisappearingTimer(BOB, { duration: 777 });
    expect(t.store.timers.get(BOB)).toBe(1);
  });
});

describe("read receipts and typing", () => {
  it("sends nothing when no message of the peer is held", () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    t.store.addMessage(t.store.createMessage(ME, "Me", BOB, "mine"));
    t.messaging.sendReadReceipts(sendContext(t.conns), BOB);
    expect(conn.sent).toEqual([]);
  });

  it("lists every received message not reported yet, in pages receivers accept", () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    for (let i = 0; i < 2500; i++) t.store.addMessage(chatFrom(BOB, { id: `01R${String(i).padStart(5, "0")}` }));
    t.messaging.sendReadReceipts(sendContext(t.conns), BOB);
    const pages = conn.messages().map((m) => m.messageIds as string[]);
    expect(pages.map((p) => p.length)).toEqual([1000, 1000, 500]);
    expect(pages.flat()).toEqual(t.store.receivedMessageIds(BOB, ME));
    expect(conn.messages()[0].type).toBe("message-read");
  });

  it("names only the ids newly read at each call, also one older than those already reported", () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const ctx = sendContext(t.conns);
    t.store.addMessage(chatFrom(BOB, { id: "01R00000000000000000000002" }));
    t.messaging.sendReadReceipts(ctx, BOB);
    t.messaging.sendReadReceipts(ctx, BOB);
    t.store.addMessage(chatFrom(BOB, { id: "01R00000000000000000000003" }));
    // One that arrives late (a queued message flushed by the peer) sorts before the others.
    t.store.addMessage(chatFrom(BOB, { id: "01R00000000000000000000001" }));
    t.messaging.sendReadReceipts(ctx, BOB);
    t.messaging.sendReadReceipts(ctx, BOB);
    expect(conn.messages().map((m) => m.messageIds)).toEqual([
      ["01R00000000000000000000002"],
      ["01R00000000000000000000001", "01R00000000000000000000003"],
    ]);
  });

  it("reports again what a closed or refusing channel did not carry", () => {
    const t = setup();
    const ctx = sendContext(t.conns);
    t.store.addMessage(chatFrom(BOB));
    t.messaging.sendReadReceipts(ctx, BOB);
    const conn = t.conns.open(BOB);
    conn.failSends = true;
    t.messaging.sendReadReceipts(ctx, BOB);
    conn.failSends = false;
    t.messaging.sendReadReceipts(ctx, BOB);
    t.messaging.sendReadReceipts(ctx, BOB);
    expect(conn.messages().map((m) => m.messageIds)).toEqual([[chatFrom(BOB).id]]);
  });

  it("looks only past the cursor of the last call that carried everything", () => {
    const t = setup();
    const ctx = sendContext(t.conns);
    const conn = t.conns.open(BOB);
    const asked: unknown[] = [];
    let calls = 0;
    Object.assign(t.store, {
      receivedMessageIdsSince: (_from: string, _to: string, since?: unknown) => {
        asked.push(since);
        calls += 1;
        return { ids: [`01R${calls}`], cursor: { reshaped: 7, length: calls } };
      },
    });
    t.messaging.sendReadReceipts(ctx, BOB);
    conn.failSends = true;
    t.messaging.sendReadReceipts(ctx, BOB);
    conn.failSends = false;
    t.messaging.sendReadReceipts(ctx, BOB);
    // The refused call's cursor was not kept: the next one looked from the same place again.
    expect(asked).toEqual([undefined, { reshaped: 7, length: 1 }, { reshaped: 7, length: 1 }]);
    expect(conn.messages().map((m) => m.messageIds)).toEqual([["01R1"], ["01R3"]]);
  });

  it("hands a boolean typing flag to the typing state and drops anything else", () => {
    const t = setup();
    const ctx = handlerContext(t.conns);
    t.messaging.handleTypingMessage(ctx, BOB, { isTyping: true });
    t.messaging.handleTypingMessage(ctx, BOB, { isTyping: "yes" });
    expect(ctx.typingMgr.handleTyping).toHaveBeenCalledTimes(1);
    expect(ctx.typingMgr.handleTyping).toHaveBeenCalledWith(BOB, true);
  });

  it("sends the typing flag only over an open channel", () => {
    const t = setup();
    t.messaging.sendTypingIndicator(sendContext(t.conns), BOB, true);
    const conn = t.conns.open(BOB);
    t.messaging.sendTypingIndicator(sendContext(t.conns), BOB, false);
    expect(conn.sent).toEqual(['{"type":"typing","isTyping":false,"v":1}']);
  });

  it("sends a typing mark given while a message is being sealed after that message, in the order given", async () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    const seals: Array<{ done: (cipher: string) => void; fail: (err: Error) => void }> = [];
    t.crypto.encryptForPeer.mockImplementation(
      () => new Promise<string>((done, fail) => seals.push({ done, fail })),
    );
    const ctx = sendContext(t.conns, { [BOB]: BOB_KEY });
    const kinds = () => conn.messages().map((m) => (m.type === "typing" ? `typing:${m.isTyping}` : m.type));

    const first = t.messaging.sendChatMessage(ctx, BOB, "one");
    t.messaging.sendTypingIndicator(ctx, BOB, false);
    t.messaging.sendTypingIndicator(ctx, BOB, true);
    // Another peer's mark waits for nothing.
    const toCarol = t.conns.open(CAROL);
    t.messaging.sendTypingIndicator(ctx, CAROL, true);
    expect(toCarol.messages()).toHaveLength(1);
    expect(kinds()).toEqual([]);

    seals[0].done(CIPHER);
    await first;
    await vi.waitFor(() => expect(kinds()).toEqual(["chat", "typing:false", "typing:true"]));

    // A message that cannot be sealed holds a mark no longer than its failure.
    const second = t.messaging.sendChatMessage(ctx, BOB, "two");
    t.messaging.sendTypingIndicator(ctx, BOB, false);
    seals[1].fail(new Error("no key"));
    await second;
    await vi.waitFor(() => expect(kinds()).toEqual(["chat", "typing:false", "typing:true", "typing:false"]));

    // With nothing being sealed a mark goes at once.
    t.messaging.sendTypingIndicator(ctx, BOB, true);
    expect(kinds().at(-1)).toBe("typing:true");
  });
});

describe("messages entered before the one before them is sealed", () => {
  it("are made, sent and stored in the order entered, whatever order their sealing ends in", async () => {
    const t = setup();
    const toBob = t.conns.open(BOB);
    const toCarol = t.conns.open(CAROL);
    const seals = new Map<string, { done: (cipher: string) => void; fail: (err: Error) => void }>();
    t.crypto.encryptForPeer.mockImplementation(
      (_key: string, _peer: string, plain: string) => new Promise<string>((done, fail) => seals.set(plain, { done, fail })),
    );
    const ctx = sendContext(t.conns, { [BOB]: BOB_KEY, [CAROL]: BOB_KEY });
    const chats = (conn: typeof toBob) => conn.messages().map((m) => m.message as { id: string; body: string });
    const sending = ["one", "two", "three", "four"].map((body) => t.messaging.sendChatMessage(ctx, BOB, body));
    const toCarolSent = t.messaging.sendChatMessage(ctx, CAROL, "elsewhere");
    // All four are being sealed at once.
    expect(seals.size).toBe(5);

    seals.get("four")!.done("c4");
    seals.get("two")!.done("c2");
    // Another conversation waits for nothing of this one.
    seals.get("elsewhere")!.done("c5");
    await toCarolSent;
    expect(chats(toCarol).map((m) => m.body)).toEqual(["c5"]);
    expect(toBob.messages()).toEqual([]);

    // One that cannot be sealed holds back none of those after it.
    seals.get("three")!.fail(new Error("encrypt failed"));
    seals.get("one")!.done("c1");
    await Promise.all(sending);

    expect(chats(toBob).map((m) => m.body)).toEqual(["c1", "c2", "c4"]);
    const held = [...t.store.messages.values()].filter((m) => m.recipientPeerId === BOB);
    expect(held.map((m) => m.body)).toEqual(["c1", "c2", "c4"]);
    // Ids follow the order entered, so every list and the peer order them alike.
    const ids = held.map((m) => m.id);
    expect([...ids].sort()).toEqual(ids);
    expect(chats(toBob).map((m) => m.id)).toEqual(ids);
    expect(held.every((m) => t.store.level(m.id) === "sent")).toBe(true);
  });
});

describe("through the dispatcher", () => {
  afterEach(() => clearPeerHandlersForTests());

  it("routes the registered types to these handlers", async () => {
    const t = setup();
    const conn = t.conns.open(BOB);
    registerPeerHandlers(t.messaging.peerHandlers);
    const ctx = handlerContext(t.conns) as unknown as HandlerContext;
    const mine = t.store.createMessage(ME, "Me", BOB, "mine");
    t.store.addMessage(mine);

    await dispatchPeerMessage(ctx, BOB, wire({ type: "chat", message: chatFrom(BOB) }));
    await dispatchPeerMessage(ctx, BOB, wire({ type: "message-read", messageIds: [mine.id] }));
    await dispatchPeerMessage(ctx, BOB, wire({ type: "message-reaction", messageId: mine.id, emoji: "👍", action: "add" }));
    expect(t.store.messages.has(chatFrom(BOB).id)).toBe(true);
    expect(conn.messages()[0]).toEqual({ type: "message-delivered", messageIds: [chatFrom(BOB).id], v: 1 });
    expect(t.store.level(mine.id)).toBe("read");
    expect(t.reactions.hasReaction(mine.id, "👍", BOB)).toBe(true);
  });
});
