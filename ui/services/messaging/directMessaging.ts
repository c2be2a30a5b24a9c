// One-to-one messaging over the peer protocol: composing and sending with
// pairwise end-to-end encryption, receipts, typing, reactions, edits and
// deletions, the re-send of queued messages when a channel opens, and the
// receive handlers of the same types ("chat" also carries group messages).
//
// Nothing here keeps state: messages, delivery levels, names and timers live
// in the message store, reactions and unread counts beside it, replay keys
// and rate windows in the protocol core. The collaborators are handed in, so
// the orchestrator wires the page's stores and tests wire small fakes.
//
// Rules the rest of the interface relies on:
// 1. A "chat" that finds no open channel stays queued in the store and goes
//    out with the next `flushQueuedMessages`; nothing else is sent later.
// 2. Only the original sender may edit or delete a held message; the user
//    edits only the user's own messages.
// 3. A receipt moves the delivery level only of the user's own held
//    messages, and only when it comes from the message's recipient (or from
//    a group the message went to, or the user's own other device).
// 4. A group's chat, reaction, edit or deletion is taken only when both its
//    sender and the user are members of a group the user holds; a chat to a
//    group id the user does not hold, or an unencrypted chat or edit in a
//    group that has a key, is dropped.

import * as commands from "../../base/commands";
import { log } from "../../base/log";
import { incrementMetric } from "../../base/metrics";
import type { ChatMessagePayload, IdentityInfo } from "../../base/records";
import type { ReceivedCursor } from "../../stores/messages/messageStore";
import type { PeerKeyMap, Ref, SyncContext } from "../../stores/session/contexts";
import { wire } from "../../stores/session/wire";
import type { PeerMessage, PeerMessageHandler, RegisteredMessageType } from "../protocol/dispatcher";
import { MAX_BODY_LENGTH, MAX_ID_LIST, MAX_MESSAGE_SIZE, peer8 } from "../protocol/limits";
import { splitIntoPages } from "../protocol/paging";
import { checkRateLimit as realCheckRateLimit } from "../protocol/rateLimiter";
import { isReplay as realIsReplay } from "../protocol/replayGuard";
import { MessageTooLongError, isFiniteNumber, isNonEmptyString, isRecord, isString, isStringList } from "../protocol/validators";
import { isBodyWithinLimit, usableKeyFor } from "./bodies";
import type { SyncOutbox } from "../../stores/sync/outbox";
import { group8, isGroupId } from "../../stores/groups/ids";
import { groupOutbox } from "../../stores/groups/groupOutbox";

export const MAX_EMOJI_LENGTH = 32;
export const ENCRYPTED_NOTIFICATION_TEXT = "New encrypted message";

/** The part of a peer connection the senders use. */
export interface OpenableConnection {
  readonly isOpen: boolean;
  /** True when the text was handed to the channel. */
  send(text: string): boolean;
  readonly maxMessageSize?: number;
}

export interface ConnectionLookup {
  get(peerId: string): OpenableConnection | undefined;
}

/** What the send operations read of the session (a `SendContext` fits). */
export interface MessagingSendContext {
  connMgr: ConnectionLookup;
  identityRef: Ref<IdentityInfo | null>;
  peerX25519Ref: Ref<PeerKeyMap>;
  wire: (message: object) => string;
}

/** What the receive handlers read of the session (a `HandlerContext` fits). */
export interface MessagingHandlerContext {
  connMgr: ConnectionLookup;
  typingMgr: { handleTyping(peerId: string, typing: boolean): void };
  identityRef: Ref<IdentityInfo | null>;
  peerX25519Ref: Ref<PeerKeyMap>;
  crSyncMap: Map<string, unknown>;
  localSiteId: string | null;
  localPeerId: string | null;
}

/** The message store's operations used here. */
export interface MessageStoreAccess {
  createMessage(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    body: string,
    encrypted?: boolean,
    messageType?: string,
    replyTo?: string,
    expiresAt?: number,
  ): ChatMessagePayload;
  addMessage(message: ChatMessagePayload): boolean;
  getMessage(id: string): ChatMessagePayload | null | undefined;
  markSent(id: string): void;
  markDelivered(ids: string[]): void;
  markRead(ids: string[]): void;
  clearFailed(id: string): void;
  /** `signed`: the author's time and signature of the edit, kept so the edited message can be relayed. */
  editMessage(id: string, newBody: string, encrypted?: boolean, signed?: { editedAt: number; signature: string }): boolean;
  deleteMessage(id: string): boolean;
  /** The peer's messages to the user, past a cursor of an earlier call only those added at the end since (see the message store). */
  receivedMessageIdsSince(fromPeerId: string, toPeerId: string, since?: ReceivedCursor): { ids: string[]; cursor: ReceivedCursor };
  unsentMessages(ownPeerId: string, peerId: string): ChatMessagePayload[];
  setDisplayName(peerId: string, name: string): void;
  setDisappearingTimer(peerId: string, durationMs: number): void;
  /** The duration a peer set for its conversation, when the store offers it. */
  getDisappearingTimer?(peerId: string): number | undefined;
  displayNameOrUnknown?(peerId: string): string;
  /** Stores a held message again (with the store's retries), when the store offers it. */
  persistMessage?(message: ChatMessagePayload): unknown;
  /** Remembers a body's plain text (and indexes it once), when the store offers it. */
  cachePlaintext?(message: ChatMessagePayload, text: string): void;
  /** A direct message's plain text, decrypted at most once, when the store offers it. */
  openDirectBody?(message: ChatMessagePayload, remoteX25519PublicHex: string, remotePeerId: string): Promise<string>;
  isFailed?(id: string): boolean;
}

export interface ReactionAccess {
  addReaction(messageId: string, emoji: string, peerId: string): boolean;
  removeReaction(messageId: string, emoji: string, peerId: string): boolean;
  hasReaction(messageId: string, emoji: string, peerId: string): boolean;
}

export interface UnreadAccess {
  incrementUnread(conversationId: string): void;
  /** Whether a view shows the conversation at its newest end, where what arrives is read. */
  isReading?(conversationId: string): boolean;
}

export interface GroupAccess {
  hasGroup(groupId: string): boolean;
  /** The group's key as hex, when held. */
  getGroupKey(groupId: string): string | null | undefined;
  /** The group's members, when held. */
  getGroup(groupId: string): { members: readonly string[] } | undefined;
  /** Decrypts a group body with the current key and then the retired ones, when the store offers it. */
  decryptGroupBody?(groupId: string, ciphertextHex: string): Promise<string>;
}

export interface NotificationAccess {
  notifyMessage(title: string, body: string): Promise<unknown> | unknown;
  playNotificationSound(): unknown;
}

export interface MessagingCrypto {
  encryptForPeer(remoteX25519PublicHex: string, remotePeerId: string, plaintext: string): Promise<string>;
  decryptFromPeer(remoteX25519PublicHex: string, remotePeerId: string, ciphertextHex: string): Promise<string>;
  decryptGroupMessage(keyHex: string, ciphertextHex: string): Promise<string>;
}

export interface DirectMessagingDeps {
  store: MessageStoreAccess;
  reactions: ReactionAccess;
  unread: UnreadAccess;
  groups: GroupAccess;
  notifications: NotificationAccess;
  /** Asks the user's other device to sync soon. */
  schedulePush?: (ctx: SyncContext) => void;
  /** Keeps own edits and deletions a peer could not be told of, until its channel opens. */
  outbox?: Pick<SyncOutbox, "recordEdit" | "recordDelete">;
  crypto?: MessagingCrypto;
  checkRateLimit?: (peerId: string, key: string) => boolean;
  isReplay?: (key: string) => boolean;
  /** Something names a message this device does not hold: the conversation sync asks the peer again. */
  onGap?: (peerId: string) => void;
  /** A group post was added (the groups area asks for the newest key when it cannot open it). */
  onGroupPost?: (ctx: MessagingHandlerContext, peerId: string, message: ChatMessagePayload) => unknown;
  /** A peer's receipt for the user's messages: those it took no longer wait for it. */
  onTaken?: (peerId: string, messageIds: readonly string[]) => void;
  /** The stored record of a message not held in memory (an older page), or null. */
  storedMessage?: (id: string) => Promise<{ recipientPeerId: string } | null>;
}

export interface EncryptedBody {
  body: string;
  encrypted: boolean;
}

function openConnection(connMgr: ConnectionLookup, peerId: string): OpenableConnection | undefined {
  const conn = connMgr.get(peerId);
  return conn && conn.isOpen ? conn : undefined;
}

function trySend(conn: OpenableConnection, text: string): boolean {
  try {
    return conn.send(text);
  } catch {
    return false;
  }
}

/** A chat this long after the one before it in the conversation being read comes alone, not in a burst. */
export const QUIET_ARRIVAL_MS = 150;

export function createDirectMessaging(deps: DirectMessagingDeps) {
  const { store, reactions, unread, groups, notifications } = deps;
  const crypto = deps.crypto ?? commands;
  const checkRateLimit = deps.checkRateLimit ?? realCheckRateLimit;
  const isReplay = deps.isReplay ?? realIsReplay;
  const storedMessage = deps.storedMessage ?? commands.dbGetMessage;
  const onTaken = deps.onTaken ?? ((peerId: string, ids: readonly string[]) => groupOutbox.taken(peerId, ids));

  /** Encrypts for the peer when a real key is held for it; otherwise the body goes plain. */
  async function encryptBodyForPeer(keys: Ref<PeerKeyMap>, peerId: string, plaintext: string): Promise<EncryptedBody> {
    const key = usableKeyFor(keys.current, peerId);
    if (key === undefined) return { body: plaintext, encrypted: false };
    return { body: await crypto.encryptForPeer(key, peerId, plaintext), encrypted: true };
  }

  // The user's own messages never carry an expiry: a peer's disappearing
  // timer governs what that peer sends, and must not make the user's words
  // vanish from the user's own screen and database.

  /** Peers' message ids already reported read in this session, so a receipt names only what is new. */
  const reportedRead = new Map<string, Set<string>>();
  /**
   * How far each peer's conversation has been looked through and all of it
   * reported: a call at every change of the view's bottom then looks only at
   * what came since, not at the whole conversation.
   */
  const readCursors = new Map<string, ReceivedCursor>();

  /**
   * Per peer, what its next typing mark waits for: the chat messages still
   * being sealed and the marks already waiting. The composer stops the mark
   * as it hands a message over, before the message is sealed; a stop that
   * went out at once would reach the peer first and hold the message behind
   * the peer's redraw of its typing line.
   */
  const typingWaits = new Map<string, Promise<void>>();

  /** Per peer, when its last chat came into the conversation being read (see handleChat). */
  const lastArrivalRead = new Map<string, number>();

  function typingWaitsFor(peerId: string, work: Promise<unknown>): Promise<void> {
    const wait = work.then(
      () => {},
      () => {},
    );
    typingWaits.set(peerId, wait);
    void wait.then(() => {
      if (typingWaits.get(peerId) === wait) typingWaits.delete(peerId);
    });
    return wait;
  }

  // ---- send operations ------------------------------------------------------

  /**
   * Per peer, the hand-over of the chat message entered last. Sealing is a
   * bridge round trip, and the composer takes the next message before the
   * one before it is sealed; the bridge answers in any order, so each
   * message is made (its id and time), sent and stored only after the one
   * entered before it, while their sealing runs side by side.
   */
  const handOvers = new Map<string, Promise<void>>();

  function sendChatMessage(ctx: MessagingSendContext, peerId: string, body: string, replyTo?: string | null): Promise<void> {
    const sending = sendChat(ctx, peerId, body, replyTo);
    const before = typingWaits.get(peerId);
    typingWaitsFor(peerId, before ? Promise.all([before, sending]) : sending);
    return sending;
  }

  function sendChat(ctx: MessagingSendContext, peerId: string, body: string, replyTo?: string | null): Promise<void> {
    const identity = ctx.identityRef.current;
    if (!identity) return Promise.resolve();
    if (body.length > MAX_BODY_LENGTH) return Promise.reject(new MessageTooLongError(body.length));

    const sealing = encryptBodyForPeer(ctx.peerX25519Ref, peerId, body).then(
      (sealed): EncryptedBody | null => sealed,
      (err: unknown) => {
        log.crypto.error("encryption failed — message not sent:", err);
        return null;
      },
    );
    const before = handOvers.get(peerId);
    const handed = (before ? before.then(() => sealing) : sealing).then((sealed) => {
      if (sealed) handOver(ctx, identity, peerId, sealed, body, replyTo);
    });
    // Never rejects: a message that failed does not hold back the next.
    const done = handed.catch((err: unknown) => log.webrtc.error("failed to hand a message over:", err));
    handOvers.set(peerId, done);
    void done.then(() => {
      if (handOvers.get(peerId) === done) handOvers.delete(peerId);
    });
    return handed;
  }

  function handOver(ctx: MessagingSendContext, identity: IdentityInfo, peerId: string, sealed: EncryptedBody, body: string, replyTo?: string | null): void {
    const ownId = identity.public_key;
    // Made after the encryption, so its id and time are those of the moment it is held.
    const message = store.createMessage(ownId, identity.display_name, peerId, sealed.body, sealed.encrypted, "text", replyTo ?? undefined);
    // The channel first: storing, indexing and the sent mark are bridge calls
    // the peer need not wait for. The level is written after the row (the
    // store orders the two), and all of it within this same turn.
    const conn = openConnection(ctx.connMgr, peerId);
    const sent = conn !== undefined && trySend(conn, ctx.wire({ type: "chat", message }));
    store.addMessage(message);
    // The plain text is known here: neither this view nor the search index needs a decryption.
    if (sealed.encrypted) store.cachePlaintext?.(message, body);
    incrementMetric("messages.sent");

    if (conn) {
      if (sent) store.markSent(message.id);
      else log.webrtc.warn("failed to send DM");
    } else {
      log.webrtc.warn(`cannot send message to ${peer8(peerId)}... — no open connection`);
      // A note to oneself with no other device online has arrived where it is going.
      if (peerId === ownId) store.markSent(message.id);
    }
  }

  function retryMessage(ctx: MessagingSendContext, peerId: string, messageId: string): void {
    const message = store.getMessage(messageId);
    if (!message) return;
    // A message whose storing failed would be lost at the next start: store it again.
    const failed = store.isFailed?.(messageId) ?? false;
    store.clearFailed(messageId);
    if (failed) store.persistMessage?.(message);
    const conn = openConnection(ctx.connMgr, peerId);
    if (!conn) return;
    if (trySend(conn, ctx.wire({ type: "chat", message }))) store.markSent(messageId);
    else log.webrtc.warn("failed to send encrypted DM");
  }

  function sendReaction(ctx: MessagingSendContext, peerId: string, messageId: string, emoji: string): void {
    const identity = ctx.identityRef.current;
    if (!identity) return;
    const ownId = identity.public_key;
    let action: "add" | "remove";
    if (reactions.hasReaction(messageId, emoji, ownId)) {
      reactions.removeReaction(messageId, emoji, ownId);
      action = "remove";
    } else {
      reactions.addReaction(messageId, emoji, ownId);
      action = "add";
    }
    const conn = openConnection(ctx.connMgr, peerId);
    if (conn) trySend(conn, ctx.wire({ type: "message-reaction", messageId, emoji, action }));
  }

  async function sendEditMessage(ctx: MessagingSendContext, peerId: string, messageId: string, newBody: string): Promise<void> {
    if (newBody.length > MAX_BODY_LENGTH) throw new MessageTooLongError(newBody.length);
    const identity = ctx.identityRef.current;
    if (!identity) return;
    // Peers refuse an edit from anyone but the sender; the user's own copy keeps the same rule.
    const held = store.getMessage(messageId);
    if (!held || held.senderPeerId !== identity.public_key) return;

    let sealed: EncryptedBody;
    try {
      sealed = await encryptBodyForPeer(ctx.peerX25519Ref, peerId, newBody);
    } catch (err) {
      log.crypto.error("encryption failed — edit not sent:", err);
      return;
    }
    store.editMessage(messageId, sealed.body, sealed.encrypted);
    const edited = store.getMessage(messageId);
    if (sealed.encrypted && edited) store.cachePlaintext?.(edited, newBody);
    const conn = openConnection(ctx.connMgr, peerId);
    const text = ctx.wire({ type: "message-edit", messageId, newBody: sealed.body, encrypted: sealed.encrypted });
    if (conn) trySend(conn, text);
    // Kept for the peer's next channel even when handed over now: a channel
    // that looks open may be dead (the peer vanished, an ICE restart is
    // under way) and takes the text without delivering it. A repeat is
    // harmless: the peer applies the same edit again.
    deps.outbox?.recordEdit(peerId, messageId, sealed.body, sealed.encrypted);
  }

  function sendDeleteMessage(ctx: MessagingSendContext, peerId: string, messageId: string): void {
    const held = store.getMessage(messageId);
    const own = held !== undefined && held !== null && held.senderPeerId === ctx.identityRef.current?.public_key;
    store.deleteMessage(messageId);
    const conn = openConnection(ctx.connMgr, peerId);
    if (conn) trySend(conn, ctx.wire({ type: "message-deleted", messageIds: [messageId] }));
    // Only the sender's deletion is honoured by the peer, so only ours are
    // kept for its next channel (as edits are, sent now or not).
    if (own) deps.outbox?.recordDelete(peerId, messageId);
  }

  /**
   * Reports the peer's messages read that were not reported in this session
   * yet: a view calls this on every change, and naming the whole
   * conversation each time made every new message cost receipts as long as
   * the conversation. An id counts as reported once its page went out.
   * Receivers refuse lists over MAX_ID_LIST ids, so many new ids go out in
   * several messages, each within the id bound and the channel's size.
   */
  function sendReadReceipts(ctx: MessagingSendContext, peerId: string): void {
    const identity = ctx.identityRef.current;
    if (!identity) return;
    const reported = reportedRead.get(peerId) ?? new Set<string>();
    const scan = store.receivedMessageIdsSince(peerId, identity.public_key, readCursors.get(peerId));
    // The cursor moves on only once all it passes is reported: what a closed
    // or refusing channel did not carry is looked at again next time.
    const passed = () => {
      readCursors.set(peerId, scan.cursor);
    };
    const ids = scan.ids.filter((id) => !reported.has(id));
    if (ids.length === 0) return passed();
    const conn = openConnection(ctx.connMgr, peerId);
    if (!conn) return;
    reportedRead.set(peerId, reported);
    const encode = (page: string[]) => ctx.wire({ type: "message-read", messageIds: page });
    const maxBytes = Math.min(conn.maxMessageSize ?? MAX_MESSAGE_SIZE, MAX_MESSAGE_SIZE);
    for (const page of splitIntoPages(ids, encode, maxBytes, { maxItems: MAX_ID_LIST })) {
      if (!trySend(conn, encode(page))) return;
      for (const id of page) reported.add(id);
    }
    passed();
  }

  function sendTypingIndicator(ctx: MessagingSendContext, peerId: string, isTyping: boolean): void {
    const send = () => {
      const conn = openConnection(ctx.connMgr, peerId);
      if (conn) trySend(conn, ctx.wire({ type: "typing", isTyping }));
    };
    const before = typingWaits.get(peerId);
    if (before === undefined) send();
    else typingWaitsFor(peerId, before.then(send));
  }

  function flushQueuedMessages(ctx: MessagingSendContext, peerId: string): void {
    const identity = ctx.identityRef.current;
    if (!identity) return;
    const queued = store.unsentMessages(identity.public_key, peerId);
    if (queued.length === 0) return;
    const conn = openConnection(ctx.connMgr, peerId);
    if (!conn) return;
    let sent = 0;
    for (const message of queued) {
      if (!trySend(conn, ctx.wire({ type: "chat", message }))) {
        log.webrtc.warn("failed to flush queued message");
        break;
      }
      store.markSent(message.id);
      sent += 1;
    }
    if (sent > 0) log.sync.info(`flushed ${sent} queued messages to ${peer8(peerId)}...`);
  }

  // ---- receive handlers -----------------------------------------------------

  function isReceivedChat(v: unknown): v is ChatMessagePayload {
    return (
      isRecord(v) &&
      isNonEmptyString(v.id) &&
      isNonEmptyString(v.senderPeerId) &&
      isNonEmptyString(v.recipientPeerId) &&
      isString(v.senderName) &&
      isBodyWithinLimit(v.body, v.encrypted) &&
      typeof v.timestamp === "number"
    );
  }

  /**
   * Whether a message addressed to `recipientId` may be taken from the
   * sender: anything not addressed to a group passes; a group's only from a
   * member while the user is one too. Null when it passes, else why not.
   */
  function groupRefusal(ctx: { localPeerId: string | null } | undefined, recipientId: string, senderId: string): string | null {
    if (!groups.hasGroup(recipientId)) return isGroupId(recipientId) ? "unknown group" : null;
    const members = groups.getGroup(recipientId)?.members ?? [];
    if (!members.includes(senderId)) return "not a member";
    const own = ctx?.localPeerId ?? null;
    if (own !== null && !members.includes(own)) return "not a member";
    return null;
  }

  /** A group that holds a key takes only encrypted bodies. */
  function isPlainInKeyedGroup(recipientId: string, encrypted: unknown): boolean {
    return encrypted !== true && groups.hasGroup(recipientId) && !!groups.getGroupKey(recipientId);
  }

  async function notifyReceived(ctx: MessagingHandlerContext, message: ChatMessagePayload, title: string): Promise<void> {
    let text = ENCRYPTED_NOTIFICATION_TEXT;
    try {
      const groupKey = groups.hasGroup(message.recipientPeerId) ? groups.getGroupKey(message.recipientPeerId) : undefined;
      if (groupKey) {
        text = groups.decryptGroupBody
          ? await groups.decryptGroupBody(message.recipientPeerId, message.body)
          : await crypto.decryptGroupMessage(groupKey, message.body);
        // Cached (and so indexed once), the group view shows it without opening it again.
        store.cachePlaintext?.(message, text);
      } else {
        // Through the store, the one decryption also fills its cache and the
        // search index, so the conversation view does not decrypt it again.
        const key = usableKeyFor(ctx.peerX25519Ref.current, message.senderPeerId);
        if (key !== undefined) {
          text = store.openDirectBody
            ? await store.openDirectBody(message, key, message.senderPeerId)
            : await crypto.decryptFromPeer(key, message.senderPeerId, message.body);
        }
      }
    } catch (err) {
      log.crypto.warn("failed to decrypt for notification", err);
    }
    await notifications.notifyMessage(title, text);
  }

  function handleChat(ctx: MessagingHandlerContext, peerId: string, envelope: Record<string, unknown>): void {
    const message = envelope.message;
    if (!isReceivedChat(message) || message.senderPeerId !== peerId) {
      log.webrtc.warn("rejected invalid chat message from", peer8(peerId));
      incrementMetric("webrtc.rejected");
      return;
    }
    const refusal = groupRefusal(ctx, message.recipientPeerId, peerId);
    if (refusal !== null || isPlainInKeyedGroup(message.recipientPeerId, message.encrypted)) {
      log.webrtc.warn(
        `rejected group message from ${peer8(peerId)}... — ${refusal ?? "not encrypted"} (${group8(message.recipientPeerId)}...)`,
      );
      incrementMetric("webrtc.rejected");
      return;
    }
    if (message.senderName !== "") store.setDisplayName(message.senderPeerId, message.senderName);
    if (!store.addMessage(message)) return;
    if (isNonEmptyString(message.replyTo) && !store.getMessage(message.replyTo)) deps.onGap?.(peerId);

    const isGroup = groups.hasGroup(message.recipientPeerId);
    unread.incrementUnread(isGroup ? message.recipientPeerId : message.senderPeerId);
    if (isGroup) {
      Promise.resolve()
        .then(() => deps.onGroupPost?.(ctx, peerId, message))
        .catch((err) => log.crypto.warn("failed to check a group post's key:", err));
    }

    const title =
      message.senderName !== "" ? message.senderName : (store.displayNameOrUnknown?.(message.senderPeerId) ?? "");
    void (async () => {
      if (message.encrypted === true) await notifyReceived(ctx, message, title);
      else await notifications.notifyMessage(title, message.body);
    })().catch((err) => log.app.warn("failed to send notification", err));
    try {
      notifications.playNotificationSound();
    } catch {
      // A sound that cannot play is no reason to withhold the receipt.
    }

    const conn = openConnection(ctx.connMgr, peerId);
    if (conn) trySend(conn, wire({ type: "message-delivered", messageIds: [message.id] }));
    // Arrived where the user is reading, it is read: the receipt goes with
    // the delivery, and the sender changes its mark once (not to "delivered"
    // and again to "read" when the row shows here a moment later). Only for
    // a message that comes alone: in a burst the view's receipt, one for
    // all the rows of a redraw, costs both sides less than one per message.
    const now = Date.now();
    const quiet = now - (lastArrivalRead.get(peerId) ?? -Infinity) >= QUIET_ARRIVAL_MS;
    if (!isGroup && unread.isReading?.(peerId)) {
      lastArrivalRead.set(peerId, now);
      if (quiet) sendReadReceipts({ connMgr: ctx.connMgr, identityRef: ctx.identityRef, peerX25519Ref: ctx.peerX25519Ref, wire }, peerId);
    }

    deps.schedulePush?.({
      connMgr: ctx.connMgr as SyncContext["connMgr"],
      crSyncMap: ctx.crSyncMap,
      localSiteId: ctx.localSiteId,
      localPeerId: ctx.localPeerId,
    });
  }

  /** The user's own held message sent to this peer (or to a group it is a member of, or by this identity elsewhere). */
  function receiptApplies(ctx: MessagingHandlerContext, peerId: string, id: string): boolean {
    const ownId = ctx.localPeerId ?? ctx.identityRef.current?.public_key ?? null;
    if (ownId === null) return false;
    const held = store.getMessage(id);
    if (!held || held.senderPeerId !== ownId) return false;
    if (held.recipientPeerId === peerId || peerId === ownId) return true;
    // Otherwise any peer could mark the user's group messages read.
    return groups.getGroup(held.recipientPeerId)?.members.includes(peerId) ?? false;
  }

  function handleMessageDelivered(ctx: MessagingHandlerContext, peerId: string, message: Record<string, unknown>): void {
    if (!checkRateLimit(peerId, "message-delivered")) return;
    if (!isStringList(message.messageIds, MAX_ID_LIST)) return;
    const ids = message.messageIds.filter((id) => receiptApplies(ctx, peerId, id));
    if (ids.length === 0) return;
    store.markDelivered(ids);
    onTaken(peerId, ids);
  }

  function handleMessageRead(ctx: MessagingHandlerContext, peerId: string, message: Record<string, unknown>): void {
    if (!checkRateLimit(peerId, "message-read")) return;
    if (!isStringList(message.messageIds, MAX_ID_LIST)) return;
    const ids = message.messageIds.filter((id) => receiptApplies(ctx, peerId, id));
    if (ids.length === 0) return;
    store.markRead(ids);
    onTaken(peerId, ids);
  }

  function handleTypingMessage(ctx: MessagingHandlerContext, peerId: string, message: Record<string, unknown>): void {
    if (!checkRateLimit(peerId, "typing")) return;
    if (typeof message.isTyping !== "boolean") return;
    ctx.typingMgr.handleTyping(peerId, message.isTyping);
  }

  /** A held group message acted on by a peer that may not: logged, and true. */
  function refusedInGroup(ctx: { localPeerId: string | null } | undefined, peerId: string, messageId: string, what: string): boolean {
    const held = store.getMessage(messageId);
    if (!held) return false;
    const refusal = groupRefusal(ctx, held.recipientPeerId, peerId);
    if (refusal === null) return false;
    log.webrtc.warn(`rejected ${what} from ${peer8(peerId)}... — ${refusal} (${group8(held.recipientPeerId)}...)`);
    return true;
  }

  /**
   * A message not held in memory is judged by its stored record: a reaction
   * to an older group message must come from a member too. True when the
   * reaction is refused (no such message anywhere included).
   */
  async function refusedByStoredRecord(ctx: { localPeerId: string | null } | undefined, peerId: string, messageId: string): Promise<boolean> {
    let record: { recipientPeerId: string } | null;
    try {
      record = await storedMessage(messageId);
    } catch (err) {
      log.db.warn("failed to read the message a reaction names:", err);
      return true;
    }
    if (record === null) {
      deps.onGap?.(peerId);
      return true;
    }
    const refusal = groupRefusal(ctx, record.recipientPeerId, peerId);
    if (refusal === null) return false;
    log.webrtc.warn(`rejected message-reaction from ${peer8(peerId)}... — ${refusal} (${group8(record.recipientPeerId)}...)`);
    return true;
  }

  async function handleMessageReaction(peerId: string, message: Record<string, unknown>, ctx?: { localPeerId: string | null }): Promise<void> {
    if (!checkRateLimit(peerId, "message-reaction")) return;
    const { messageId, emoji } = message;
    if (!isNonEmptyString(messageId) || !isNonEmptyString(emoji) || emoji.length > MAX_EMOJI_LENGTH) return;
    if (refusedInGroup(ctx, peerId, messageId, "message-reaction")) return;
    if (!store.getMessage(messageId) && (await refusedByStoredRecord(ctx, peerId, messageId))) return;
    const action = message.action === "remove" ? "remove" : "add";
    if (isReplay(`reaction:${action}:${peerId}:${messageId}:${emoji}`)) return;
    if (action === "remove") reactions.removeReaction(messageId, emoji, peerId);
    else reactions.addReaction(messageId, emoji, peerId);
  }

  function handleMessageEdit(peerId: string, message: Record<string, unknown>, ctx?: { localPeerId: string | null }): void {
    const { messageId, newBody } = message;
    if (!isNonEmptyString(messageId) || !isBodyWithinLimit(newBody, message.encrypted)) return;
    if (isReplay(`edit:${peerId}:${messageId}:${newBody}`)) return;
    const held = store.getMessage(messageId);
    if (held && held.senderPeerId !== peerId) {
      log.webrtc.warn(`rejected message-edit from ${peer8(peerId)}... — not the original sender`);
      return;
    }
    if (refusedInGroup(ctx, peerId, messageId, "message-edit")) return;
    if (held && isPlainInKeyedGroup(held.recipientPeerId, message.encrypted)) {
      log.webrtc.warn(`rejected message-edit from ${peer8(peerId)}... — not encrypted (${group8(held.recipientPeerId)}...)`);
      return;
    }
    const { signature, editedAt } = message;
    const signed = isNonEmptyString(signature) && isFiniteNumber(editedAt) ? { editedAt, signature } : undefined;
    if (signed) store.editMessage(messageId, newBody, message.encrypted === true, signed);
    else store.editMessage(messageId, newBody, message.encrypted === true);
  }

  function handleMessageDeleted(peerId: string, message: Record<string, unknown>, ctx?: { localPeerId: string | null }): void {
    if (!isStringList(message.messageIds, MAX_ID_LIST)) return;
    for (const id of message.messageIds) {
      if (isReplay(`delete:${peerId}:${id}`)) continue;
      const held = store.getMessage(id);
      if (held && held.senderPeerId !== peerId) {
        log.webrtc.warn(`rejected message-deleted from ${peer8(peerId)}... — not the original sender`);
        continue;
      }
      if (refusedInGroup(ctx, peerId, id, "message-deleted")) continue;
      store.deleteMessage(id);
    }
  }

  function handleSetDisappearingTimer(peerId: string, message: Record<string, unknown>): void {
    if (!checkRateLimit(peerId, "set-disappearing-timer")) return;
    const duration = message.duration;
    if (!isFiniteNumber(duration) || duration < 0) {
      log.webrtc.warn("rejected invalid set-disappearing-timer from", peer8(peerId));
      incrementMetric("webrtc.rejected");
      return;
    }
    store.setDisappearingTimer(peerId, duration);
    log.webrtc.info(`peer ${peer8(peerId)} set disappearing timer to ${duration}ms`);
  }

  // The dispatcher hands every handler the context; the chat handler returns
  // nothing, so the dispatcher does not wait for its notification.
  const asContext = (ctx: unknown) => ctx as MessagingHandlerContext;
  const peerHandlers: Partial<Record<RegisteredMessageType, PeerMessageHandler>> = {
    chat: (ctx, peerId, message: PeerMessage) => handleChat(asContext(ctx), peerId, message),
    "message-delivered": (ctx, peerId, message) => handleMessageDelivered(asContext(ctx), peerId, message),
    "message-read": (ctx, peerId, message) => handleMessageRead(asContext(ctx), peerId, message),
    typing: (ctx, peerId, message) => handleTypingMessage(asContext(ctx), peerId, message),
    "message-reaction": (ctx, peerId, message) => handleMessageReaction(peerId, message, asContext(ctx)),
    "message-edit": (ctx, peerId, message) => handleMessageEdit(peerId, message, asContext(ctx)),
    "message-deleted": (ctx, peerId, message) => handleMessageDeleted(peerId, message, asContext(ctx)),
    "set-disappearing-timer": (_ctx, peerId, message) => handleSetDisappearingTimer(peerId, message),
  };

  return {
    encryptBodyForPeer,
    sendChatMessage,
    retryMessage,
    sendReaction,
    sendEditMessage,
    sendDeleteMessage,
    sendReadReceipts,
    sendTypingIndicator,
    flushQueuedMessages,
    handleChat,
    handleMessageDelivered,
    handleMessageRead,
    handleTypingMessage,
    handleMessageReaction,
    handleMessageEdit,
    handleMessageDeleted,
    handleSetDisappearingTimer,
    /** For `registerPeerHandlers` of the dispatcher. */
    peerHandlers,
  };
}

export type DirectMessaging = ReturnType<typeof createDirectMessaging>;
