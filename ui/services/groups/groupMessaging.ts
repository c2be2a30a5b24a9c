// The group half of the peer message sender and the receive handlers of the
// group messages ("group-invite", "group-member-removed", "group-leave").
// Group chats, reactions, edits and deletions travel as the direct ones do
// and are received by the direct handlers, which ask the groups store who
// may post.
//
// Rules the rest of the interface relies on:
// 1. A group key leaves the device only encrypted for the receiving peer; an
//    invitation carrying a key in plain is refused.
// 2. A member that holds no key sends nothing; no group text goes out plain.
// 3. Keys do not flip between members: a first key may come from any member,
//    a key that replaces a held one only from the group's creator, and a
//    retired key is never taken again.
// 4. Only the creator removes members, and the creator's newest signed
//    invitation (members and the digest of its key) is what a member
//    follows, from whichever peer it comes: the creator, a member handing it
//    on, or the user's own device. A key is taken only when it is the one the
//    newest invitation names, a member seals nothing while it lacks that key,
//    and the members an invitation leaves out (the removed one included, who
//    is told) get nothing more.
// 5. Leaving sticks: an invitation to a group the user left is refused and
//    answered with "group-leave".
// 6. A group of one's own has no creator only in files made before creators
//    were recorded; there any member may remove and replace the key.

import * as commands from "../../base/commands";
import { log } from "../../base/log";
import { incrementMetric } from "../../base/metrics";
import type { ChatMessagePayload } from "../../base/records";
import type { Group } from "../../stores/groups/groupsStore";
import { group8, isGroupId, isGroupName, isPeerId } from "../../stores/groups/ids";
import { usableKeyFor } from "../messaging/bodies";
import type { ConnectionLookup, MessagingSendContext, OpenableConnection, ReactionAccess } from "../messaging/directMessaging";
import type { PeerMessage, PeerMessageHandler, RegisteredMessageType } from "../protocol/dispatcher";
import { MAX_BODY_LENGTH, MAX_GROUP_MEMBERS, peer8 } from "../protocol/limits";
import { MessageTooLongError, isHexKey, isNonEmptyString, isRecord } from "../protocol/validators";
import type { PeerKeyMap, Ref } from "../../stores/session/contexts";
import { wire } from "../../stores/session/wire";
import type { IdentityInfo } from "../../base/records";
import type { SignedEdit } from "../../stores/messages/messageStore";
import { deletionFields, realAuthorship } from "./authorship";
import type { AuthoredFields, AuthorshipBackEnd, SealFields } from "./authorship";
import { groupOutbox as pageGroupOutbox } from "../../stores/groups/groupOutbox";
import type { GroupOutbox, GroupOutboxKind } from "../../stores/groups/groupOutbox";
import { groupInvites as pageGroupInvites } from "../../stores/groups/groupInvites";
import type { GroupInvites } from "../../stores/groups/groupInvites";
import { inviteMatches, isSignedByCreator, keyDigest, readSignedInvite, signInvite } from "./signedInvites";
import type { SignedInvite } from "./signedInvites";


/** What the handlers read of the session (a `HandlerContext` fits). */
export interface GroupHandlerContext {
  connMgr: ConnectionLookup;
  identityRef: Ref<IdentityInfo | null>;
  peerX25519Ref: Ref<PeerKeyMap>;
  localPeerId: string | null;
}

/** The groups store's operations used here. */
export interface GroupStoreAccess {
  getGroups(): readonly Group[];
  getGroup(id: string): Group | undefined;
  getGroupKey(id: string): string | undefined;
  isRetiredKey(id: string, key: string): boolean;
  hasLeft(id: string): boolean;
  setGroupKey(id: string, key: string): Promise<void>;
  addGroup(group: Group): boolean;
  createLocalGroup(name: string, members: string[], creatorId?: string): Promise<Group>;
  removeMember(groupId: string, peerId: string): Promise<void>;
  deleteGroup(groupId: string): Promise<void>;
  markLeft(groupId: string): Promise<void>;
  loadGroups(): Promise<void>;
  /** Decrypts a stored body with the current key and then the retired ones, when the store offers it. */
  decryptGroupBody?(groupId: string, ciphertextHex: string): Promise<string>;
  /** A member's identity rotation: the new id takes the old one's place in every group. */
  replaceMember?(oldPeerId: string, newPeerId: string): Promise<unknown>;
}

export interface GroupMessageStoreAccess {
  createMessage(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    body: string,
    encrypted?: boolean,
    messageType?: string,
    replyTo?: string,
  ): ChatMessagePayload;
  addMessage(message: ChatMessagePayload): boolean;
  getMessage(id: string): ChatMessagePayload | null | undefined;
  markSent(id: string): void;
  /** The plain text of a held encrypted message, so that neither its view nor the search index decrypts it. */
  cachePlaintext?(message: ChatMessagePayload, text: string): void;
  editMessage(id: string, newBody: string, encrypted?: boolean, signed?: SignedEdit): boolean;
  deleteMessage(id: string): boolean;
}

/** The back-end commands the sender and the handlers call; replaceable so a test can answer them. */
export interface GroupBackEnd {
  generateGroupKey(): Promise<string>;
  encryptGroupMessage(keyHex: string, plaintext: string): Promise<string>;
  encryptForPeer(remoteX25519PublicHex: string, remotePeerId: string, plaintext: string): Promise<string>;
  decryptFromPeer(remoteX25519PublicHex: string, remotePeerId: string, ciphertextHex: string): Promise<string>;
  dbCreateGroup(id: string, name: string, members: string[], creatorPeerId?: string): Promise<unknown>;
}

/** How long a group's newest invitation is not asked for again after an unreadable post. */
export const ASK_AGAIN_MS = 30_000;

export interface GroupMessagingDeps {
  groups: GroupStoreAccess;
  messages: GroupMessageStoreAccess;
  reactions: ReactionAccess;
  backEnd?: GroupBackEnd;
  /** Signs what the user posts, so that members can relay it and nobody can forge it. */
  authorship?: AuthorshipBackEnd;
  /** Keeps what the user sent to a group for each member until that member's next channel. */
  groupOutbox?: GroupOutbox;
  /** The creators' newest signed invitations. */
  invites?: GroupInvites;
  /** A newer invitation than the one held came: what was posted meanwhile is asked for. */
  onGap?: (peerId: string) => void;
  now?: () => number;
}

/** The fields of a group an invitation carries. */
interface WireGroup {
  id: string;
  name: string;
  members: string[];
  creatorPeerId?: string;
}

function openConnection(connMgr: ConnectionLookup, peerId: string): OpenableConnection | undefined {
  const conn = connMgr.get(peerId);
  return conn && conn.isOpen ? conn : undefined;
}

function trySend(conn: OpenableConnection, text: string): boolean {
  try {
    return conn.send(text);
  } catch (err) {
    log.webrtc.warn("failed to send group message", err);
    return false;
  }
}

function wireGroup(group: Group): WireGroup {
  const out: WireGroup = { id: group.id, name: group.name, members: [...group.members] };
  if (group.creatorPeerId) out.creatorPeerId = group.creatorPeerId;
  return out;
}

/**
 * The group of a received invitation when it passes every check: a ULID id,
 * a name of 1 to 100 characters, at most 256 members that are peer ids, the
 * user and the sender among them, and a creator that is a text when given.
 */
export function checkInvitedGroup(value: unknown, ownId: string, senderId: string): WireGroup | null {
  if (!isRecord(value)) return null;
  const { id, name, members, creatorPeerId } = value;
  if (!isGroupId(id) || !isGroupName(name)) return null;
  if (!Array.isArray(members) || members.length > MAX_GROUP_MEMBERS || !members.every(isPeerId)) return null;
  if (!members.includes(ownId) || !members.includes(senderId)) return null;
  if (creatorPeerId !== undefined && typeof creatorPeerId !== "string") return null;
  const group: WireGroup = { id, name, members: [...members] };
  if (creatorPeerId) group.creatorPeerId = creatorPeerId;
  return group;
}

export function createGroupMessaging(deps: GroupMessagingDeps) {
  const { groups, messages, reactions } = deps;
  const backEnd = deps.backEnd ?? commands;
  const authorship = deps.authorship ?? realAuthorship;
  const now = deps.now ?? Date.now;
  const outboxOfGroups = deps.groupOutbox ?? pageGroupOutbox;
  const invites = deps.invites ?? pageGroupInvites;
  const digests = new Map<string, string>();

  async function digestOf(key: string | undefined): Promise<string> {
    if (key === undefined) return "";
    let digest = digests.get(key);
    if (digest === undefined) {
      digest = await keyDigest(key);
      digests.set(key, digest);
    }
    return digest;
  }

  /** The creator signs the group as it stands now; a later issue than any held. */
  async function issueInvite(own: string, group: Group): Promise<SignedInvite | undefined> {
    const held = invites.newest(group.id);
    try {
      const signed = await signInvite(authorship, {
        groupId: group.id,
        name: group.name,
        creatorPeerId: own,
        members: [...group.members],
        keyDigest: await digestOf(groups.getGroupKey(group.id)),
        issuedAt: Math.max(now(), (held?.issuedAt ?? 0) + 1),
      });
      invites.take(signed, true);
      return signed;
    } catch (err) {
      log.crypto.warn(`failed to sign the invitation of group ${group8(group.id)}...:`, err);
      return held;
    }
  }

  /**
   * The invitation to hand on: the newest held, which the creator signs
   * again when the group changed here since (a member's identity rotation it
   * missed). A creator device that lacks the newest key does not re-sign: it
   * would undo a removal made on the user's other device.
   */
  async function currentInvite(own: string, group: Group): Promise<SignedInvite | undefined> {
    const held = invites.newest(group.id);
    if (group.creatorPeerId !== own) return held;
    const digest = await digestOf(groups.getGroupKey(group.id));
    if (held === undefined) return issueInvite(own, group);
    if (inviteMatches(held, group.name, group.members, digest) || held.keyDigest !== digest) return held;
    return issueInvite(own, group);
  }

  /** The user's signature over the fields, or undefined when the back end could not make it (the post goes unsigned). */
  async function signOwn(fields: AuthoredFields): Promise<string | undefined> {
    try {
      return await authorship.signMessageAuthor(fields);
    } catch (err) {
      log.crypto.warn(`failed to sign ${fields.kind} — it goes out unsigned:`, err);
      return undefined;
    }
  }

  /**
   * A post's or an edit's body sealed under the group key, and the user's
   * signature over it: one back-end call, or where that call fails (an
   * older back end) the two one after the other, the post going unsigned
   * when only the signing fails. Throws when the text cannot be sealed.
   */
  async function sealPost(key: string, text: string, fields: SealFields): Promise<{ body: string; signature?: string }> {
    if (authorship.sealGroupMessage) {
      try {
        return await authorship.sealGroupMessage(key, text, fields);
      } catch (err) {
        log.crypto.warn(`failed to seal and sign ${fields.kind} in one call — sealing and signing apart:`, err);
      }
    }
    const body = await backEnd.encryptGroupMessage(key, text);
    const signature = await signOwn({ ...fields, body });
    return signature === undefined ? { body } : { body, signature };
  }

  function ownIdOf(ctx: { identityRef: Ref<IdentityInfo | null> }): string | null {
    return ctx.identityRef.current?.public_key ?? null;
  }

  /**
   * Sends one text to every member but oneself whose channel is open; true
   * when one took it. With `waits`, the text also waits for every member but
   * oneself in the group outbox: a channel that looks open may be dead and
   * take the text without delivering it, and a member offline now gets it at
   * its next channel.
   */
  function sendToGroup(
    ctx: MessagingSendContext,
    groupId: string,
    text: string,
    waits?: { kind: GroupOutboxKind; messageId: string; detail?: string },
  ): boolean {
    const own = ownIdOf(ctx);
    const group = groups.getGroup(groupId);
    if (own === null || !group) return false;
    let delivered = false;
    for (const member of group.members) {
      if (member === own) continue;
      if (waits) outboxOfGroups.record({ peerId: member, groupId, text, ...waits });
      const conn = openConnection(ctx.connMgr, member);
      if (conn && trySend(conn, text)) delivered = true;
    }
    return delivered;
  }

  /**
   * What waits for the peer goes out on its channel, in the order it was
   * sent; what the peer may no longer get (it left the group or was removed,
   * or the user is no member any more) is dropped instead.
   */
  function flushGroupOutbox(ctx: MessagingSendContext, peerId: string): void {
    const own = ownIdOf(ctx);
    const pending = outboxOfGroups.pendingFor(peerId);
    if (own === null || pending.length === 0) return;
    const conn = openConnection(ctx.connMgr, peerId);
    if (!conn) return;
    const handed = [];
    for (const entry of pending) {
      const group = groups.getGroup(entry.groupId);
      if (!group || !group.members.includes(peerId) || !group.members.includes(own)) {
        outboxOfGroups.dropMember(entry.groupId, peerId);
        continue;
      }
      if (!trySend(conn, entry.text)) break;
      handed.push(entry);
    }
    outboxOfGroups.sent(peerId, handed);
    if (handed.length > 0) log.sync.info(`sent ${handed.length} waiting group texts to ${peer8(peerId)}...`);
  }

  /** The group's body for a text: sealed with the group key when one is held, else the text itself. */
  async function encryptForGroup(groupId: string, text: string): Promise<{ body: string; encrypted: boolean }> {
    const key = groups.getGroupKey(groupId);
    if (key === undefined) return { body: text, encrypted: false };
    return { body: await backEnd.encryptGroupMessage(key, text), encrypted: true };
  }

  /** An invitation for one peer; the key goes only encrypted for that peer, or not at all. */
  async function buildGroupInvite(
    ctx: MessagingSendContext,
    peerId: string,
    group: Group,
    key: string | undefined,
  ): Promise<Record<string, unknown>> {
    const own = ownIdOf(ctx);
    const signedInvite = own === null ? undefined : await currentInvite(own, group);
    const invite: Record<string, unknown> = { type: "group-invite", group: wireGroup(group) };
    if (signedInvite !== undefined) invite.signedInvite = signedInvite;
    if (key === undefined) return invite;
    // A key older than the newest invitation names goes to nobody.
    if (signedInvite !== undefined && (await digestOf(key)) !== signedInvite.keyDigest) return invite;
    const peerKey = usableKeyFor(ctx.peerX25519Ref.current, peerId);
    if (peerKey === undefined) return invite;
    try {
      return { ...invite, encryptedGroupKey: await backEnd.encryptForPeer(peerKey, peerId, key) };
    } catch (err) {
      log.crypto.warn("failed to encrypt group key", err);
      return invite;
    }
  }

  /** Sends one invitation to the peer when its channel is (still) open. */
  async function invite(ctx: MessagingSendContext, peerId: string, group: Group, key: string | undefined): Promise<void> {
    if (!openConnection(ctx.connMgr, peerId)) return;
    const message = await buildGroupInvite(ctx, peerId, group, key);
    // The channel may have closed while the key was encrypted.
    const conn = openConnection(ctx.connMgr, peerId);
    if (conn) trySend(conn, ctx.wire(message));
  }

  // ---- send operations --------------------------------------------------------

  async function createGroup(ctx: MessagingSendContext, name: string, memberIds: string[]): Promise<Group> {
    const own = ownIdOf(ctx);
    if (own === null) throw new Error("no identity");
    if (!isGroupName(name)) throw new Error("invalid group name");
    const invited = [...new Set(memberIds)].filter((id) => id !== own);
    const group = await groups.createLocalGroup(name, [own, ...invited], own);
    const key = groups.getGroupKey(group.id);
    for (const peerId of invited) await invite(ctx, peerId, group, key);
    return group;
  }

  /**
   * The key to send under, or null when nothing may go out: the user is not
   * a member, or holds no key yet (a text must never go out plain).
   */
  async function sendingKey(ctx: MessagingSendContext, groupId: string, what: string): Promise<string | null> {
    const own = ownIdOf(ctx);
    const group = groups.getGroup(groupId);
    if (own === null || !group || !group.members.includes(own)) return null;
    const key = groups.getGroupKey(groupId);
    if (key === undefined) {
      log.crypto.warn(`no key for group ${group8(groupId)}... yet — ${what} not sent`);
      return null;
    }
    // The removed member may hold this key: nothing is sealed under a key
    // older than the one the newest invitation names.
    const newest = invites.newest(groupId);
    if (newest !== undefined && newest.keyDigest !== (await digestOf(key))) {
      log.crypto.warn(`waiting for the newest key of group ${group8(groupId)}... — ${what} not sent`);
      return null;
    }
    return key;
  }

  async function sendGroupMessage(ctx: MessagingSendContext, groupId: string, text: string, replyTo?: string | null): Promise<void> {
    const identity = ctx.identityRef.current;
    if (!identity) return;
    if (text.length > MAX_BODY_LENGTH) throw new MessageTooLongError(text.length);
    const key = await sendingKey(ctx, groupId, "message");
    if (key === null) return;
    // Made before it is sealed: its id and time are part of what the signature covers.
    const message = messages.createMessage(identity.public_key, identity.display_name, groupId, "", true, "text", replyTo ?? undefined);
    let sealed: { body: string; signature?: string };
    try {
      sealed = await sealPost(key, text, { id: message.id, conversation: groupId, senderPeerId: message.senderPeerId, timestamp: message.timestamp, kind: "chat" });
    } catch (err) {
      log.crypto.error("group encryption failed — message not sent:", err);
      return;
    }
    message.body = sealed.body;
    if (sealed.signature !== undefined) message.signature = sealed.signature;
    // The channels first, as a direct message goes: storing, indexing and
    // the sent mark are bridge calls no member waits for, all in this turn.
    const delivered = sendToGroup(ctx, groupId, ctx.wire({ type: "chat", message }), { kind: "chat", messageId: message.id });
    messages.addMessage(message);
    // The plain text is known here: neither the group view nor the search index needs a decryption.
    messages.cachePlaintext?.(message, text);
    if (delivered) messages.markSent(message.id);
  }

  function sendGroupReaction(ctx: MessagingSendContext, groupId: string, messageId: string, emoji: string): void {
    const own = ownIdOf(ctx);
    if (own === null) return;
    let action: "add" | "remove";
    if (reactions.hasReaction(messageId, emoji, own)) {
      reactions.removeReaction(messageId, emoji, own);
      action = "remove";
    } else {
      reactions.addReaction(messageId, emoji, own);
      action = "add";
    }
    sendToGroup(ctx, groupId, ctx.wire({ type: "message-reaction", messageId, emoji, action }), {
      kind: "reaction",
      messageId,
      detail: emoji,
    });
  }

  async function sendGroupEditMessage(ctx: MessagingSendContext, groupId: string, messageId: string, newText: string): Promise<void> {
    const own = ownIdOf(ctx);
    if (own === null) return;
    if (newText.length > MAX_BODY_LENGTH) throw new MessageTooLongError(newText.length);
    // Members refuse an edit from anyone but the sender; the user's own copy keeps the same rule.
    const held = messages.getMessage(messageId);
    if (!held || held.senderPeerId !== own || held.recipientPeerId !== groupId) return;
    const key = await sendingKey(ctx, groupId, "edit");
    if (key === null) return;
    const editedAt = now();
    let body: string;
    let signature: string | undefined;
    try {
      ({ body, signature } = await sealPost(key, newText, { id: messageId, conversation: groupId, senderPeerId: own, timestamp: editedAt, kind: "edit-message" }));
    } catch (err) {
      log.crypto.error("group encryption failed — edit not sent:", err);
      return;
    }
    if (signature === undefined) messages.editMessage(messageId, body, true);
    else messages.editMessage(messageId, body, true, { editedAt, signature });
    const edit = signature === undefined ? {} : { editedAt, signature };
    sendToGroup(ctx, groupId, ctx.wire({ type: "message-edit", messageId, newBody: body, encrypted: true, ...edit }), {
      kind: "edit",
      messageId,
    });
  }

  async function sendGroupDeleteMessage(ctx: MessagingSendContext, groupId: string, messageId: string): Promise<void> {
    const own = ownIdOf(ctx);
    const held = messages.getMessage(messageId);
    const ownMessage = held !== undefined && held !== null && held.senderPeerId === own;
    messages.deleteMessage(messageId);
    const deletedAt = now();
    const signature = own === null ? undefined : await signOwn(deletionFields(messageId, groupId, own, deletedAt));
    const signed = signature === undefined ? {} : { deletedAt, signature };
    // Members take a deletion only from the message's author: another's waits for nobody.
    const waits = ownMessage ? { kind: "delete" as const, messageId } : undefined;
    sendToGroup(ctx, groupId, ctx.wire({ type: "message-deleted", messageIds: [messageId], ...signed }), waits);
  }

  async function removeGroupMember(ctx: MessagingSendContext, groupId: string, peerId: string): Promise<void> {
    const own = ownIdOf(ctx);
    const group = groups.getGroup(groupId);
    if (own === null || !group) return;
    if (group.creatorPeerId !== undefined && group.creatorPeerId !== own) {
      // Members honour only the creator's removals; doing it here alone would split the group.
      log.sync.warn(`only the creator removes members of group ${group8(groupId)}...`);
      return;
    }
    void groups.removeMember(groupId, peerId);
    outboxOfGroups.dropMember(groupId, peerId);

    try {
      const key = await backEnd.generateGroupKey();
      void groups.setGroupKey(groupId, key);
      log.crypto.info(`rotated group key after removing ${peer8(peerId)}...`);
    } catch (err) {
      log.crypto.warn("failed to rotate group key:", err);
    }

    sendToGroup(ctx, groupId, ctx.wire({ type: "group-member-removed", groupId, removedPeerId: peerId }));
    const current = groups.getGroup(groupId);
    if (!current) return;
    // The new list and key, signed: what every member follows from now on.
    const signed = await issueInvite(own, current);
    for (const member of current.members) {
      if (member === own) continue;
      await invite(ctx, member, current, groups.getGroupKey(groupId));
    }
    // The user's other devices, and the removed member, which is told it was removed (without the key).
    if (openConnection(ctx.connMgr, own)) await invite(ctx, own, current, groups.getGroupKey(groupId));
    if (signed !== undefined) tellRemoved(ctx, peerId);
  }

  /** The invitations that removed the peer, to the peer, once its channel is open. */
  function tellRemoved(ctx: MessagingSendContext, peerId: string): void {
    const conn = openConnection(ctx.connMgr, peerId);
    if (!conn) return;
    for (const signed of invites.toTell(peerId)) {
      const group = groups.getGroup(signed.groupId);
      const shown = { id: signed.groupId, name: signed.name, members: [...signed.members], creatorPeerId: signed.creatorPeerId };
      if (trySend(conn, ctx.wire({ type: "group-invite", group: group ? wireGroup({ ...group, members: shown.members }) : shown, signedInvite: signed }))) {
        invites.told(signed.groupId, peerId);
      }
    }
  }

  async function leaveGroup(ctx: MessagingSendContext, groupId: string): Promise<void> {
    sendToGroup(ctx, groupId, ctx.wire({ type: "group-leave", groupId }));
    outboxOfGroups.dropGroup(groupId);
    await groups.markLeft(groupId);
    await groups.deleteGroup(groupId);
    log.sync.info(`left group ${group8(groupId)}...`);
  }

  /** Every group shared with the peer, with its current key, to that peer (at each channel opening). */
  async function redistributeGroupKeys(ctx: MessagingSendContext, peerId: string): Promise<void> {
    const own = ownIdOf(ctx);
    if (own === null || !openConnection(ctx.connMgr, peerId)) return;
    tellRemoved(ctx, peerId);
    for (const group of groups.getGroups()) {
      if (!group.members.includes(own) || !group.members.includes(peerId)) continue;
      try {
        await invite(ctx, peerId, group, groups.getGroupKey(group.id));
        log.crypto.info(`re-sent group key for ${group8(group.id)}... to ${peer8(peerId)}...`);
      } catch (err) {
        log.crypto.warn(`failed to re-send group key for ${group8(group.id)}... to ${peer8(peerId)}...`, err);
      }
    }
    // After the invitations, so the member holds the group and its key when its posts arrive.
    flushGroupOutbox(ctx, peerId);
  }

  /** The peers the user shares a group with: dialled like contacts (that makes nobody a contact). */
  function coMemberIds(ownId: string): string[] {
    const out = new Set<string>();
    for (const group of groups.getGroups()) {
      if (!group.members.includes(ownId)) continue;
      for (const member of group.members) if (member !== ownId) out.add(member);
    }
    return [...out];
  }

  // ---- receive handlers ---------------------------------------------------------

  function reject(text: string, peerId: string): void {
    log.webrtc.warn(text, peer8(peerId));
    incrementMetric("webrtc.rejected");
  }

  /** The key an invitation carries, opened; null when it carries none that opens. */
  async function carriedKey(ctx: GroupHandlerContext, peerId: string, message: Record<string, unknown>): Promise<string | null> {
    if (message.groupKey !== undefined) {
      // A key that travelled in plain is known to whoever saw the channel.
      log.crypto.warn(`rejected plain group key from ${peer8(peerId)}...`);
      incrementMetric("webrtc.rejected");
      return null;
    }
    if (!isNonEmptyString(message.encryptedGroupKey)) return null;
    const senderKey = usableKeyFor(ctx.peerX25519Ref.current, peerId);
    if (senderKey === undefined) return null;
    let key: string;
    try {
      key = await backEnd.decryptFromPeer(senderKey, peerId, message.encryptedGroupKey);
    } catch (err) {
      log.crypto.warn("failed to decrypt group key", err);
      return null;
    }
    if (!isHexKey(key)) {
      log.crypto.warn(`rejected invalid group key format from ${peer8(peerId)}...`);
      incrementMetric("webrtc.rejected");
      return null;
    }
    return key.toLowerCase();
  }

  /**
   * The creator's signed invitation, from any peer: a newer one sets the
   * member list (a removal of the user included: the group stays, read-only,
   * and says so), and a key is taken only when it is the one the newest
   * invitation names.
   */
  async function handleSignedInvite(ctx: GroupHandlerContext, peerId: string, own: string, signed: SignedInvite, message: Record<string, unknown>): Promise<void> {
    const groupId = signed.groupId;
    if (!(await isSignedByCreator(authorship, signed))) {
      log.webrtc.warn(`rejected group invite from ${peer8(peerId)}... — not signed by its creator`);
      incrementMetric("webrtc.rejected");
      return;
    }
    if (groups.hasLeft(groupId)) {
      const conn = openConnection(ctx.connMgr, peerId);
      if (conn) trySend(conn, wire({ type: "group-leave", groupId }));
      return;
    }
    const held = groups.getGroup(groupId);
    if (held?.creatorPeerId !== undefined && held.creatorPeerId !== signed.creatorPeerId) {
      log.webrtc.warn(`rejected group invite from ${peer8(peerId)}... — signed by another creator`);
      incrementMetric("webrtc.rejected");
      return;
    }
    if (!held) {
      // A group the user was never shown as a member of is nobody's business here.
      if (!signed.members.includes(own)) return;
      const group: Group = { id: groupId, name: signed.name, members: [...signed.members], creatorPeerId: signed.creatorPeerId };
      groups.addGroup(group);
      backEnd
        .dbCreateGroup(groupId, group.name, group.members, signed.creatorPeerId)
        .catch((err) => log.db.error("failed to persist group invite:", err));
      log.sync.info(`received group invite: ${group.name} from ${peer8(peerId)}...`);
    }
    // The creator's other device tells the removed members too: they may be connected to this one only.
    const fromOwnCreator = signed.creatorPeerId === own;
    if (invites.take(signed, fromOwnCreator) && held) {
      const gone = held.members.filter((m) => !signed.members.includes(m));
      applyMembers(held, signed, own);
      deps.onGap?.(peerId);
      if (fromOwnCreator) for (const member of gone) tellRemoved({ ...ctx, wire }, member);
    }

    const key = await carriedKey(ctx, peerId, message);
    if (key === null) return;
    const newest = invites.newest(groupId);
    if (newest === undefined || (await digestOf(key)) !== newest.keyDigest) {
      log.crypto.warn(`rejected group key from ${peer8(peerId)}... — not the newest key of ${signed.name}`);
      return;
    }
    if (!newest.members.includes(own) || groups.getGroupKey(groupId) === key) return;
    void groups.setGroupKey(groupId, key);
    log.crypto.info(`received group key for ${signed.name}`);
  }

  /** The held group takes the newer invitation's list: who it leaves out is gone, a rotated member takes its new id. */
  function applyMembers(held: Group, signed: SignedInvite, own: string): void {
    const gone = held.members.filter((m) => !signed.members.includes(m));
    const added = signed.members.filter((m) => !held.members.includes(m));
    if (gone.length === 1 && added.length === 1 && gone[0] !== own) {
      void groups.replaceMember?.(gone[0], added[0]);
      log.sync.info(`member of group ${group8(held.id)}... now under a new id`);
      return;
    }
    for (const member of gone) {
      void groups.removeMember(held.id, member);
      outboxOfGroups.dropMember(held.id, member);
      log.sync.info(member === own ? `removed from group ${group8(held.id)}... by its creator` : `member removed from group ${group8(held.id)}...`);
    }
  }

  async function handleGroupInvite(ctx: GroupHandlerContext, peerId: string, message: Record<string, unknown>): Promise<void> {
    const own = ctx.localPeerId ?? ownIdOf(ctx);
    if (own === null) return;
    if (message.signedInvite !== undefined) {
      const signed = readSignedInvite(message.signedInvite);
      if (!signed || !isRecord(message.group) || message.group.id !== signed.groupId) {
        reject("rejected invalid group invite from", peerId);
        return;
      }
      await handleSignedInvite(ctx, peerId, own, signed, message);
      return;
    }
    const received = checkInvitedGroup(message.group, own, peerId);
    if (!received) {
      reject("rejected invalid group invite from", peerId);
      return;
    }
    const groupId = received.id;

    if (groups.hasLeft(groupId)) {
      log.sync.info(`refused invite to left group ${group8(groupId)}... from ${peer8(peerId)}...`);
      const conn = openConnection(ctx.connMgr, peerId);
      if (conn) trySend(conn, wire({ type: "group-leave", groupId }));
      return;
    }

    const held = groups.getGroup(groupId);
    if (!held) {
      // The invitation that makes a group here names its creator by coming
      // from it: any peer could write any creator into the field.
      if (received.creatorPeerId !== undefined && received.creatorPeerId !== peerId) {
        log.webrtc.warn(`rejected group invite from ${peer8(peerId)}... — it names another peer as the creator`);
        incrementMetric("webrtc.rejected");
        return;
      }
      received.creatorPeerId = peerId;
      groups.addGroup(received);
      backEnd
        .dbCreateGroup(groupId, received.name, received.members, peerId)
        .catch((err) => log.db.error("failed to persist group invite:", err));
      log.sync.info(`received group invite: ${received.name} from ${peer8(peerId)}...`);
    } else if (held.creatorPeerId === peerId) {
      // The creator's list is the group's: members it no longer names were removed.
      for (const member of held.members) {
        if (received.members.includes(member)) continue;
        void groups.removeMember(groupId, member);
        outboxOfGroups.dropMember(groupId, member);
        log.sync.info(`member removed from group ${group8(groupId)}...`);
      }
    }

    if (message.groupKey !== undefined) {
      // A key that travelled in plain is known to whoever saw the channel.
      log.crypto.warn(`rejected plain group key from ${peer8(peerId)}...`);
      incrementMetric("webrtc.rejected");
      return;
    }
    if (!isNonEmptyString(message.encryptedGroupKey)) return;
    const senderKey = usableKeyFor(ctx.peerX25519Ref.current, peerId);
    if (senderKey === undefined) return;
    let key: string;
    try {
      key = await backEnd.decryptFromPeer(senderKey, peerId, message.encryptedGroupKey);
    } catch (err) {
      log.crypto.warn("failed to decrypt group key", err);
      return;
    }
    if (!isHexKey(key)) {
      log.crypto.warn(`rejected invalid group key format from ${peer8(peerId)}...`);
      incrementMetric("webrtc.rejected");
      return;
    }
    key = key.toLowerCase();

    const group = groups.getGroup(groupId);
    if (!group || !group.members.includes(peerId)) {
      log.crypto.warn(`rejected group key from ${peer8(peerId)}... — not a member of ${received.name}`);
      return;
    }
    const current = groups.getGroupKey(groupId);
    if (current === key) return;
    if (groups.isRetiredKey(groupId, key)) {
      log.crypto.warn(`rejected retired group key from ${peer8(peerId)}... for ${group.name}`);
      return;
    }
    if (current !== undefined && group.creatorPeerId !== undefined && group.creatorPeerId !== peerId) {
      log.crypto.warn(`rejected group key from ${peer8(peerId)}... — not the creator of ${group.name}`);
      return;
    }
    void groups.setGroupKey(groupId, key);
    log.crypto.info(`received group key for ${received.name}`);
  }

  function handleGroupMemberRemoved(peerId: string, message: Record<string, unknown>): void {
    const { groupId, removedPeerId } = message;
    if (!isNonEmptyString(groupId) || !isNonEmptyString(removedPeerId)) {
      reject("rejected invalid group-member-removed from", peerId);
      return;
    }
    const group = groups.getGroup(groupId);
    if (group?.creatorPeerId !== undefined && group.creatorPeerId !== peerId) {
      log.webrtc.warn(`rejected group-member-removed from ${peer8(peerId)}... — not the group creator`);
      incrementMetric("webrtc.rejected");
      return;
    }
    if (group && group.creatorPeerId === undefined && !group.members.includes(peerId)) {
      reject("rejected invalid group-member-removed from", peerId);
      return;
    }
    void groups.removeMember(groupId, removedPeerId);
    outboxOfGroups.dropMember(groupId, removedPeerId);
    log.sync.info(`member removed from group ${group8(groupId)}...`);
  }

  /** When each group's newest invitation was last asked for, so a burst of unreadable posts asks once. */
  const askedAt = new Map<string, number>();

  /**
   * A member's post this device cannot open is under a key it does not
   * hold: it asks the poster for the group's newest invitation (at most
   * every ASK_AGAIN_MS per group). The post stays and opens when the key comes.
   */
  async function checkGroupPost(ctx: GroupHandlerContext, peerId: string, message: Pick<ChatMessagePayload, "recipientPeerId" | "body" | "encrypted">): Promise<void> {
    const groupId = message.recipientPeerId;
    if (message.encrypted !== true || !groups.getGroup(groupId)) return;
    if (groups.decryptGroupBody) {
      try {
        await groups.decryptGroupBody(groupId, message.body);
        return;
      } catch {
        // Under a key not held: ask below.
      }
    } else if (groups.getGroupKey(groupId) !== undefined) {
      return;
    }
    const last = askedAt.get(groupId);
    if (last !== undefined && now() - last < ASK_AGAIN_MS) return;
    askedAt.set(groupId, now());
    const conn = openConnection(ctx.connMgr, peerId);
    if (conn) trySend(conn, wire({ type: "group-invite-request", groupId }));
    log.crypto.info(`asked ${peer8(peerId)}... for the newest key of group ${group8(groupId)}...`);
  }

  /** A member lacks the group's newest key: it gets the newest invitation, with the key when held. */
  async function handleGroupInviteRequest(ctx: GroupHandlerContext, peerId: string, message: Record<string, unknown>): Promise<void> {
    const { groupId } = message;
    if (!isNonEmptyString(groupId)) {
      reject("rejected invalid group-invite-request from", peerId);
      return;
    }
    const own = ctx.localPeerId ?? ownIdOf(ctx);
    const group = groups.getGroup(groupId);
    if (own === null || !group || !group.members.includes(own) || !group.members.includes(peerId)) return;
    await invite({ ...ctx, wire }, peerId, group, groups.getGroupKey(groupId));
  }

  function handleGroupLeave(peerId: string, message: Record<string, unknown>): void {
    const { groupId } = message;
    if (!isNonEmptyString(groupId)) {
      reject("rejected invalid group-leave from", peerId);
      return;
    }
    // A peer can only take itself out this way.
    void groups.removeMember(groupId, peerId);
    outboxOfGroups.dropMember(groupId, peerId);
    log.sync.info(`${peer8(peerId)}... left group ${group8(groupId)}...`);
  }

  const asContext = (ctx: unknown) => ctx as GroupHandlerContext;
  const peerHandlers: Partial<Record<RegisteredMessageType, PeerMessageHandler>> = {
    "group-invite": (ctx, peerId, message: PeerMessage) => handleGroupInvite(asContext(ctx), peerId, message),
    "group-member-removed": (_ctx, peerId, message) => handleGroupMemberRemoved(peerId, message),
    "group-leave": (_ctx, peerId, message) => handleGroupLeave(peerId, message),
    "group-invite-request": (ctx, peerId, message) => handleGroupInviteRequest(asContext(ctx), peerId, message),
  };

  return {
    loadGroups: async () => {
      // The invitations read nothing the groups hold: both reads go out together.
      await Promise.all([groups.loadGroups(), invites.load()]);
    },
    sendToGroup,
    encryptForGroup,
    buildGroupInvite,
    createGroup,
    sendGroupMessage,
    sendGroupReaction,
    sendGroupEditMessage,
    sendGroupDeleteMessage,
    removeGroupMember,
    leaveGroup,
    redistributeGroupKeys,
    flushGroupOutbox,
    coMemberIds,
    handleGroupInvite,
    handleGroupMemberRemoved,
    handleGroupLeave,
    handleGroupInviteRequest,
    checkGroupPost,
    /** For `registerPeerHandlers` of the dispatcher. */
    peerHandlers,
  };
}

export type GroupMessaging = ReturnType<typeof createGroupMessaging>;
