// Conversation sync: brings this device and a peer up to date with each
// other whenever a data channel opens between them.
//
// Rules the rest of the interface relies on:
// 1. Change sets ("cr-sync-*") carry every conversation and may rewrite any
//    stored row, so they are exchanged only with the user's own other
//    devices: a connection whose peer id is the user's own and whose key
//    exchange proved the user's key. Every other peer
//    gets the message-level sync ("sync-request" / "sync-response") of the
//    conversation between the two and of the groups both belong to; a
//    "cr-sync-request" from such a peer is answered with a "sync-request".
// 2. A "sync-response" is kept only for the conversation with its sender or
//    for a held group that lists both the sender and the message's author; a
//    record its author did not hand over needs the author's signature, the
//    user's own records come only from the user's own devices, and a keyed
//    group takes no plain record (./relayedMessages). Everything else is
//    dropped and counted in "sync.dropped".
// 3. Answers go out in pages the receiver accepts (MAX_MESSAGE_SIZE bytes,
//    MAX_CHANGES changes, MAX_SYNC_MESSAGES records), paced on the channel's
//    buffer; change sets are cut only between db_versions. The receiver
//    handles one peer's messages in arrival order, so pages apply in order
//    and its bookmark is the highest version applied. The stores take what
//    the pages brought behind the applies, a burst of pages in one pass.
// 4. A bookmark counts in one site's numbering: a peer announcing another
//    site id starts again from 0.
// 5. Edits and deletions of own messages that a peer could not be told of
//    wait in the outbox and go out at its next channel.
// 6. What the user wrote or reacted on the other device reaches the peers
//    whose channel this device holds: they are asked to sync (messages), or
//    told (reactions, ./reactionForwarding).

import { incrementMetric as realIncrementMetric } from "../../base/metrics";
import type { MetricName } from "../../base/metrics";
import { log } from "../../base/log";
import type { ChatMessagePayload, CrChange, IdentityInfo } from "../../base/records";
import type { PeerMessage, PeerMessageHandler, RegisteredMessageType } from "../protocol/dispatcher";
import {
  MAX_BODY_LENGTH,
  MAX_ENCRYPTED_BODY_LENGTH,
  MAX_KNOWN_IDS,
  MAX_MESSAGE_SIZE,
  MAX_SYNC_MESSAGES,
  peer8,
} from "../protocol/limits";
import { isFiniteNumber, isInteger, isNonEmptyString, isRecord, isStringList } from "../protocol/validators";
import type { Ref } from "../../stores/session/contexts";
import { wire } from "../../stores/session/wire";
import { loadBookmarks, noteSiteId, saveBookmark } from "../../stores/sync/bookmarks";
import type { BookmarkCommands, BookmarkMap, SyncBookmark } from "../../stores/sync/bookmarks";
import type { OutboxEntry, SyncOutbox } from "../../stores/sync/outbox";
import { isChannelVerified, whenChannelVerified } from "../protocol/verifiedChannels";
import { realAuthorship } from "../groups/authorship";
import type { AuthorshipBackEnd } from "../groups/authorship";
import { takeRelayedMessages } from "./relayedMessages";
import { withoutRemovedMembersPosts } from "./removedPosts";
import { touchedReactionRows } from "./reactionForwarding";
import { groupInvites } from "../../stores/groups/groupInvites";
import type { RelayGroupAccess } from "./relayedMessages";
import { answerRanges, differingRanges, rangeBatches, readRanges, sortedIds, wholeRange } from "./syncRanges";
import type { IdRange } from "./syncRanges";
import { MAX_CHANGES, messageResponseText, changeResponseText, pageChanges, pageMessages, syncWire } from "./pages";

/** The tables the user's own devices replicate; a change of any other is refused. */
export const ALLOWED_TABLES: ReadonlySet<string> = new Set([
  "messages",
  "contacts",
  "groups",
  "group_members",
  "group_keys",
  "message_reactions",
  "deleted_messages",
  "left_groups",
]);
/** The tables whose rows the interface's stores hold besides messages. */
export type SyncedTable = "contacts" | "groups" | "group_members" | "group_keys" | "message_reactions" | "left_groups";
export const CHANGESET_BUDGET = 1_048_576;
/** The one column whose values are message bodies, encrypted ones included. */
export const BODY_COLUMN = "body";
export const PUSH_DEBOUNCE_MS = 200;
export const START_RETRY_BASE_MS = 1_000;
export const START_ATTEMPTS = 3;
/** A page waits while the channel holds more than this unsent. */
export const PACE_HIGH_WATER_BYTES = 1_048_576;
export const PACE_POLL_MS = 20;
/** Changes read from the back end at a time while answering: a long history is never held whole. */
export const EXPORT_CHUNK = 10_000;
/** The first part is read smaller: the first page then leaves without waiting for a whole part's read. */
export const FIRST_EXPORT_CHUNK = 2_000;
/** The stores take applied pages at most this often; a page after a quiet spell is taken at once. */
export const INTAKE_INTERVAL_MS = 300;
/** Most changes of queued pages handed to the back end in one call (the pages are never split). */
export const APPLY_GROUP_CHANGES = 10_000;
/** A peer's next page is taken from its channel only while fewer changes than this wait for their apply. */
export const APPLY_QUEUE_CHANGES = 20_000;
/** A gap asks the peer again at most this often. */
export const GAP_ASK_MS = 10_000;

/** The part of a peer connection sync uses. */
export interface SyncConnection {
  readonly isOpen: boolean;
  send(text: string): boolean;
  readonly maxMessageSize?: number;
  readonly bufferedAmount?: number;
}

export interface SyncConnections {
  get(peerId: string): SyncConnection | undefined;
}

/** What sync reads of the session (a `SyncContext` fits). */
export interface SyncCtx {
  connMgr: SyncConnections;
  crSyncMap: Map<string, unknown>;
  localSiteId: string | null;
  localPeerId: string | null;
}

/** What the handlers read of the session (a `HandlerContext` fits). */
export interface SyncHandlerCtx extends SyncCtx {
  identityRef: Ref<IdentityInfo | null>;
}

export interface SyncCommands extends BookmarkCommands {
  /** With a limit, the answer ends at a version boundary at or after that many changes; ask again from its last version. */
  dbGetChangesSince(peerSiteId: string, sinceVersion: number, limit?: number): Promise<CrChange[]>;
  dbApplyChanges(changes: CrChange[]): Promise<number>;
}

export interface SyncMessageAccess {
  knownMessageIds(a: string, b: string, groupIds?: readonly string[]): string[];
  missingMessages(a: string, b: string, knownIds: Iterable<string>, groupIds?: readonly string[]): ChatMessagePayload[];
  addMessage(message: ChatMessagePayload): boolean;
  loadNewMessages(): Promise<void>;
  /** Of the ids a change set touched, those `loadNewMessages` will not show (asked before it runs). */
  idsBeyondIncrementalLoad(ids: Iterable<string>): Set<string>;
  /** Shows the stored state of rows that a change set added before the newest held one, edited or removed; `located` names the conversation of rows not held. */
  takeSyncedRecords(ids: ReadonlySet<string>, located?: ReadonlyMap<string, readonly [string, string]>): Promise<void>;
  /** Resolves once the stored history is held (start-up reads it in pages behind the first screen). */
  whenWhole?(): Promise<void>;
}

export interface SyncGroupAccess extends RelayGroupAccess {
  getGroups(): ReadonlyArray<{ id: string; members: readonly string[] }>;
  getGroup(id: string): { members: readonly string[] } | undefined;
}

/** What the intake knows of the change set besides its tables. */
export interface SyncedBatch {
  ctx: SyncCtx;
  /** The reaction rows it touched (./reactionForwarding keys). */
  reactionRows: ReadonlySet<string>;
}

/** Takes into the stores the rows a change set brought, per table touched. */
export interface SyncedIntake {
  takeSyncedTables(tables: ReadonlySet<SyncedTable>, batch?: SyncedBatch): Promise<void>;
}

export interface SyncCoordinatorDeps {
  commands: SyncCommands;
  /** Absent: only messages are taken into memory. */
  intake?: SyncedIntake;
  messages: SyncMessageAccess;
  groups: SyncGroupAccess;
  outbox: Pick<SyncOutbox, "pendingFor" | "remove">;
  incrementMetric?: (name: MetricName) => void;
  sleep?: (ms: number) => Promise<void>;
  authorship?: AuthorshipBackEnd;
}

function realSleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** The id inside a key as quote() writes a text: '...' with '' for a quote. */
export function idOfPk(pk: string): string | null {
  if (pk.length < 2 || pk[0] !== "'" || pk[pk.length - 1] !== "'") return null;
  return pk.slice(1, -1).replace(/''/g, "'");
}

/** Longest accepted `val` of a change: bodies as long as an encrypted body may be. */
export function maxValLength(cid: string): number {
  return cid === BODY_COLUMN ? MAX_ENCRYPTED_BODY_LENGTH : MAX_BODY_LENGTH;
}

export function isValidChange(change: unknown): change is CrChange {
  if (!isRecord(change)) return false;
  return (
    typeof change.table === "string" &&
    typeof change.pk === "string" &&
    typeof change.cid === "string" &&
    (change.val === null || typeof change.val === "string") &&
    isFiniteNumber(change.colVersion)
  );
}

export interface FilteredChanges {
  kept: CrChange[];
  /** db_version of the first change the budget dropped; null when none was. */
  budgetCutAt: number | null;
  total: number;
}

/**
 * The changes of a response that may be applied, in order. A row one of
 * whose changes is refused is refused whole: applying the rest would store
 * the row without the refused value (an empty body, say) and its later
 * arrival would then lose to the row's other columns' versions.
 */
export function filterChanges(list: readonly unknown[]): FilteredChanges {
  const refusedRows = new Set<string>();
  const rowKey = (table: string, pk: string) => `${table}\u0000${pk}`;
  for (const change of list) {
    if (!isRecord(change) || typeof change.table !== "string" || typeof change.pk !== "string") continue;
    if (!isValidChange(change)) {
      refusedRows.add(rowKey(change.table, change.pk));
      continue;
    }
    if (!ALLOWED_TABLES.has(change.table)) {
      log.sync.warn(`rejected change for disallowed table "${change.table}"`);
      continue;
    }
    if (typeof change.val === "string" && change.val.length > maxValLength(change.cid)) {
      log.sync.warn("rejected change with oversized val field");
      refusedRows.add(rowKey(change.table, change.pk));
    }
  }
  const filtered: CrChange[] = [];
  for (const change of list) {
    if (!isValidChange(change) || !ALLOWED_TABLES.has(change.table)) continue;
    if (refusedRows.has(rowKey(change.table, change.pk))) continue;
    filtered.push(change);
  }
  let total = 0;
  let budgetCutAt: number | null = null;
  const kept: CrChange[] = [];
  for (const change of filtered) {
    total += change.table.length + change.pk.length + change.cid.length + (change.val?.length ?? 0) + 20;
    if (total <= CHANGESET_BUDGET && budgetCutAt === null) kept.push(change);
    else if (budgetCutAt === null) budgetCutAt = change.dbVersion;
  }
  return { kept, budgetCutAt, total };
}

/** The bookmark after applying `kept`; null leaves it as it was. */
export function nextBookmarkVersion(kept: readonly CrChange[], budgetCutAt: number | null): number | null {
  let best: number | null = null;
  for (const change of kept) {
    if (typeof change.dbVersion !== "number") continue;
    if (budgetCutAt !== null && change.dbVersion >= budgetCutAt) continue;
    if (best === null || change.dbVersion > best) best = change.dbVersion;
  }
  return best;
}

export interface ChangeSummary {
  /** Message ids whose row a change touched, a deletion or a blocklisting included. */
  touched: Set<string>;
  /** Message ids removed there: a row's tombstone, or an id put on the blocklist. */
  deleted: Set<string>;
  /** Sender and recipient of touched messages, where the changes carry both. */
  located: Map<string, readonly [string, string]>;
  /** The other tables the stores hold that a change touched. */
  tables: Set<SyncedTable>;
}

/** What an applied list of changes means for the stores. */
export function whatChanged(kept: readonly CrChange[]): ChangeSummary {
  const touched = new Set<string>();
  const deleted = new Set<string>();
  const ends = new Map<string, { sender?: string; recipient?: string }>();
  const tables = new Set<SyncedTable>();
  for (const change of kept) {
    if (change.table === "messages" || change.table === "deleted_messages") {
      const id = idOfPk(change.pk);
      if (id === null) continue;
      touched.add(id);
      // cid "" is a row's deletion on the other device; a blocklisted id is
      // one deleted there (a blocklist row's own deletion is only pruning).
      if (change.table === "messages" ? change.cid === "" : change.cid !== "") deleted.add(id);
      if (change.table === "messages" && change.val !== null && (change.cid === "sender_peer_id" || change.cid === "recipient_peer_id")) {
        const end = ends.get(id) ?? {};
        if (change.cid === "sender_peer_id") end.sender = change.val;
        else end.recipient = change.val;
        ends.set(id, end);
      }
      continue;
    }
    if (ALLOWED_TABLES.has(change.table)) tables.add(change.table as SyncedTable);
  }
  const located = new Map<string, readonly [string, string]>();
  for (const [id, { sender, recipient }] of ends) if (sender !== undefined && recipient !== undefined) located.set(id, [sender, recipient]);
  return { touched, deleted, located, tables };
}

/**
 * The bookmark after a page applied: the page's own (`applied`, null when
 * it gives none) but never at or past the lowest version of a page of the
 * same answer that failed, and never back below where it stood.
 */
export function bookmarkAfterApply(current: number, applied: number | null, failedFrom: number | undefined): number | null {
  if (applied === null) return null;
  if (failedFrom === undefined) return applied;
  return Math.max(current, Math.min(applied, failedFrom - 1));
}

export function createSyncCoordinator(deps: SyncCoordinatorDeps) {
  const { commands, messages, groups, outbox } = deps;
  const incrementMetric = deps.incrementMetric ?? realIncrementMetric;
  const sleep = deps.sleep ?? realSleep;
  const authorship = deps.authorship ?? realAuthorship;
  let pushTimer: ReturnType<typeof setTimeout> | null = null;
  /** Per peer, the lowest version of a page of the current answer that failed to apply. */
  const failedFrom = new Map<string, number>();
  /** Per peer, the answer going out now: a later one waits, so pages never interleave. */
  const sending = new Map<string, Promise<void>>();

  const bookmarks = (ctx: SyncCtx) => ctx.crSyncMap as BookmarkMap;
  const openConnection = (ctx: SyncCtx, peerId: string) => {
    const conn = ctx.connMgr.get(peerId);
    return conn && conn.isOpen ? conn : undefined;
  };
  const isOwnId = (ctx: SyncCtx, peerId: string) => ctx.localPeerId !== null && ctx.localPeerId !== "" && peerId === ctx.localPeerId;
  /** The user's own device, proved by this channel's key exchange: the relay's word is not enough. */
  const isOwnDevice = (ctx: SyncCtx, peerId: string) => isOwnId(ctx, peerId) && isChannelVerified(ctx.connMgr.get(peerId));
  const pageBytes = (conn: SyncConnection) => Math.min(conn.maxMessageSize ?? MAX_MESSAGE_SIZE, MAX_MESSAGE_SIZE);

  function reject(what: string, peerId: string): void {
    log.webrtc.warn(`rejected invalid ${what} from`, `${peer8(peerId)}...`);
    incrementMetric("webrtc.rejected");
  }

  /** Sends the pages one after another, each once the channel's buffer has room; false when one did not go out. */
  async function sendPaced(conn: SyncConnection, texts: readonly string[]): Promise<boolean> {
    for (const text of texts) {
      while ((conn.bufferedAmount ?? 0) > PACE_HIGH_WATER_BYTES) {
        if (!conn.isOpen) return false;
        await sleep(PACE_POLL_MS);
      }
      if (!conn.isOpen || !conn.send(text)) return false;
    }
    return true;
  }

  function queueSend(peerId: string, run: () => Promise<unknown>): Promise<void> {
    const before = sending.get(peerId) ?? Promise.resolve();
    const next = before.then(run).then(
      () => undefined,
      (err) => log.sync.warn("failed to send sync answer:", err),
    );
    sending.set(peerId, next);
    void next.finally(() => {
      if (sending.get(peerId) === next) sending.delete(peerId);
    });
    return next;
  }

  // ---- starting ---------------------------------------------------------------

  function sendChangeRequest(ctx: SyncCtx, conn: SyncConnection, bookmark: SyncBookmark): void {
    conn.send(syncWire("cr-sync-request", { siteId: ctx.localSiteId, sinceVersion: bookmark.lastSeenVersion }));
  }

  function startSync(ctx: SyncCtx, peerId: string, attempt = 1): void {
    const conn = openConnection(ctx, peerId);
    if (!conn) {
      if (attempt < START_ATTEMPTS) {
        setTimeout(() => startSync(ctx, peerId, attempt + 1), START_RETRY_BASE_MS * 2 ** (attempt - 1));
      }
      return;
    }
    if (isOwnId(ctx, peerId) && !isChannelVerified(conn)) {
      // Asked again once the channel's key exchange proves it is the user's.
      whenChannelVerified(conn, () => startSync(ctx, peerId));
      return;
    }
    if (isOwnDevice(ctx, peerId) && ctx.localSiteId) {
      const map = bookmarks(ctx);
      const held = map.get(peerId);
      const bookmark = held ?? { siteId: "", lastSeenVersion: 0 };
      // A new answer starts from the bookmark: a page that failed before comes again.
      failedFrom.delete(peerId);
      sendChangeRequest(ctx, conn, bookmark);
      if (!held) map.set(peerId, bookmark);
    } else {
      requestMissingMessages(ctx, peerId);
    }
    flushOutbox(ctx, peerId);
  }

  function flushOutbox(ctx: SyncCtx, peerId: string): void {
    const pending = outbox.pendingFor(peerId);
    if (pending.length === 0) return;
    const conn = openConnection(ctx, peerId);
    if (!conn) return;
    const sent: OutboxEntry[] = [];
    for (const entry of pending) {
      const text =
        entry.kind === "edit"
          ? wire({ type: "message-edit", messageId: entry.messageId, newBody: entry.newBody, encrypted: entry.encrypted })
          : wire({ type: "message-deleted", messageIds: [entry.messageId] });
      if (!conn.send(text)) break;
      sent.push(entry);
    }
    outbox.remove(sent);
    if (sent.length > 0) log.sync.info(`sent ${sent.length} held edits and deletions to ${peer8(peerId)}...`);
  }

  // ---- change sets (own devices only) -----------------------------------------

  async function handleCrSyncRequest(ctx: SyncHandlerCtx, peerId: string, message: PeerMessage): Promise<void> {
    if (!isNonEmptyString(message.siteId) || !isInteger(message.sinceVersion)) {
      reject("cr-sync-request", peerId);
      return;
    }
    if (isOwnId(ctx, peerId) && !isOwnDevice(ctx, peerId)) {
      log.webrtc.warn(`rejected cr-sync-request from ${peer8(peerId)}... — key exchange not verified`);
      incrementMetric("webrtc.rejected");
      return;
    }
    if (!isOwnDevice(ctx, peerId) || !ctx.localSiteId) {
      // Another peer gets only what it shares with us, message by message.
      requestMissingMessages(ctx, peerId);
      return;
    }
    await answerChangeRequest(ctx, peerId, message.siteId, message.sinceVersion);
  }

  async function answerChangeRequest(ctx: SyncCtx, peerId: string, siteId: string, sinceVersion: number): Promise<void> {
    const { bookmark, reset } = noteSiteId(bookmarks(ctx), peerId, siteId);
    if (reset) {
      log.sync.info(`${peer8(peerId)}... answers from another database now — syncing it from the start`);
      saveBookmark(peerId, bookmark, commands);
      const conn = openConnection(ctx, peerId);
      if (conn && ctx.localSiteId) sendChangeRequest(ctx, conn, bookmark);
    }
    let changes: CrChange[];
    try {
      changes = await commands.dbGetChangesSince(siteId, sinceVersion, FIRST_EXPORT_CHUNK);
    } catch (err) {
      log.sync.warn("failed to get changes:", err);
      requestMissingMessages(ctx, peerId);
      return;
    }
    if (!Array.isArray(changes) || changes.length === 0) return;
    const conn = openConnection(ctx, peerId);
    if (!conn) return;
    // Part by part: the next part is read while this one's pages go out, so
    // the first page leaves at once, the channel does not wait for the back
    // end between parts, and memory holds two parts at most.
    void queueSend(peerId, async () => {
      let part = changes;
      let asked = FIRST_EXPORT_CHUNK;
      for (;;) {
        const { pages, stoppedAt } = pageChanges(part, pageBytes(conn), MAX_CHANGES);
        const texts = pages.map((page) => changeResponseText(page));
        if (!(await sendPaced(conn, texts.slice(0, 1)))) return;
        const last = part[part.length - 1].dbVersion;
        const more = stoppedAt === null && part.length >= asked;
        asked = EXPORT_CHUNK;
        const reading = more ? commands.dbGetChangesSince(siteId, last, EXPORT_CHUNK) : null;
        // A read that fails while pages are still going out is reported when it is awaited.
        reading?.catch(() => {});
        if (!(await sendPaced(conn, texts.slice(1)))) return;
        if (stoppedAt !== null) {
          log.sync.warn(`changes of version ${stoppedAt} do not fit one page — the answer stops before them`);
          return;
        }
        if (!reading) return;
        const next = await reading;
        if (!Array.isArray(next) || next.length === 0 || !(next[0].dbVersion > last)) return;
        part = next;
      }
    });
  }

  /** The checks of a "cr-sync-response"; the page as the applies take it, or null when it is refused. */
  function checkedResponse(ctx: SyncHandlerCtx, peerId: string, message: PeerMessage): readonly unknown[] | null {
    if (!Array.isArray(message.changes)) {
      reject("cr-sync-response", peerId);
      return null;
    }
    if (!isOwnDevice(ctx, peerId)) {
      log.webrtc.warn(`rejected cr-sync-response from ${peer8(peerId)}... — not one of the user's devices`);
      incrementMetric("webrtc.rejected");
      return null;
    }
    return message.changes;
  }

  /** Resolves once the page is applied (or refused). */
  async function handleCrSyncResponse(ctx: SyncHandlerCtx, peerId: string, message: PeerMessage): Promise<void> {
    const list = checkedResponse(ctx, peerId, message);
    if (list) await applyPeerChanges(ctx, peerId, list);
  }

  /**
   * The peer's queue hands the next message over once this page is queued
   * for its apply (and the queue has room), not once it is applied: the
   * next page is read and checked while this one applies, and pages that
   * queue up meanwhile go to the back end in one call.
   */
  async function receiveCrSyncResponse(ctx: SyncHandlerCtx, peerId: string, message: PeerMessage): Promise<void> {
    const list = checkedResponse(ctx, peerId, message);
    if (!list) return;
    const queued = queuePage(ctx, peerId, list);
    if (queued) await queued.room;
  }

  async function applyPeerChanges(ctx: SyncCtx, peerId: string, list: readonly unknown[]): Promise<void> {
    await queuePage(ctx, peerId, list)?.applied;
  }

  /** A checked page waiting for its apply. */
  interface QueuedPage {
    ctx: SyncCtx;
    filtered: FilteredChanges;
    /** What goes to the back end: `filtered.kept` less the posts of removed members. */
    kept: CrChange[];
    applied: () => void;
  }

  /** Per peer, the checked pages not yet handed to the back end, in arrival order. */
  const queuedPages = new Map<string, QueuedPage[]>();
  /** Per peer, the run that hands the queued pages over, while there is one. */
  const applying = new Map<string, Promise<void>>();
  /** Per peer, receivers waiting for room in the queue. */
  const roomWaiters = new Map<string, Array<() => void>>();

  const queuedChanges = (peerId: string) => (queuedPages.get(peerId) ?? []).reduce((n, page) => n + page.kept.length, 0);

  function queuePage(ctx: SyncCtx, peerId: string, list: readonly unknown[]): { applied: Promise<void>; room: Promise<void> } | null {
    if (list.length > MAX_CHANGES) {
      log.sync.warn(`rejected oversized cr-sync-response (${list.length} changes) from ${peer8(peerId)}`);
      return null;
    }
    const filtered = filterChanges(list);
    const { total } = filtered;
    if (total > CHANGESET_BUDGET) log.sync.warn(`rejected oversized changeset (${total} bytes) from ${peer8(peerId)}`);
    const removedAt = groups.removedAt ?? ((g: string, p: string) => groupInvites.removedAt(g, p));
    const { kept, dropped } = withoutRemovedMembersPosts(filtered.kept, removedAt);
    if (dropped > 0) log.sync.warn(`left out ${dropped} posts of removed group members from ${peer8(peerId)}`);
    if (filtered.kept.length === 0) return null;
    let markApplied = () => {};
    const applied = new Promise<void>((resolve) => (markApplied = resolve));
    const queue = queuedPages.get(peerId) ?? [];
    queue.push({ ctx, filtered, kept, applied: markApplied });
    queuedPages.set(peerId, queue);
    if (!applying.has(peerId)) {
      const run = handOver(peerId).finally(() => applying.delete(peerId));
      applying.set(peerId, run);
    }
    return { applied, room: roomFor(peerId) };
  }

  /** Resolves once the peer's queue holds fewer than APPLY_QUEUE_CHANGES changes. */
  function roomFor(peerId: string): Promise<void> {
    if (queuedChanges(peerId) < APPLY_QUEUE_CHANGES) return Promise.resolve();
    return new Promise((resolve) => {
      const waiters = roomWaiters.get(peerId) ?? [];
      waiters.push(resolve);
      roomWaiters.set(peerId, waiters);
    });
  }

  function wakeRoomWaiters(peerId: string): void {
    const waiters = roomWaiters.get(peerId);
    if (!waiters || queuedChanges(peerId) >= APPLY_QUEUE_CHANGES) return;
    roomWaiters.delete(peerId);
    for (const wake of waiters) wake();
  }

  /** Hands the peer's queued pages to the back end, as many as have queued (up to APPLY_GROUP_CHANGES) in one call. */
  async function handOver(peerId: string): Promise<void> {
    for (;;) {
      // Pages queued in the same task as the first join it.
      await Promise.resolve();
      const queue = queuedPages.get(peerId);
      if (!queue || queue.length === 0) {
        queuedPages.delete(peerId);
        wakeRoomWaiters(peerId);
        return;
      }
      let count = queue[0].kept.length;
      let take = 1;
      while (take < queue.length && count + queue[take].kept.length <= APPLY_GROUP_CHANGES) count += queue[take++].kept.length;
      const group = queue.splice(0, take);
      wakeRoomWaiters(peerId);
      try {
        await exclusive(() => (group.length === 1 ? applyPage(peerId, group[0]) : applyGroup(peerId, group)));
      } catch (err) {
        log.sync.warn("failed to apply changes:", err);
      }
      for (const page of group) page.applied();
    }
  }

  /** One page on its own: a failure keeps the bookmark below its versions. */
  async function applyPage(peerId: string, page: QueuedPage): Promise<void> {
    const { kept } = page;
    try {
      // A page of only refused rows applies nothing, and the bookmark still moves past it.
      if (kept.length > 0) await commands.dbApplyChanges(kept);
    } catch (err) {
      log.sync.warn("failed to apply changes:", err);
      // Later pages of this answer may apply, but the bookmark stays below
      // this one's versions, so they are asked for again.
      const lowest = Math.min(...kept.map((c) => c.dbVersion));
      failedFrom.set(peerId, Math.min(lowest, failedFrom.get(peerId) ?? lowest));
      return;
    }
    pagesApplied(peerId, [page], kept);
  }

  /**
   * Pages in one call, in their order: the back end merges them as it would
   * one after another. A failure does not say which page it came from, so
   * each is applied again on its own (what the call merged merges alike
   * again), and only the page that fails keeps the bookmark back.
   */
  async function applyGroup(peerId: string, group: QueuedPage[]): Promise<void> {
    const changes = group.flatMap((page) => page.kept);
    try {
      if (changes.length > 0) await commands.dbApplyChanges(changes);
    } catch {
      for (const page of group) await applyPage(peerId, page);
      return;
    }
    pagesApplied(peerId, group, changes);
  }

  /** The bookmark moves page by page, as if each had applied alone, and is stored once. */
  function pagesApplied(peerId: string, pages: readonly QueuedPage[], kept: CrChange[]): void {
    const ctx = pages[pages.length - 1].ctx;
    const bookmark = bookmarks(ctx).get(peerId);
    if (bookmark) {
      for (const { filtered } of pages) {
        const version = bookmarkAfterApply(bookmark.lastSeenVersion, nextBookmarkVersion(filtered.kept, filtered.budgetCutAt), failedFrom.get(peerId));
        if (version !== null) bookmark.lastSeenVersion = version;
      }
      saveBookmark(peerId, bookmark, commands);
    }
    queueIntake(ctx, kept);
  }

  /** Resolves once every page queued from the peer (every peer without one) is applied. */
  async function whenApplied(peerId?: string): Promise<void> {
    for (;;) {
      const runs = peerId === undefined ? [...applying.values()] : [applying.get(peerId)].filter((r) => r !== undefined);
      if (runs.length === 0) return;
      await Promise.all(runs);
    }
  }

  /**
   * Applies and the stores' passes take turns. A pass reading while a page
   * applies could read that page's rows before the page is its own: the
   * next pass would then read each of them again as possibly edited. In
   * turns, a pass holds exactly the pages whose rows its reads see.
   */
  let turn: Promise<void> = Promise.resolve();
  function exclusive(step: () => Promise<void>): Promise<void> {
    const run = turn.then(step);
    turn = run.catch(() => {});
    return run;
  }

  // ---- taking applied pages into the stores ------------------------------------

  /** Pages applied since the stores last took what they brought. */
  let applied: { ctx: SyncCtx; pages: CrChange[][] } | null = null;
  let taking: Promise<void> | null = null;
  let lastPassAt = -Infinity;
  let lastPassMs = 0;

  /**
   * The stores take an applied page's rows behind its apply, not before the
   * peer's next page is applied: a burst of pages is taken in one pass over
   * what they changed together, and the pages applied during a pass, or
   * within INTAKE_INTERVAL_MS of its start, in the pass after.
   */
  function queueIntake(ctx: SyncCtx, kept: CrChange[]): void {
    if (applied) {
      applied.ctx = ctx;
      applied.pages.push(kept);
    } else {
      applied = { ctx, pages: [kept] };
    }
    if (!taking) taking = drainIntake();
  }

  async function drainIntake(): Promise<void> {
    try {
      while (applied) {
        // Each pass holds the next pages' applies back and re-renders: a long
        // history is taken a few times a second, and a slow pass (the whole
        // reactions table read again, say) waits twice its time before the
        // next, so passes hold the applies back a third of the time at most.
        const due = lastPassAt + Math.max(INTAKE_INTERVAL_MS, 3 * lastPassMs) - Date.now();
        if (due > 0) await realSleep(due);
        await exclusive(async () => {
          const batch = applied;
          if (!batch) return;
          applied = null;
          lastPassAt = Date.now();
          try {
            await takeIntoStores(batch.ctx, batch.pages.length === 1 ? batch.pages[0] : batch.pages.flat());
          } catch (err) {
            log.sync.warn("failed to show synced rows:", err);
          }
          lastPassMs = Date.now() - lastPassAt;
        });
      }
    } finally {
      taking = null;
    }
  }

  /** Resolves once every applied page has been taken into the stores. */
  function whenTaken(): Promise<void> {
    return taking ?? Promise.resolve();
  }

  async function takeIntoStores(ctx: SyncCtx, kept: readonly CrChange[]): Promise<void> {
    const { touched, deleted, located, tables } = whatChanged(kept);
    // Asked here rather than at apply: no incremental load is under way now,
    // so a row it has read but not yet taken cannot pass for one it will show.
    const beyond = messages.idsBeyondIncrementalLoad(touched);
    // Deleted ids are looked at whether held or not: the store must refuse them from now on.
    for (const id of deleted) beyond.add(id);
    await messages.loadNewMessages();
    if (beyond.size > 0) {
      try {
        await messages.takeSyncedRecords(beyond, located);
      } catch (err) {
        log.sync.warn("failed to show synced messages:", err);
      }
    }
    if (tables.size > 0 && deps.intake) {
      try {
        await deps.intake.takeSyncedTables(tables, { ctx, reactionRows: touchedReactionRows(kept) });
      } catch (err) {
        log.sync.warn("failed to show synced rows:", err);
      }
    }
    nudgeRecipients(ctx, kept);
  }

  /**
   * The user's messages written on the other device reach their peers
   * through this one when this one holds the channel (a peer keeps one
   * channel per identity): each peer such a message is for, direct or as a
   * member of its group, is asked to ask this device for what it lacks.
   */
  function nudgeRecipients(ctx: SyncCtx, kept: readonly CrChange[]): void {
    const own = ctx.localPeerId;
    if (!own) return;
    const senders = new Map<string, string>();
    const recipients = new Map<string, string>();
    for (const change of kept) {
      if (change.table !== "messages" || change.val === null) continue;
      const id = idOfPk(change.pk);
      if (id === null) continue;
      if (change.cid === "sender_peer_id") senders.set(id, change.val);
      else if (change.cid === "recipient_peer_id") recipients.set(id, change.val);
    }
    const peers = new Set<string>();
    for (const [id, sender] of senders) {
      const to = recipients.get(id);
      if (sender !== own || to === undefined || to === own) continue;
      const members: readonly string[] = groups.getGroup(to)?.members ?? [to];
      for (const member of members) if (member !== own) peers.add(member);
    }
    for (const peer of peers) {
      const conn = openConnection(ctx, peer);
      if (conn) conn.send(syncWire("cr-sync-push", {}));
    }
  }

  /** Asked once the pages already received are applied: the request then starts from their bookmark. */
  function handleCrSyncPush(ctx: SyncHandlerCtx, peerId: string): void | Promise<void> {
    if (!applying.has(peerId)) return startSync(ctx, peerId);
    return whenApplied(peerId).then(() => startSync(ctx, peerId));
  }

  // ---- message lists (every peer) ---------------------------------------------

  function sharedGroupIds(a: string, b: string): string[] {
    return groups
      .getGroups()
      .filter((g) => g.members.includes(a) && g.members.includes(b))
      .map((g) => g.id);
  }

  /**
   * Runs `step` once the history is held whole: a list compared before the
   * older pages are in would ask the peer for rows this device has, or
   * leave out rows the peer lacks.
   */
  function withWholeHistory(step: () => void): void {
    if (!messages.whenWhole) {
      step();
      return;
    }
    messages.whenWhole().then(step, (err) => log.sync.warn("history not read whole:", err));
  }

  /** The ids of the conversations shared with the peer, sorted: what the ranges are made of. */
  function sharedIds(own: string, peerId: string): string[] {
    return sortedIds(messages.knownMessageIds(own, peerId, sharedGroupIds(own, peerId)));
  }

  /**
   * Asks the peer for what this device lacks of the conversations the two
   * share: one range over everything first, split further as the peer
   * answers (./syncRanges). Runs at channel open and when a gap shows.
   */
  function requestMissingMessages(ctx: SyncCtx, peerId: string): void {
    const own = ctx.localPeerId;
    if (!own) return;
    withWholeHistory(() => {
      const conn = openConnection(ctx, peerId);
      if (!conn) return;
      conn.send(syncWire("sync-request", { conversationWith: own, ranges: wholeRange(sharedIds(own, peerId)) }));
    });
  }

  /** When each peer was last asked because of a gap. */
  const gapAskedAt = new Map<string, number>();

  /**
   * A gap showed in what the peer shares with us (a reply to or a reaction
   * on a message not held, an invitation newer than the one held): ask it
   * again, at most every GAP_ASK_MS per peer.
   */
  function requestOnGap(ctx: SyncCtx, peerId: string): void {
    const now = Date.now();
    const last = gapAskedAt.get(peerId);
    if (last !== undefined && now - last < GAP_ASK_MS) return;
    gapAskedAt.set(peerId, now);
    requestMissingMessages(ctx, peerId);
  }

  /** The peer's messages for the ranges it asked that hold few enough, and the others split. */
  function answerRangeRequest(ctx: SyncHandlerCtx, own: string, peerId: string, asked: IdRange[]): void {
    withWholeHistory(() => {
      const conn = openConnection(ctx, peerId);
      if (!conn) return;
      const { send, split } = answerRanges(sharedIds(own, peerId), asked);
      const texts: string[] = [];
      if (send.length > 0) {
        const wanted = new Set(send);
        const records = messages.missingMessages(own, peerId, [], sharedGroupIds(own, peerId)).filter((m) => wanted.has(m.id));
        const pages = pageMessages(records, pageBytes(conn), (m) =>
          log.sync.warn(`message ${String((m as { id?: unknown }).id).slice(0, 8)}... is too large for a sync page`),
        );
        texts.push(...pages.map((page) => messageResponseText(page)));
      }
      for (const batch of rangeBatches(split)) texts.push(syncWire("sync-ranges", { ranges: batch }));
      if (texts.length > 0) void queueSend(peerId, () => sendPaced(conn, texts));
    });
  }

  /** The peer's split of ranges asked: those that differ here are asked again, with this side's summaries. */
  function handleSyncRanges(ctx: SyncHandlerCtx, peerId: string, message: PeerMessage): void {
    const own = ctx.localPeerId ?? ctx.identityRef.current?.public_key ?? null;
    const theirs = readRanges(message.ranges);
    if (theirs === null) {
      reject("sync-ranges", peerId);
      return;
    }
    if (!own) return;
    withWholeHistory(() => {
      const conn = openConnection(ctx, peerId);
      if (!conn) return;
      const again = differingRanges(sharedIds(own, peerId), theirs);
      for (const batch of rangeBatches(again)) conn.send(syncWire("sync-request", { conversationWith: own, ranges: batch }));
    });
  }

  function handleSyncRequest(ctx: SyncHandlerCtx, peerId: string, message: PeerMessage): void {
    const own = ctx.identityRef.current?.public_key;
    if (!own) return;
    const { conversationWith, knownIds } = message;
    if (!isNonEmptyString(conversationWith) || conversationWith !== peerId) {
      reject("sync-request", peerId);
      return;
    }
    if (message.ranges !== undefined) {
      const asked = readRanges(message.ranges);
      if (asked === null) {
        reject("sync-request", peerId);
        return;
      }
      answerRangeRequest(ctx, own, peerId, asked);
      return;
    }
    // A peer that still lists every id it holds: answered as before, within the bound.
    if (!isStringList(knownIds, MAX_KNOWN_IDS)) {
      reject("sync-request", peerId);
      return;
    }
    withWholeHistory(() => {
      const missing = messages.missingMessages(own, conversationWith, knownIds, sharedGroupIds(own, conversationWith));
      if (missing.length === 0) return;
      const conn = openConnection(ctx, peerId);
      if (!conn) return;
      const pages = pageMessages(missing, pageBytes(conn), (m) =>
        log.sync.warn(`message ${String((m as { id?: unknown }).id).slice(0, 8)}... is too large for a sync page`),
      );
      void queueSend(peerId, () => sendPaced(conn, pages.map((page) => messageResponseText(page))));
    });
  }

  async function handleSyncResponse(ctx: SyncHandlerCtx, peerId: string, message: PeerMessage): Promise<void> {
    const list = message.messages;
    if (!Array.isArray(list) || list.length > MAX_SYNC_MESSAGES) {
      reject("sync-response", peerId);
      return;
    }
    const own = ctx.localPeerId ?? ctx.identityRef.current?.public_key ?? null;
    if (!own) return;
    const source = { own, peerId, verifiedOwnDevice: peerId === own && isChannelVerified(ctx.connMgr.get(peerId)) };
    const { added, duplicate, dropped, unsigned } = await takeRelayedMessages(source, list, groups, authorship, (m) =>
      messages.addMessage(m),
    );
    if (dropped > 0) {
      for (let i = 0; i < dropped; i++) incrementMetric("sync.dropped");
      log.sync.warn(
        `sync-response from ${peer8(peerId)}: ${dropped} messages it may not hand over dropped (${unsigned} without their author's signature)`,
      );
    }
    if (duplicate > 0) log.sync.info(`sync-response from ${peer8(peerId)}: ${added} new, ${duplicate} duplicate`);
  }

  // ---- push to the own other device -------------------------------------------

  function schedulePush(ctx: SyncCtx): void {
    const own = ctx.localPeerId;
    if (!own || !openConnection(ctx, own)) return;
    if (pushTimer !== null) clearTimeout(pushTimer);
    pushTimer = setTimeout(() => {
      pushTimer = null;
      const conn = openConnection(ctx, own);
      if (!conn) return;
      conn.send(syncWire("cr-sync-push", {}));
      log.sync.info("pushed sync notification to same-identity device");
    }, PUSH_DEBOUNCE_MS);
  }

  const peerHandlers: Partial<Record<RegisteredMessageType, PeerMessageHandler>> = {
    "cr-sync-request": (ctx, peerId, message) => handleCrSyncRequest(ctx as SyncHandlerCtx, peerId, message),
    "cr-sync-response": (ctx, peerId, message) => receiveCrSyncResponse(ctx as SyncHandlerCtx, peerId, message),
    "cr-sync-push": (ctx, peerId) => handleCrSyncPush(ctx as SyncHandlerCtx, peerId),
    "sync-request": (ctx, peerId, message) => handleSyncRequest(ctx as SyncHandlerCtx, peerId, message),
    "sync-response": (ctx, peerId, message) => handleSyncResponse(ctx as SyncHandlerCtx, peerId, message),
    "sync-ranges": (ctx, peerId, message) => handleSyncRanges(ctx as SyncHandlerCtx, peerId, message),
  };

  return {
    loadBookmarks: (map: Map<string, unknown>) => loadBookmarks(map as BookmarkMap, commands),
    startSync,
    schedulePush,
    requestMissingMessages,
    requestOnGap,
    answerChangeRequest,
    applyPeerChanges,
    whenTaken,
    whenApplied,
    sharedGroupIds,
    handleCrSyncRequest,
    handleCrSyncResponse,
    receiveCrSyncResponse,
    handleCrSyncPush,
    handleSyncRequest,
    handleSyncResponse,
    handleSyncRanges,
    /** Resolves once the answers going out to the peer have been handed over (tests, benchmarks). */
    idle: (peerId: string): Promise<void> => sending.get(peerId) ?? Promise.resolve(),
    peerHandlers,
  };
}

export type SyncCoordinator = ReturnType<typeof createSyncCoordinator>;
