// The interface's one in-memory home of messages (direct, group and the
// local file-offer entries), kept in id order with a conversation index, and
// mirrored into the local database. Stored history comes in by pages: the
// newest of every conversation first, older ones after, up to a bound. Every operation changes memory and tells
// subscribers first; back-end calls follow and their failures are logged,
// never undone. A new message is the exception: its insert is asked for
// before the subscribers run, whose redraws would hold it back. Only the
// storing of a new message is retried.
//
// One instance lives for the whole page (see index.ts). `createMessageStore`
// takes the back-end commands and its neighbours as arguments, so tests can
// hand it small fakes.

import {
  dbAddMessage,
  dbClearDeletedMessages,
  dbClearMessages,
  dbDeleteMessagesForPeer,
  dbDeleteSingleMessage,
  dbEditMessage,
  dbGetAllMessages,
  dbGetDeletedMessageIds,
  dbGetMessagesBefore,
  dbGetMessagesSince,
  dbGetRecentMessages,
  dbIndexMessage,
  dbMarkDelivered,
  dbMarkDeliveredBatch,
  dbPruneDeletedIds,
  dbSearchMessages,
  dbUpdateKnownKeyDisplayName,
  decryptFromPeer,
  getIdentityInfo,
} from "../../base/commands";
import { ulidFactory } from "../../base/ids";
import { log } from "../../base/log";
import { incrementMetric, type MetricName } from "../../base/metrics";
import { createNotifier } from "../../base/notifier";
import type {
  ChatMessagePayload,
  KnownKeyRecord,
  MessageRecord,
  SearchResult,
} from "../../base/records";
import { isHexKey } from "../../services/protocol/validators";
import { addBounded, insertById, mergeById, mergeTexts, removeById, replaceById, trimOldest } from "./orderedIds";
import type { ReactionStoreApi } from "./reactionStore";

export const MAX_MESSAGES = 50_000;
export const EVICTION_BATCH = 5_000;
export const MAX_DELETED_IDS = 50_000;
export const MAX_SENT_IDS = 10_000;
export const MAX_PLAINTEXT_CACHE = 5_000;
export const PERSIST_ATTEMPTS = 3;
export const PERSIST_RETRY_STEP_MS = 1_000;
export const EXPIRY_SWEEP_INTERVAL_MS = 10_000;
/**
 * Rows of each conversation read at start-up: more than a screenful, so it
 * opens at once. The read is the start-up's longest (its cost grows with
 * the rows, and every other read waits on the database behind it); the
 * older rows follow in the background.
 */
export const START_PAGE = 30;
/** Rows read when a view asks for older ones. */
export const OLDER_PAGE = 200;
/**
 * Rows a request reads while the rest of the history is brought in after
 * start-up. Each answer is parsed and taken in one task of the page's main
 * thread, so the page bounds how long input can wait behind the fill (a
 * thousand rows made tasks of 6 to 12 ms on a quiet machine, and a loaded
 * one stretches each of them).
 */
export const FILL_PAGE = 250;
/** The longest one hold keeps the older pages back: a view that never lets go must not end the read. */
export const OLDER_PAGES_HOLD_MS = 3_000;

/**
 * A held message: the record as it travels (`body` is hex cipher text when
 * `encrypted`), plus what the database or a local edit adds. Held records
 * are never changed in place: an edit puts a new object in their place, so
 * a view can compare messages by identity.
 */
export interface SignedEdit {
  editedAt: number;
  signature: string;
}

export type HeldMessage = ChatMessagePayload & Partial<Pick<MessageRecord, "edited" | "editedAt" | "deliveryStatus">>;

/** What the user sees beside an own message; most urgent first. */
export type DeliveryStatus = "failed" | "read" | "delivered" | "sent" | "queued";

export type FileOfferBody = { fileId: string; fileName: string; fileSize: number };

export const MessageCommandSet = {
  dbAddMessage,
  dbGetAllMessages,
  dbGetRecentMessages,
  dbGetMessagesBefore,
  dbGetMessagesSince,
  dbEditMessage,
  dbDeleteSingleMessage,
  dbDeleteMessagesForPeer,
  dbClearMessages,
  dbClearDeletedMessages,
  dbGetDeletedMessageIds,
  dbPruneDeletedIds,
  dbMarkDelivered,
  dbMarkDeliveredBatch,
  dbIndexMessage,
  dbSearchMessages,
  dbUpdateKnownKeyDisplayName,
  decryptFromPeer,
  getIdentityInfo,
};

export type MessageCommands = typeof MessageCommandSet;

export interface MessageStoreDeps {
  commands?: MessageCommands;
  reactions: Pick<ReactionStoreApi, "loadReactions" | "forgetReactions" | "clearReactions">;
  /** Whether a recipient id is a group the groups store holds; replaceable later (`setGroupLookup`). */
  isGroup?: (id: string) => boolean;
  incrementMetric?: (name: MetricName) => void;
  /** Milliseconds since the Unix epoch. */
  now?: () => number;
  /** A fresh ULID for the given time; monotonic within one millisecond. */
  newId?: (nowMs: number) => string;
  /** Runs a task after the current turn, when the event loop is idle. */
  deferIdle?: (task: () => void) => void;
}

type Read<T> = { ok: true; value: T } | { ok: false; error: unknown };

/** A back-end answer or its failure, awaited later without counting as unhandled meanwhile. */
function settled<T>(answer: Promise<T>): Promise<Read<T>> {
  return answer.then(
    (value): Read<T> => ({ ok: true, value }),
    (error: unknown): Read<T> => ({ ok: false, error }),
  );
}

/** What the start-up hands `loadMessages` when it reads other stores beside it. */
export interface MessageLoadStart {
  /** The own peer id as the caller reads it (the user's queued messages come with the newest pages); read here when absent. */
  ownPeerId?: Promise<string>;
  /**
   * Settles once memory holds what files a record: the groups (a message to
   * a held group is listed under it) and the own and peers' old ids. The
   * reads go out at once; no record is taken before this settles.
   */
  after?: Promise<unknown>;
  /** Called once the newest pages are in memory (or their read failed): what the first screen shows of the history. */
  onShown?: () => void;
}

/** The two ids of a direct conversation, the smaller first, joined by ":". */
export function conversationKey(a: string, b: string): string {
  return a < b ? `${a}:${b}` : `${b}:${a}`;
}

export function groupConversationKey(groupId: string): string {
  return `group:${groupId}`;
}

/** An edit makes the earlier decryption unreachable without having to clear it. */
export function plaintextCacheKey(message: HeldMessage): string {
  return message.edited ? `${message.id}:${message.editedAt ?? 0}` : message.id;
}

function defaultDeferIdle(task: () => void): void {
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void) => unknown }).requestIdleCallback;
  if (typeof idle === "function") idle(() => task());
  else setTimeout(task, 0);
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function isFileOffer(message: HeldMessage): boolean {
  return message.messageType === "file-offer";
}

interface ConversationEntry {
  messages: HeldMessage[];
  /** The two sides of a direct conversation; null for a group's list. */
  pair: readonly [string, string] | null;
  /** Stamp of the list's last change other than an append at its end (a new list gets a fresh one). */
  reshaped: number;
}

/** How far a reader has gone through a conversation's received messages. */
export interface ReceivedCursor {
  readonly reshaped: number;
  readonly length: number;
}

interface Snapshot {
  version: number;
  list: readonly HeldMessage[];
}

export function createMessageStore(deps: MessageStoreDeps) {
  const commands = deps.commands ?? MessageCommandSet;
  const reactions = deps.reactions;
  const count = deps.incrementMetric ?? ((name: MetricName) => incrementMetric(name));
  const now = deps.now ?? Date.now;
  const newId = deps.newId ?? ulidFactory();
  const deferIdle = deps.deferIdle ?? defaultDeferIdle;
  let isGroup = deps.isGroup ?? (() => false);

  const notifier = createNotifier();
  const messageList: HeldMessage[] = [];
  const messageIdSet = new Set<string>();
  const messagesById = new Map<string, HeldMessage>();
  const conversations = new Map<string, ConversationEntry>();
  let reshapeStamp = 0;
  const deletedIds = new Set<string>();
  const sentIds = new Set<string>();
  /** The greatest id ever added to the sent ids (a removal may leave it above what they hold). */
  let newestSentId: string | undefined;
  const deliveredIds = new Set<string>();
  const readIds = new Set<string>();
  const failedIds = new Set<string>();
  const plaintextCache = new Map<string, string>();
  const directSnapshots = new Map<string, Snapshot>();
  const groupSnapshots = new Map<string, Snapshot>();
  const displayNames = new Map<string, string>();
  // The names the known-keys table already holds (loaded, or written from
  // here): a peer repeats its name with every message, and each write costs
  // a bridge call and a disk sync.
  const storedNames = new Map<string, string>();
  // Inserts still on their way, by message id: a level write for a message
  // waits for its row, or it could reach the database first and change nothing.
  const pendingInserts = new Map<string, Promise<void>>();
  // Cache keys whose plain text has not entered the search index yet: a
  // message is indexed once, the first time its plain text is known here,
  // not each time a view decrypts it again.
  const awaitingIndex = new Set<string>();
  // Decryptions on their way: the receive path and a view asking for the
  // same body share one bridge call.
  const decrypting = new Map<string, Promise<string>>();
  const disappearingTimers = new Map<string, number>();
  // Conversations (by pair key) whose older rows the database may still
  // hold beyond what memory does: the two ids, and the id the next older
  // page ends before. A pair without an entry is held whole.
  const olderPages = new Map<string, { a: string; b: string; before: string }>();
  const pageLoads = new Map<string, Promise<number>>();
  // Views opening a conversation hold back the start-up's older pages (see
  // holdOlderPages); the fill waits on `unheld` while any hold is taken.
  const holds = new Set<symbol>();
  let unheld: (() => void)[] = [];
  let evictionPending = false;
  let sweepTimer: ReturnType<typeof setInterval> | null = null;

  function notifyMessagesChanged(): void {
    directSnapshots.clear();
    groupSnapshots.clear();
    notifier.notify();
  }

  // ---- conversation index -------------------------------------------------

  /** The keys a message can be listed under: its pair, and its group when it has one. */
  function keysOf(message: HeldMessage): string[] {
    return [conversationKey(message.senderPeerId, message.recipientPeerId), groupConversationKey(message.recipientPeerId)];
  }

  function listInto(key: string, pair: readonly [string, string] | null, message: HeldMessage): void {
    let entry = conversations.get(key);
    if (!entry) {
      entry = { messages: [], pair, reshaped: ++reshapeStamp };
      conversations.set(key, entry);
    }
    const before = entry.messages.length;
    insertById(entry.messages, message);
    if (entry.messages[before] !== message) entry.reshaped = ++reshapeStamp;
  }

  function indexConversation(message: HeldMessage): void {
    const a = message.senderPeerId;
    const b = message.recipientPeerId;
    listInto(conversationKey(a, b), a < b ? [a, b] : [b, a], message);
    if (isGroup(b)) listInto(groupConversationKey(b), null, message);
  }

  function unindex(message: HeldMessage): void {
    for (const key of keysOf(message)) {
      const entry = conversations.get(key);
      if (!entry || !removeById(entry.messages, message.id)) continue;
      entry.reshaped = ++reshapeStamp;
      if (entry.messages.length === 0) conversations.delete(key);
    }
  }

  function forgetMessage(message: HeldMessage): void {
    messageIdSet.delete(message.id);
    messagesById.delete(message.id);
    plaintextCache.delete(message.id);
    plaintextCache.delete(plaintextCacheKey(message));
    awaitingIndex.delete(message.id);
    awaitingIndex.delete(plaintextCacheKey(message));
    reactions.forgetReactions(message.id);
    sentIds.delete(message.id);
    deliveredIds.delete(message.id);
    readIds.delete(message.id);
    failedIds.delete(message.id);
  }

  // ---- making and adding --------------------------------------------------

  function createMessage(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    body: string,
    encrypted = false,
    messageType = "text",
    replyTo?: string,
    expiresAt?: number,
  ): ChatMessagePayload {
    const timestamp = now();
    const message: ChatMessagePayload = {
      id: newId(timestamp),
      senderPeerId,
      senderName,
      recipientPeerId,
      body,
      timestamp,
      encrypted,
      messageType,
    };
    if (replyTo !== undefined) message.replyTo = replyTo;
    if (expiresAt !== undefined) message.expiresAt = expiresAt;
    return message;
  }

  function createFileOfferEntry(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    fileId: string,
    fileName: string,
    fileSize: number,
  ): ChatMessagePayload {
    const body: FileOfferBody = { fileId, fileName, fileSize };
    return createMessage(senderPeerId, senderName, recipientPeerId, JSON.stringify(body), false, "file-offer");
  }

  function addMessage(received: HeldMessage): boolean {
    const stored = asOwn(received);
    const message = asCurrentPeer(stored);
    if (messageIdSet.has(message.id)) {
      count("messages.duplicate");
      return false;
    }
    if (deletedIds.has(message.id)) return false;
    messageIdSet.add(message.id);
    messagesById.set(message.id, message);
    insertById(messageList, message);
    noteSender(message);
    indexConversation(message);
    scheduleEviction();
    count("messages.received");
    // Asked for before the subscribers run: their redraws would hold back
    // the one call that makes the message safe.
    void persistMessage(stored);
    notifyMessagesChanged();
    if (!message.encrypted && message.messageType === "text") {
      indexForSearch(message.id, message.body, message.senderName ?? "", message.timestamp);
    } else if (message.encrypted && message.messageType === "text") {
      awaitingIndex.add(plaintextCacheKey(message));
    }
    return true;
  }

  /** Stores the message; level writes issued meanwhile wait for it. */
  function persistMessage(message: HeldMessage): Promise<void> {
    const id = message.id;
    const done: Promise<void> = persistWithRetries(message).finally(() => {
      if (pendingInserts.get(id) === done) pendingInserts.delete(id);
    });
    pendingInserts.set(id, done);
    return done;
  }

  /** Runs `write` once every named message's insert has finished (at once when none is pending). */
  function afterInserts(ids: readonly string[], write: () => Promise<unknown>): Promise<unknown> {
    const waits: Promise<void>[] = [];
    for (const id of ids) {
      const pending = pendingInserts.get(id);
      if (pending) waits.push(pending);
    }
    return waits.length === 0 ? write() : Promise.all(waits).then(write);
  }

  async function persistWithRetries(message: HeldMessage): Promise<void> {
    for (let attempt = 1; ; attempt++) {
      try {
        await commands.dbAddMessage(message);
        return;
      } catch (err) {
        if (attempt < PERSIST_ATTEMPTS) {
          log.db.warn(`persist failed (attempt ${attempt}/${PERSIST_ATTEMPTS}), retrying:`, err);
          await sleep(PERSIST_RETRY_STEP_MS * attempt);
          continue;
        }
        log.db.error(`failed to persist message after ${PERSIST_ATTEMPTS} attempts:`, err);
        count("messages.persist_failed");
        markFailed(message.id);
        return;
      }
    }
  }

  // ---- delivery -----------------------------------------------------------

  function rememberSentId(id: string): void {
    addBounded(sentIds, id, MAX_SENT_IDS);
    if (newestSentId === undefined || newestSentId < id) newestSentId = id;
  }

  /**
   * Stored rows' sent ids, ascending, into the sent ids so that they stay
   * in id order: the bound then drops the oldest ids, as when the whole
   * history was read in id order. The start-up's older pages come newest
   * first; added as they came, they pushed the newest ids out, and those
   * messages went out again at every channel's open.
   */
  function rememberStoredSentIds(ids: readonly string[]): void {
    if (ids.length === 0) return;
    const newest = ids[ids.length - 1];
    if (sentIds.size === 0 || (newestSentId !== undefined && newestSentId < ids[0])) {
      for (const id of ids) sentIds.add(id);
    } else {
      // Older than the id the full set drops next: the bound would drop them all.
      const first = sentIds.values().next().value;
      if (sentIds.size >= MAX_SENT_IDS && first !== undefined && newest < first) return;
      const merged = [...sentIds];
      mergeTexts(merged, ids);
      sentIds.clear();
      for (const id of merged) sentIds.add(id);
    }
    if (newestSentId === undefined || newestSentId < newest) newestSentId = newest;
    trimOldest(sentIds, MAX_SENT_IDS);
  }

  function rememberDeletedId(id: string): void {
    addBounded(deletedIds, id, MAX_DELETED_IDS);
  }

  function markSent(id: string): void {
    rememberSentId(id);
    notifyMessagesChanged();
    afterInserts([id], () => commands.dbMarkDelivered(id, 1)).catch((err) => log.db.warn("failed to persist delivery status:", err));
  }

  // Receipts come from peers and may name any id. Memory records only held
  // messages, so a peer cannot grow these sets without bound; the database
  // still learns every id (a row that memory does not hold, evicted or not
  // yet loaded, keeps its level for the next load; an id without a row
  // changes nothing there).
  function markDelivered(ids: readonly string[]): void {
    const collected: string[] = [];
    for (const id of ids) {
      if (deliveredIds.has(id)) continue;
      if (messageIdSet.has(id)) {
        deliveredIds.add(id);
        rememberSentId(id);
      }
      collected.push(id);
    }
    if (collected.length === 0) return;
    notifyMessagesChanged();
    afterInserts(collected, () => commands.dbMarkDeliveredBatch(collected, 2)).catch((err) => log.db.warn("failed to persist delivered status:", err));
  }

  function markRead(ids: readonly string[]): void {
    const collected: string[] = [];
    for (const id of ids) {
      if (readIds.has(id)) continue;
      if (messageIdSet.has(id)) {
        readIds.add(id);
        deliveredIds.add(id);
      }
      collected.push(id);
    }
    if (collected.length === 0) return;
    notifyMessagesChanged();
    afterInserts(collected, () => commands.dbMarkDeliveredBatch(collected, 3)).catch((err) => log.db.warn("failed to persist read status:", err));
  }

  function markFailed(id: string): void {
    failedIds.add(id);
    notifyMessagesChanged();
  }

  function clearFailed(id: string): void {
    failedIds.delete(id);
    notifyMessagesChanged();
  }

  function isSent(id: string): boolean {
    return sentIds.has(id);
  }

  function isFailed(id: string): boolean {
    return failedIds.has(id);
  }

  function getDeliveryStatus(message: HeldMessage, ownPeerId: string): DeliveryStatus | undefined {
    if (message.senderPeerId !== ownPeerId) return undefined;
    if (message.recipientPeerId === ownPeerId && !sentIds.has(message.id)) return undefined;
    if (failedIds.has(message.id)) return "failed";
    if (readIds.has(message.id)) return "read";
    if (deliveredIds.has(message.id)) return "delivered";
    if (sentIds.has(message.id)) return "sent";
    return "queued";
  }

  // ---- reading ------------------------------------------------------------

  function snapshot(cache: Map<string, Snapshot>, cacheKey: string, listKey: string): readonly HeldMessage[] {
    const version = notifier.getVersion();
    const cached = cache.get(cacheKey);
    if (cached && cached.version === version) return cached.list;
    const list = Object.freeze([...(conversations.get(listKey)?.messages ?? [])]);
    cache.set(cacheKey, { version, list });
    return list;
  }

  /** The same list object until the store changes, so views can compare snapshots by identity. */
  function getConversation(a: string, b: string): readonly HeldMessage[] {
    return snapshot(directSnapshots, `${a}:${b}`, conversationKey(a, b));
  }

  function getGroupConversation(groupId: string): readonly HeldMessage[] {
    const key = groupConversationKey(groupId);
    return snapshot(groupSnapshots, key, key);
  }

  function getConversationIds(a: string, b: string): string[] {
    return getConversation(a, b).map((m) => m.id);
  }

  function conversationsFor(a: string, b: string, groupIds: readonly string[]): (readonly HeldMessage[])[] {
    return [getConversation(a, b), ...groupIds.map((g) => getGroupConversation(g))];
  }

  function knownMessageIds(a: string, b: string, groupIds: readonly string[] = []): string[] {
    const seen = new Set<string>();
    for (const list of conversationsFor(a, b, groupIds)) for (const m of list) seen.add(m.id);
    return [...seen];
  }

  function missingMessages(
    a: string,
    b: string,
    knownIds: Iterable<string>,
    groupIds: readonly string[] = [],
  ): HeldMessage[] {
    const skip = new Set(knownIds);
    const out: HeldMessage[] = [];
    for (const list of conversationsFor(a, b, groupIds)) {
      for (const m of list) {
        if (skip.has(m.id)) continue;
        skip.add(m.id);
        out.push(m);
      }
    }
    return out;
  }

  function receivedMessageIds(fromPeerId: string, toPeerId: string): string[] {
    return receivedMessageIdsSince(fromPeerId, toPeerId).ids;
  }

  /**
   * The ids `receivedMessageIds` lists, but past `since` (a cursor an earlier
   * call returned) only those appended to the list since then; when the list
   * changed otherwise (a late message sorted in among the others, a page of
   * older ones, a removal) all of them again. The work is the change's, not
   * the conversation's, as long as messages only arrive at its end.
   */
  function receivedMessageIdsSince(
    fromPeerId: string,
    toPeerId: string,
    since?: ReceivedCursor,
  ): { ids: string[]; cursor: ReceivedCursor } {
    // Every message between the two is listed under their pair, in id order.
    const entry = conversations.get(conversationKey(fromPeerId, toPeerId));
    if (!entry) return { ids: [], cursor: { reshaped: -1, length: 0 } };
    const list = entry.messages;
    const from = since && since.reshaped === entry.reshaped && since.length <= list.length ? since.length : 0;
    const ids: string[] = [];
    for (let i = from; i < list.length; i++) {
      const m = list[i];
      if (m.senderPeerId === fromPeerId && m.recipientPeerId === toPeerId && !isFileOffer(m)) ids.push(m.id);
    }
    return { ids, cursor: { reshaped: entry.reshaped, length: list.length } };
  }

  function groupReceivedMessageIds(groupId: string, ownPeerId: string): Map<string, string[]> {
    const bySender = new Map<string, string[]>();
    for (const m of conversations.get(groupConversationKey(groupId))?.messages ?? []) {
      if (m.senderPeerId === ownPeerId || isFileOffer(m)) continue;
      const ids = bySender.get(m.senderPeerId);
      if (ids) ids.push(m.id);
      else bySender.set(m.senderPeerId, [m.id]);
    }
    return bySender;
  }

  function unsentMessages(ownPeerId: string, peerId: string): HeldMessage[] {
    return getConversation(ownPeerId, peerId).filter(
      (m) => m.senderPeerId === ownPeerId && !sentIds.has(m.id) && !failedIds.has(m.id) && !isFileOffer(m),
    );
  }

  function conversationPeers(peerId: string): string[] {
    const out = new Set<string>();
    for (const { pair } of conversations.values()) {
      if (!pair) continue;
      if (pair[0] === peerId) out.add(pair[1]);
      else if (pair[1] === peerId) out.add(pair[0]);
    }
    return [...out];
  }

  function getMessage(id: string): HeldMessage | undefined {
    return messagesById.get(id);
  }

  // ---- changing -----------------------------------------------------------

  /** `signed`: the author's time and signature of the edit, kept so the edited message can be relayed. */
  function editMessage(id: string, newBody: string, encrypted = false, signed?: SignedEdit): boolean {
    const held = messagesById.get(id);
    if (!held) return false;
    const editedAt = signed?.editedAt ?? now();
    const edited: HeldMessage = { ...held, body: newBody, encrypted, edited: true, editedAt };
    // The message's own signature no longer covers the body.
    if (signed) edited.signature = signed.signature;
    else delete edited.signature;
    awaitingIndex.delete(plaintextCacheKey(held));
    if (encrypted && edited.messageType === "text") awaitingIndex.add(plaintextCacheKey(edited));
    messagesById.set(id, edited);
    replaceById(messageList, edited);
    for (const key of keysOf(held)) {
      const entry = conversations.get(key);
      if (entry) replaceById(entry.messages, edited);
    }
    notifyMessagesChanged();
    (signed
      ? commands.dbEditMessage(id, newBody, encrypted, editedAt, signed.signature)
      : commands.dbEditMessage(id, newBody, encrypted, editedAt)
    ).catch((err) => log.db.error("failed to persist message edit:", err));
    if (!encrypted && edited.messageType === "text") {
      indexForSearch(id, newBody, edited.senderName ?? "", edited.timestamp);
    }
    return true;
  }

  function deleteMessage(id: string): boolean {
    const held = messagesById.get(id);
    if (!held) return false;
    unindex(held);
    removeById(messageList, id);
    forgetSenders();
    forgetMessage(held);
    rememberDeletedId(id);
    notifyMessagesChanged();
    commands.dbDeleteSingleMessage(id).catch((err) => log.db.error("failed to persist message deletion:", err));
    return true;
  }

  async function deleteConversation(a: string, b: string): Promise<void> {
    olderPages.delete(conversationKey(a, b));
    const between = (m: HeldMessage) =>
      (m.senderPeerId === a && m.recipientPeerId === b) || (m.senderPeerId === b && m.recipientPeerId === a);
    const taken: HeldMessage[] = [];
    for (let i = messageList.length - 1; i >= 0; i--) {
      if (between(messageList[i])) taken.push(messageList[i]);
    }
    if (taken.length > 0) {
      let kept = 0;
      for (const m of messageList) if (!between(m)) messageList[kept++] = m;
      messageList.length = kept;
      forgetSenders();
      for (const m of taken) {
        unindex(m);
        rememberDeletedId(m.id);
        forgetMessage(m);
      }
      notifyMessagesChanged();
    }
    try {
      await commands.dbDeleteMessagesForPeer(a, b);
    } catch (err) {
      log.db.error("failed to delete messages for peer:", err);
    }
  }

  async function clearAllMessages(): Promise<void> {
    const clearedIds = [...messageIdSet];
    olderPages.clear();
    messageList.length = 0;
    forgetSenders();
    messageIdSet.clear();
    messagesById.clear();
    plaintextCache.clear();
    awaitingIndex.clear();
    reactions.clearReactions();
    conversations.clear();
    sentIds.clear();
    deliveredIds.clear();
    readIds.clear();
    failedIds.clear();
    // The cleared ids join the deleted list (the back end records them too):
    // with an empty list, the next sync with a peer that still holds the
    // conversation would bring every message back.
    for (const id of clearedIds) addBounded(deletedIds, id, MAX_DELETED_IDS);
    notifyMessagesChanged();
    try {
      await commands.dbClearMessages();
    } catch (err) {
      log.db.error("failed to clear messages from database:", err);
      return;
    }
    // Rows that were stored but not held in memory are on the back end's
    // list now; held here too, they are refused when a peer offers them.
    try {
      for (const id of await commands.dbGetDeletedMessageIds()) deletedIds.add(id);
    } catch (err) {
      log.db.warn("failed to load deleted message IDs:", err);
    }
  }

  // ---- decryption and search ----------------------------------------------

  function getCachedPlaintext(message: HeldMessage): string | undefined {
    return plaintextCache.get(plaintextCacheKey(message));
  }

  function cachePlaintext(message: HeldMessage, text: string): void {
    const key = plaintextCacheKey(message);
    plaintextCache.set(key, text);
    trimOldest(plaintextCache, MAX_PLAINTEXT_CACHE);
    if (awaitingIndex.delete(key)) indexForSearch(message.id, text, message.senderName ?? "", message.timestamp);
  }

  /**
   * `decrypt_from_peer`, with callers asking for the same body while a
   * decryption of it is on its way sharing that one call.
   */
  function decryptFromPeer(remoteX25519PublicHex: string, remotePeerId: string, ciphertextHex: string): Promise<string> {
    const key = `${remoteX25519PublicHex}:${remotePeerId}:${ciphertextHex}`;
    const pending = decrypting.get(key);
    if (pending) return pending;
    const opening = commands.decryptFromPeer(remoteX25519PublicHex, remotePeerId, ciphertextHex).finally(() => {
      if (decrypting.get(key) === opening) decrypting.delete(key);
    });
    decrypting.set(key, opening);
    return opening;
  }

  /** The plain text of a direct message: from the cache, else decrypted once and cached. */
  async function openDirectBody(message: HeldMessage, remoteX25519PublicHex: string, remotePeerId: string): Promise<string> {
    const cached = getCachedPlaintext(message);
    if (cached !== undefined) return cached;
    const text = await decryptFromPeer(remoteX25519PublicHex, remotePeerId, message.body);
    cachePlaintext(message, text);
    return text;
  }

  function indexForSearch(messageId: string, text: string, senderName: string, timestamp: number): void {
    commands
      .dbIndexMessage({ messageId, plaintextBody: text, senderName, timestamp })
      .catch((err) => log.db.warn("failed to index message for search:", err));
  }

  async function searchMessages(query: string, limit?: number): Promise<SearchResult[]> {
    if (query.trim() === "") return [];
    return commands.dbSearchMessages(query, limit);
  }

  /** Copies with plain bodies where a key and the back end allow; held records stay as they are. */
  async function decryptConversation(
    ownPeerId: string,
    peerId: string,
    keyLookup: (peerId: string) => string | undefined | null,
  ): Promise<HeldMessage[]> {
    const out: HeldMessage[] = [];
    for (const message of getConversation(ownPeerId, peerId)) {
      if (!message.encrypted) {
        out.push(message);
        continue;
      }
      const cached = getCachedPlaintext(message);
      if (cached !== undefined) {
        out.push({ ...message, body: cached });
        continue;
      }
      const other = message.senderPeerId === ownPeerId ? message.recipientPeerId : message.senderPeerId;
      // A message filed under a rotated peer's new id was sealed with its old
      // one, unless it was edited since under the new id.
      const sealed = sealedWith.get(message.id);
      const candidates = sealed === undefined ? [other] : message.edited ? [other, sealed] : [sealed, other];
      let opened: string | null = null;
      let failure: unknown = null;
      for (const peer of candidates) {
        // An empty key or a placeholder left by an identity rotation is no key.
        const key = keyLookup(peer);
        if (!isHexKey(key)) continue;
        try {
          opened = await openDirectBody(message, key, peer);
          break;
        } catch (err) {
          failure = err;
        }
      }
      if (opened !== null) out.push({ ...message, body: opened });
      else {
        if (failure !== null) log.crypto.warn("failed to decrypt message", failure);
        out.push(message);
      }
    }
    return out;
  }

  // ---- display names ------------------------------------------------------

  function setDisplayName(peerId: string, name: string): void {
    if (name === "") return;
    displayNames.set(peerId, name);
    if (storedNames.get(peerId) === name) return;
    storedNames.set(peerId, name);
    commands.dbUpdateKnownKeyDisplayName(peerId, name).catch((err) => {
      // The next time the peer names itself, the write is tried again.
      if (storedNames.get(peerId) === name) storedNames.delete(peerId);
      log.db.warn("failed to persist display name:", err);
    });
  }

  function loadDisplayNames(records: readonly KnownKeyRecord[]): void {
    for (const record of records) {
      if (record.displayName === "") continue;
      displayNames.set(record.peerId, record.displayName);
      storedNames.set(record.peerId, record.displayName);
    }
  }

  /**
   * Per sender, its newest held message that carries a name. Views ask for
   * the names of every contact at each redraw, most of whom sent nothing
   * held: a walk of the whole list for each of them was most of a page's
   * time while a long history came in. Kept as messages come in; read again
   * from the list, once for every sender, after a message leaves it or is
   * renamed (that may have been a sender's newest).
   */
  let senderNames: Map<string, { id: string; name: string }> | null = null;

  function noteSender(m: HeldMessage): void {
    if (senderNames === null || !m.senderName) return;
    const newest = senderNames.get(m.senderPeerId);
    if (newest === undefined || newest.id < m.id) senderNames.set(m.senderPeerId, { id: m.id, name: m.senderName });
  }

  function forgetSenders(): void {
    senderNames = null;
  }

  function findDisplayName(peerId: string): string | undefined {
    const known = displayNames.get(peerId);
    if (known !== undefined) return known;
    if (senderNames === null) {
      senderNames = new Map();
      for (let i = messageList.length - 1; i >= 0; i--) {
        const m = messageList[i];
        if (m.senderName && !senderNames.has(m.senderPeerId)) senderNames.set(m.senderPeerId, { id: m.id, name: m.senderName });
      }
    }
    return senderNames.get(peerId)?.name;
  }

  function displayNameOrUnknown(peerId: string): string {
    return findDisplayName(peerId) ?? `Unknown (${peerId.slice(-6)})`;
  }

  // ---- loading, eviction, expiry ------------------------------------------

  function scheduleEviction(): void {
    if (messageList.length <= MAX_MESSAGES || evictionPending) return;
    evictionPending = true;
    deferIdle(runEviction);
  }

  function runEviction(): void {
    evictionPending = false;
    if (messageList.length <= MAX_MESSAGES) return;
    const evicted = messageList.splice(0, Math.min(EVICTION_BATCH, messageList.length - MAX_MESSAGES));
    forgetSenders();
    // The evicted are the smallest ids, so in every conversation they form
    // the head of its list: count them per list and cut each list once.
    const heads = new Map<string, number>();
    for (const m of evicted) {
      for (const key of keysOf(m)) {
        const at = heads.get(key) ?? 0;
        if (conversations.get(key)?.messages[at]?.id === m.id) heads.set(key, at + 1);
      }
      messageIdSet.delete(m.id);
      messagesById.delete(m.id);
      awaitingIndex.delete(plaintextCacheKey(m));
      sentIds.delete(m.id);
      deliveredIds.delete(m.id);
      readIds.delete(m.id);
      failedIds.delete(m.id);
    }
    for (const [key, n] of heads) {
      const entry = conversations.get(key);
      if (!entry) continue;
      entry.messages.splice(0, n);
      entry.reshaped = ++reshapeStamp;
      if (entry.messages.length === 0) conversations.delete(key);
      // What went is still stored: the pair can page back to it.
      if (entry.pair) {
        const head = entry.messages[0];
        if (head) olderPages.set(key, { a: entry.pair[0], b: entry.pair[1], before: head.id });
        else olderPages.delete(key);
      }
    }
    log.db.info(`evicted ${evicted.length} oldest messages from memory cache`);
    notifyMessagesChanged();
  }

  // ---- the user's retired ids ---------------------------------------------

  /** Each id the user held before rotating the identity keys, to the id held now. */
  const ownAliases = new Map<string, string>();

  /**
   * The ids the user's own messages carried before a rotation: messages in
   * memory name the current id in their place, so they are the user's own,
   * in the same conversations. The stored rows keep the ids they were sent
   * under (the back end opens them with the retired keys).
   */
  function setOwnAliases(retiredIds: readonly string[], currentId: string): void {
    ownAliases.clear();
    for (const id of retiredIds) if (id !== currentId) ownAliases.set(id, currentId);
  }

  function asOwn<T extends HeldMessage>(message: T): T {
    if (ownAliases.size === 0) return message;
    const sender = ownAliases.get(message.senderPeerId);
    const recipient = ownAliases.get(message.recipientPeerId);
    if (sender === undefined && recipient === undefined) return message;
    return { ...message, senderPeerId: sender ?? message.senderPeerId, recipientPeerId: recipient ?? message.recipientPeerId };
  }

  // ---- peers' retired ids ---------------------------------------------------

  /** A peer's id before a rotation we took, to the id it is known under now. */
  const peerAliases = new Map<string, string>();
  /** For a message moved to a peer's new id: the id it was sealed with (its pair key mixes it in). */
  const sealedWith = new Map<string, string>();

  /**
   * A rotated peer's earlier messages are filed under its new id, so the
   * conversation goes on as one. The stored rows keep the ids they were sent
   * under; only the held copies move, and their bodies still open with the
   * old id's key.
   */
  function setPeerAliases(aliases: ReadonlyMap<string, string>): void {
    peerAliases.clear();
    for (const [oldId, newId] of aliases) if (oldId !== newId) peerAliases.set(oldId, newId);
    if (peerAliases.size === 0) return;
    let moved = false;
    for (const held of [...messagesById.values()]) {
      const renamed = asCurrentPeer(held);
      if (renamed === held) continue;
      unindex(held);
      messagesById.set(renamed.id, renamed);
      replaceById(messageList, renamed);
      forgetSenders();
      indexConversation(renamed);
      moved = true;
    }
    if (moved) notifyMessagesChanged();
  }

  function sealedPeerOf(messageId: string): string | undefined {
    return sealedWith.get(messageId);
  }

  function asCurrentPeer<T extends HeldMessage>(message: T): T {
    if (peerAliases.size === 0) return message;
    const sender = peerAliases.get(message.senderPeerId);
    const recipient = peerAliases.get(message.recipientPeerId);
    if (sender === undefined && recipient === undefined) return message;
    const original = sender !== undefined ? message.senderPeerId : message.recipientPeerId;
    if (!sealedWith.has(message.id)) sealedWith.set(message.id, original);
    return { ...message, senderPeerId: sender ?? message.senderPeerId, recipientPeerId: recipient ?? message.recipientPeerId };
  }

  /** Takes a stored record into memory; false when it is held or deleted already. */
  function takeRecord(stored: MessageRecord, unindexed = false): boolean {
    const record = asCurrentPeer(asOwn(stored));
    if (messageIdSet.has(record.id) || deletedIds.has(record.id)) return false;
    // A row that arrived by sync was stored without its plain text in the index.
    if (unindexed && record.encrypted && record.messageType === "text") awaitingIndex.add(plaintextCacheKey(record));
    messageIdSet.add(record.id);
    messagesById.set(record.id, record);
    const level = record.deliveryStatus ?? 0;
    if (level >= 1) rememberSentId(record.id);
    if (level >= 2) deliveredIds.add(record.id);
    if (level >= 3) readIds.add(record.id);
    insertById(messageList, record);
    noteSender(record);
    indexConversation(record);
    return true;
  }

  async function loadDeletedIds(): Promise<void> {
    await pruneDeletedIds();
    await readDeletedIds();
  }

  // Pruning is housekeeping: when it fails, the ids are loaded all the
  // same, so a deleted message cannot come back through a peer.
  async function pruneDeletedIds(): Promise<void> {
    try {
      const pruned = await commands.dbPruneDeletedIds(MAX_DELETED_IDS);
      if (pruned > 0) log.db.info(`pruned ${pruned} stale deleted message IDs`);
    } catch (err) {
      log.db.warn("failed to prune deleted message IDs:", err);
    }
  }

  async function readDeletedIds(): Promise<void> {
    try {
      const ids = await commands.dbGetDeletedMessageIds();
      for (const id of ids) deletedIds.add(id);
      log.db.info(`loaded ${ids.length} deleted message IDs`);
    } catch (err) {
      log.db.warn("failed to load deleted message IDs:", err);
    }
  }

  /**
   * Takes a page of stored records (ascending ids) into memory in one merge
   * per list; the number taken. Held and deleted ids are skipped.
   */
  function takeRecords(records: readonly MessageRecord[]): number {
    const fresh: MessageRecord[] = [];
    const sent: string[] = [];
    for (const stored of records) {
      const record = asCurrentPeer(asOwn(stored));
      if (messageIdSet.has(record.id) || deletedIds.has(record.id)) continue;
      messageIdSet.add(record.id);
      messagesById.set(record.id, record);
      const level = record.deliveryStatus ?? 0;
      if (level >= 1) sent.push(record.id);
      if (level >= 2) deliveredIds.add(record.id);
      if (level >= 3) readIds.add(record.id);
      fresh.push(record);
    }
    rememberStoredSentIds(sent);
    if (fresh.length === 0) return 0;
    mergeById(messageList, fresh);
    for (const record of fresh) noteSender(record);
    const byList = new Map<string, { pair: readonly [string, string] | null; items: MessageRecord[] }>();
    const into = (key: string, pair: readonly [string, string] | null, record: MessageRecord) => {
      const bucket = byList.get(key);
      if (bucket) bucket.items.push(record);
      else byList.set(key, { pair, items: [record] });
    };
    for (const record of fresh) {
      const a = record.senderPeerId;
      const b = record.recipientPeerId;
      into(conversationKey(a, b), a < b ? [a, b] : [b, a], record);
      if (isGroup(b)) into(groupConversationKey(b), null, record);
    }
    for (const [key, { pair, items }] of byList) {
      let entry = conversations.get(key);
      if (!entry) {
        entry = { messages: [], pair, reshaped: ++reshapeStamp };
        conversations.set(key, entry);
      }
      mergeById(entry.messages, items);
      entry.reshaped = ++reshapeStamp;
    }
    return fresh.length;
  }

  async function ownPeerIdForLoad(): Promise<string> {
    try {
      return (await commands.getIdentityInfo())?.public_key ?? "";
    } catch {
      return "";
    }
  }

  /**
   * Start-up reads the newest page of every conversation and the user's
   * messages still queued, however old, so the sidebar and an opened
   * conversation show at once and every queued message goes out with its
   * peer's next channel. The older rows then come in page by page, up to
   * the memory bound, without holding start-up back; `whenWhole` tells when
   * they are in. Until then the lists peers compare against (known and
   * missing ids) lack them: a peer may hand back rows this device holds
   * (they are taken where they belong, and storing them changes nothing),
   * and an older row the peer lacks goes out at a later sync.
   */
  async function loadMessages(start: MessageLoadStart = {}): Promise<void> {
    // The newest pages need no own id and go out first, ahead of the
    // start-up's other reads; the user's messages still queued, however
    // old, are asked for once the own id is known and the newest pages are
    // in (they matter when a channel opens, not on the first screen, and
    // the back end would take them in turn with the first screen's reads).
    // The deleted ids go out beside the newest pages; only the taking of
    // records waits for what decides where they belong.
    const newest = settled(commands.dbGetRecentMessages(START_PAGE, ""));
    const ownPeerId = start.ownPeerId ?? ownPeerIdForLoad();
    const queued = Promise.all([ownPeerId, newest]).then(([own]): Promise<Read<MessageRecord[]>> => (own ? settled(commands.dbGetRecentMessages(0, own)) : Promise.resolve({ ok: true, value: [] })));
    // The list is read before it is pruned: the pruning is a write, which
    // holds every read of the start-up back, and an entry it drops only
    // stays in memory until the next start.
    const deletedLoaded = readDeletedIds();
    // What the first screen does not show goes behind the newest pages: the
    // pruning, and the reactions (as many as the history holds), shown only
    // when a conversation opens.
    const behind = newest.then(() => Promise.all([pruneDeletedIds(), reactions.loadReactions()]));
    await deletedLoaded;
    if (start.after) await start.after.catch(() => {});
    let filling: Promise<void> = Promise.resolve();
    // A queued message among the newest comes in both answers: counted once.
    const answered = new Set<string>();
    const take = (read: Read<MessageRecord[]>): void => {
      if (!read.ok) {
        log.db.warn("failed to load messages from SQLite:", read.error);
        return;
      }
      for (const record of read.value) answered.add(record.id);
      if (takeRecords(read.value) > 0) notifyMessagesChanged();
    };
    const first = await newest;
    take(first);
    if (first.ok) notePagesAfterStart(first.value);
    start.onShown?.();
    take(await queued);
    if (answered.size > 0) log.db.info(`loaded ${answered.size} messages from SQLite`);
    if (first.ok) filling = fillOlderPages();
    wholeAfter = filling;
    await behind;
    startExpirySweep();
  }

  let wholeAfter: Promise<void> = Promise.resolve();

  /** Resolves once the stored history is held as far as memory allows (the start-up's older pages are in). */
  function whenWhole(): Promise<void> {
    return wholeAfter;
  }

  /**
   * The start-up read answers, for every pair, its newest START_PAGE rows
   * (or all it has), and a read with the own id maybe older queued ones
   * too: the START_PAGE-th newest
   * answered row is where its next older page ends. Counted on the answer,
   * not on what memory took: a row on the deleted list still takes a place.
   */
  function notePagesAfterStart(records: readonly MessageRecord[]): void {
    const byPair = new Map<string, { pair: [string, string]; ids: string[] }>();
    for (const record of records) {
      const a = record.senderPeerId;
      const b = record.recipientPeerId;
      const key = conversationKey(a, b);
      const entry = byPair.get(key);
      if (entry) entry.ids.push(record.id);
      else byPair.set(key, { pair: a < b ? [a, b] : [b, a], ids: [record.id] });
    }
    for (const [key, { pair, ids }] of byPair) {
      if (ids.length < START_PAGE) continue;
      olderPages.set(key, { a: pair[0], b: pair[1], before: ids[ids.length - START_PAGE] });
    }
  }

  /**
   * Holds back the start-up's older pages until the returned release is
   * called (or OLDER_PAGES_HOLD_MS have passed): none is asked for, and one
   * already on its way is taken into memory only after the release. A view
   * takes a hold while it opens a conversation: a page landing then costs a
   * merge, a redraw of what shows the lists and a rebuild of the list being
   * opened, and its reads fill the idle moments in which the open waits for
   * its decryptions. Releasing twice is harmless.
   */
  function holdOlderPages(): () => void {
    const hold = Symbol("older pages held");
    holds.add(hold);
    const timer = setTimeout(release, OLDER_PAGES_HOLD_MS);
    function release(): void {
      clearTimeout(timer);
      if (!holds.delete(hold) || holds.size > 0) return;
      const waiting = unheld;
      unheld = [];
      for (const go of waiting) go();
    }
    return release;
  }

  /** An idle moment with no hold taken; a hold taken meanwhile is waited out too. */
  async function backgroundTurn(): Promise<void> {
    do {
      if (holds.size > 0) await new Promise<void>((resolve) => unheld.push(resolve));
      await new Promise<void>((resolve) => deferIdle(resolve));
    } while (holds.size > 0);
  }

  async function fillOlderPages(): Promise<void> {
    // Each page waits for an idle moment: start-up's own calls and the first
    // paint go first, and an answer of many rows never lands in the middle
    // of them.
    try {
      for (const key of [...olderPages.keys()]) {
        while (olderPages.has(key) && messageList.length < MAX_MESSAGES) {
          await backgroundTurn();
          await loadOlderPage(key, FILL_PAGE, true);
        }
        if (messageList.length >= MAX_MESSAGES) break;
      }
    } catch (err) {
      // What is not in stays readable a page at a time from the views.
      log.db.warn("failed to load older messages from SQLite:", err);
    }
    scheduleEviction();
  }

  /**
   * One older page of a pair; the rows taken. Calls for a pair on their way
   * share one read. A `background` page is taken in a background turn of its
   * own, not in the task that parsed its answer: the parse and the merge of
   * one page in one task were the fill's longest tasks, and input waited
   * behind them.
   */
  function loadOlderPage(key: string, limit: number, background = false): Promise<number> {
    const pending = pageLoads.get(key);
    if (pending) return pending;
    const cursor = olderPages.get(key);
    if (!cursor) return Promise.resolve(0);
    const load = commands
      .dbGetMessagesBefore(cursor.a, cursor.b, cursor.before, limit)
      .then(async (records) => {
        if (background) await backgroundTurn();
        // The pair may have been deleted or cleared meanwhile.
        if (olderPages.get(key) !== cursor) return 0;
        if (records.length < limit) olderPages.delete(key);
        else olderPages.set(key, { ...cursor, before: records[0].id });
        const taken = takeRecords(records);
        if (taken > 0) notifyMessagesChanged();
        return taken;
      })
      .finally(() => {
        if (pageLoads.get(key) === load) pageLoads.delete(key);
      });
    pageLoads.set(key, load);
    return load;
  }

  function hasOlderMessages(a: string, b: string): boolean {
    return olderPages.has(conversationKey(a, b));
  }

  function groupPageKeys(groupId: string): string[] {
    const keys: string[] = [];
    for (const [key, cursor] of olderPages) if (cursor.a === groupId || cursor.b === groupId) keys.push(key);
    return keys;
  }

  function hasOlderGroupMessages(groupId: string): boolean {
    return groupPageKeys(groupId).length > 0;
  }

  /** The next older page of a direct conversation; the rows taken (0 when it is held whole). Failures are logged. */
  async function loadOlderMessages(a: string, b: string): Promise<number> {
    try {
      return await loadOlderPage(conversationKey(a, b), OLDER_PAGE);
    } catch (err) {
      log.db.warn("failed to load older messages:", err);
      return 0;
    }
  }

  /** A group's messages are stored under each sender's pair with the group: one older page of each. */
  async function loadOlderGroupMessages(groupId: string): Promise<number> {
    let taken = 0;
    for (const key of groupPageKeys(groupId)) {
      try {
        taken += await loadOlderPage(key, OLDER_PAGE);
      } catch (err) {
        log.db.warn("failed to load older group messages:", err);
      }
    }
    return taken;
  }

  async function loadNewMessages(): Promise<void> {
    const lastId = messageList[messageList.length - 1]?.id ?? "";
    try {
      const records = await commands.dbGetMessagesSince(lastId);
      let taken = 0;
      for (const record of records) if (takeRecord(record, true)) taken++;
      if (taken > 0) {
        scheduleEviction();
        notifyMessagesChanged();
      }
      if (records.length > 0) log.db.info(`incrementally loaded ${records.length} new messages from SQLite`);
    } catch (err) {
      log.db.warn("failed to load new messages from SQLite:", err);
    }
  }

  /**
   * The ids a change set touched that the incremental load will not show:
   * held ones (edited or removed) and those older than the newest held one.
   * Asked before that load, so the rows it takes do not count as held.
   */
  function idsBeyondIncrementalLoad(ids: Iterable<string>): Set<string> {
    const newest = messageList[messageList.length - 1]?.id ?? "";
    const out = new Set<string>();
    for (const id of ids) if (messageIdSet.has(id) || (id < newest && !deletedIds.has(id))) out.add(id);
    return out;
  }

  /**
   * The stored rows of these ids. A row is read in its conversation (its
   * sender and recipient, from memory or from `located`), one row each;
   * only when some id is found in neither is the whole table read.
   */
  async function readRows(ids: ReadonlySet<string>, located?: ReadonlyMap<string, readonly [string, string]>): Promise<MessageRecord[]> {
    const pairs: Array<[string, readonly [string, string]]> = [];
    for (const id of ids) {
      const held = messagesById.get(id);
      const pair = held ? ([held.senderPeerId, held.recipientPeerId] as const) : located?.get(id);
      if (!pair) return commands.dbGetAllMessages();
      pairs.push([id, pair]);
    }
    // The newest row before the id's successor is the row itself, when it is stored.
    const rows = await Promise.all(pairs.map(([id, [a, b]]) => commands.dbGetMessagesBefore(a, b, `${id}\u0000`, 1)));
    const out: MessageRecord[] = [];
    rows.forEach((found, i) => {
      if (found.length > 0 && found[found.length - 1].id === pairs[i][0]) out.push(found[found.length - 1]);
    });
    return out;
  }

  /**
   * Brings memory in line with the stored rows of these ids: rows not held
   * are taken, held ones whose body or edit mark changed are replaced, held
   * ones whose row is gone are dropped. Reads only these rows when each
   * one's conversation is known (see readRows).
   */
  async function takeSyncedRecords(ids: ReadonlySet<string>, located?: ReadonlyMap<string, readonly [string, string]>): Promise<void> {
    if (ids.size === 0) return;
    const records = await readRows(ids, located);
    const stored = new Set<string>();
    let changed = false;
    for (const record of records) {
      if (!ids.has(record.id)) continue;
      stored.add(record.id);
      const held = messagesById.get(record.id);
      if (!held) {
        if (takeRecord(record, true)) changed = true;
        continue;
      }
      if (held.body === record.body && held.encrypted === record.encrypted && (held.edited ?? false) === (record.edited ?? false)) continue;
      const updated: HeldMessage = { ...held, body: record.body, encrypted: record.encrypted, edited: record.edited, editedAt: record.editedAt };
      awaitingIndex.delete(plaintextCacheKey(held));
      if (updated.encrypted && updated.messageType === "text") awaitingIndex.add(plaintextCacheKey(updated));
      messagesById.set(updated.id, updated);
      replaceById(messageList, updated);
      for (const key of keysOf(held)) {
        const entry = conversations.get(key);
        if (entry) replaceById(entry.messages, updated);
      }
      if (!updated.encrypted && updated.messageType === "text") {
        indexForSearch(updated.id, updated.body, updated.senderName ?? "", updated.timestamp);
      }
      changed = true;
    }
    for (const id of ids) {
      // A message whose own insert is still on its way is not gone.
      if (stored.has(id) || pendingInserts.has(id)) continue;
      // Removed on the other device, or by the change set's clean-up: a peer's
      // message list must not bring it back, held here or not.
      rememberDeletedId(id);
      const held = messagesById.get(id);
      if (!held) continue;
      unindex(held);
      removeById(messageList, id);
      forgetSenders();
      forgetMessage(held);
      changed = true;
    }
    if (changed) {
      scheduleEviction();
      notifyMessagesChanged();
    }
  }

  /**
   * Files under their group the held messages of groups that became known
   * after those messages were indexed (a group that reached this device
   * after its messages did): they show in the group at once.
   */
  function fileUnderGroups(groupIds: Iterable<string>): void {
    const wanted = new Set<string>();
    for (const id of groupIds) if (isGroup(id)) wanted.add(id);
    if (wanted.size === 0) return;
    const byGroup = new Map<string, HeldMessage[]>();
    for (const message of messageList) {
      if (!wanted.has(message.recipientPeerId)) continue;
      const list = byGroup.get(message.recipientPeerId);
      if (list) list.push(message);
      else byGroup.set(message.recipientPeerId, [message]);
    }
    let changed = false;
    for (const [groupId, items] of byGroup) {
      const key = groupConversationKey(groupId);
      let entry = conversations.get(key);
      if (!entry) {
        entry = { messages: [], pair: null, reshaped: ++reshapeStamp };
        conversations.set(key, entry);
      }
      const listed = new Set(entry.messages.map((m) => m.id));
      const missing = items.filter((m) => !listed.has(m.id));
      if (missing.length === 0) continue;
      mergeById(entry.messages, missing);
      entry.reshaped = ++reshapeStamp;
      changed = true;
    }
    if (changed) notifyMessagesChanged();
  }

  function setDisappearingTimer(peerId: string, durationMs: number): void {
    if (durationMs <= 0) disappearingTimers.delete(peerId);
    else disappearingTimers.set(peerId, durationMs);
  }

  function getDisappearingTimer(peerId: string): number | undefined {
    return disappearingTimers.get(peerId);
  }

  function sweepExpiredMessages(): number {
    const t = now();
    const expired = messageList.filter((m) => (m.expiresAt ?? 0) > 0 && (m.expiresAt ?? 0) <= t).map((m) => m.id);
    for (const id of expired) deleteMessage(id);
    return expired.length;
  }

  function startExpirySweep(): void {
    if (sweepTimer !== null) return;
    sweepTimer = setInterval(sweepExpiredMessages, EXPIRY_SWEEP_INTERVAL_MS);
  }

  return {
    createMessage,
    createFileOfferEntry,
    addMessage,
    /** Stores a held message again, with the same retries (a user's retry of a "failed" message). */
    persistMessage,
    markSent,
    markDelivered,
    markRead,
    markFailed,
    clearFailed,
    isSent,
    isFailed,
    getDeliveryStatus,
    getMessage,
    getConversation,
    getGroupConversation,
    getConversationIds,
    knownMessageIds,
    missingMessages,
    receivedMessageIds,
    receivedMessageIdsSince,
    groupReceivedMessageIds,
    unsentMessages,
    conversationPeers,
    subscribeMessages: notifier.subscribe,
    getMessagesVersion: notifier.getVersion,
    editMessage,
    deleteMessage,
    deleteConversation,
    clearAllMessages,
    setOwnAliases,
    setPeerAliases,
    sealedPeerOf,
    getCachedPlaintext,
    cachePlaintext,
    decryptFromPeer,
    openDirectBody,
    decryptConversation,
    indexForSearch,
    searchMessages,
    setDisplayName,
    loadDisplayNames,
    findDisplayName,
    displayNameOrUnknown,
    loadMessages,
    whenWhole,
    holdOlderPages,
    hasOlderMessages,
    hasOlderGroupMessages,
    loadOlderMessages,
    loadOlderGroupMessages,
    loadDeletedIds,
    loadNewMessages,
    idsBeyondIncrementalLoad,
    takeSyncedRecords,
    fileUnderGroups,
    setDisappearingTimer,
    getDisappearingTimer,
    sweepExpiredMessages,
    startExpirySweep,
    /** Wires the groups store in once it exists; only messages indexed afterwards see it. */
    setGroupLookup(lookup: (id: string) => boolean): void {
      isGroup = lookup;
    },
    /** How many messages memory holds (diagnosis and tests). */
    heldCount: (): number => messageList.length,
    isDeletedId: (id: string): boolean => deletedIds.has(id),
    subscribe: notifier.subscribe,
    getVersion: notifier.getVersion,
  };
}

export type MessageStoreApi = ReturnType<typeof createMessageStore>;
