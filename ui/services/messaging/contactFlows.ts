// The contact handshake: a request goes out through the discovery server
// (repeated by the retry queue until answered) and, once, over a data channel;
// the answer comes back as "contact-response" over a channel. Being a contact
// gates no message type; it decides the sidebar's lists, the notifications
// and whether a closed connection is retried.
//
// Rules the rest of the interface relies on:
// 1. A peer becomes an accepted contact only by the user's own decision, by
//    answering a request the user made (a pending outgoing record or a queued
//    request), by asking while the user's own request to it is pending, or,
//    when the user switched it on, as a bot asking.
// 2. A refusal from a peer removes that peer's record, whatever its state.
// 3. A request the user declined stays declined until the user adds that
//    peer: its repeats make no record and no notification, and are answered
//    with the refusal whenever a channel is open.
// 4. Nobody can ask themselves: a request to the own peer id is refused.
// 5. A request and its answer are the identity's, not one device's: the
//    pending request travels to the user's other devices with the contacts,
//    and whichever device the answer reaches acts on it. An acceptance that
//    comes before this device holds the request (made on the other device a
//    moment ago) is held for HELD_ACCEPTANCE_MS and taken once it does.

import { log } from "../../base/log";
import { incrementMetric } from "../../base/metrics";
import type { ContactDirection, ContactRecord, ContactStatus, IdentityInfo } from "../../base/records";
import type { Ref } from "../../stores/session/contexts";
import { wire } from "../../stores/session/wire";
import type { PeerMessageHandler, RegisteredMessageType } from "../protocol/dispatcher";
import { MAX_DISPLAY_NAME_LENGTH, peer8 } from "../protocol/limits";
import type { ConnectionLookup, MessagingSendContext } from "./directMessaging";

export interface ContactsAccess {
  getContact(peerId: string): ContactRecord | undefined;
  addContact(peerId: string, displayName: string, status?: ContactStatus, direction?: ContactDirection): Promise<void>;
  updateContactStatus(peerId: string, status: ContactStatus): Promise<void>;
  removeContact(peerId: string): Promise<void>;
  /** Whether the user declined this peer's request and has not added it since. */
  isDeclined(peerId: string): boolean;
  /** Removes the peer's record and marks it declined. */
  declineContactRequest(peerId: string): Promise<void>;
}

export interface ContactQueueAccess {
  enqueueContactRequest(targetPeerId: string, displayName: string): void;
  dequeueContactRequest(targetPeerId: string): void;
  hasPendingContactRequest(targetPeerId: string): boolean;
}

export interface ContactNotificationAccess {
  notifyContactRequest(displayName: string, peerId: string): Promise<unknown> | unknown;
  notifyContactAccepted(displayName: string, peerId: string): Promise<unknown> | unknown;
  getBotAutoApprovalEnabled(): boolean;
}

export interface ContactFlowDeps {
  contacts: ContactsAccess;
  queue: ContactQueueAccess;
  /** The message store's directory of names learnt from peers. */
  names: { setDisplayName(peerId: string, name: string): void };
  notifications: ContactNotificationAccess;
  isBotPeer(peerId: string): boolean;
  /** The current discovery client, or null while there is none. */
  getDiscoveryClient(): { sendContactRequest(targetPeerId: string, displayName: string): void } | null;
}

/** What the receive handlers read of the session (a `HandlerContext` fits). */
export interface ContactHandlerContext {
  connMgr: ConnectionLookup;
  identityRef: Ref<IdentityInfo | null>;
}

function sendIfOpen(connMgr: ConnectionLookup, peerId: string, text: string): void {
  const conn = connMgr.get(peerId);
  if (!conn || !conn.isOpen) return;
  try {
    conn.send(text);
  } catch {
    // The connection logs its own send failures.
  }
}

const isPendingOutgoing = (record: ContactRecord | undefined) =>
  record?.status === "pending" && record.direction === "outgoing";

/** How long an acceptance waits for the request it answers to arrive from the user's other device. */
export const HELD_ACCEPTANCE_MS = 60_000;

/** One per session: `contactRequestsSent` lasts as long as it. */
export function createContactFlows(deps: ContactFlowDeps) {
  const { contacts, queue, names, notifications } = deps;
  /** Peers a request already went to in this session, by the server or a channel. */
  const contactRequestsSent = new Set<string>();
  /** Acceptances of requests this device does not hold yet: peer id -> its name and when it came. */
  const heldAcceptances = new Map<string, { displayName: string; at: number }>();

  function answerAccepted(ctx: ContactHandlerContext, peerId: string): void {
    const displayName = ctx.identityRef.current?.display_name ?? "";
    sendIfOpen(ctx.connMgr, peerId, wire({ type: "contact-response", accepted: true, displayName }));
  }

  /** The refusal again, so a declined requester's queue stops repeating. */
  function answerDeclined(ctx: ContactHandlerContext, peerId: string): void {
    const displayName = ctx.identityRef.current?.display_name ?? "";
    sendIfOpen(ctx.connMgr, peerId, wire({ type: "contact-response", accepted: false, displayName }));
  }

  /** The user asks a peer to become a contact. */
  function sendContactRequest(ctx: { identityRef: Ref<IdentityInfo | null> }, peerId: string): Promise<void> {
    const identity = ctx.identityRef.current;
    if (!identity) return Promise.resolve();
    if (peerId === identity.public_key) {
      log.sync.warn("refused contact request to own peer id");
      return Promise.resolve();
    }
    const record = contacts.getContact(peerId);
    if (record?.status === "accepted" || isPendingOutgoing(record)) return Promise.resolve();

    // The peer's name is learnt from its answer.
    const stored = contacts.addContact(peerId, "", "pending", "outgoing");
    contactRequestsSent.add(peerId);
    queue.enqueueContactRequest(peerId, identity.display_name);
    const client = deps.getDiscoveryClient();
    if (client) {
      client.sendContactRequest(peerId, identity.display_name);
      log.sync.info(`sent contact request via server to ${peer8(peerId)}... (starting infinite retry)`);
    } else {
      log.sync.warn("cannot send contact request: discovery client not connected");
    }
    return stored;
  }

  /** A request relayed by the discovery server. */
  async function receiveRelayedContactRequest(fromPeerId: string, displayName: string): Promise<void> {
    log.sync.info(`received contact request via server from ${peer8(fromPeerId)}... (${displayName})`);
    if (contacts.isDeclined(fromPeerId)) {
      log.sync.debug(`ignored contact request from ${peer8(fromPeerId)}... — declined earlier`);
      return;
    }
    const record = contacts.getContact(fromPeerId);
    // The requester repeats the frame every five seconds until it gets an answer.
    if (record?.status === "accepted" || (record?.status === "pending" && record.direction === "incoming")) return;
    try {
      await contacts.addContact(fromPeerId, displayName, "pending", "incoming");
    } catch (err) {
      log.db.error("failed to add contact from server request:", err);
      return;
    }
    await notifications.notifyContactRequest(displayName, fromPeerId);
  }

  /** The contact steps of a data channel's opening. */
  function contactStepsOnChannelOpen(ctx: MessagingSendContext, peerId: string): void {
    const identity = ctx.identityRef.current;
    if (!identity) return;
    const record = contacts.getContact(peerId);
    if (!record && contacts.isDeclined(peerId)) {
      sendIfOpen(ctx.connMgr, peerId, ctx.wire({ type: "contact-response", accepted: false, displayName: identity.display_name }));
    } else if (isPendingOutgoing(record) && !contactRequestsSent.has(peerId)) {
      contactRequestsSent.add(peerId);
      sendIfOpen(ctx.connMgr, peerId, ctx.wire({ type: "contact-request", displayName: identity.display_name }));
    } else if (record?.status === "accepted" && record.direction === "incoming") {
      // A requester whose request was accepted while no channel was open learns of it now.
      sendIfOpen(
        ctx.connMgr,
        peerId,
        ctx.wire({ type: "contact-response", accepted: true, displayName: identity.display_name }),
      );
    }
  }

  /** The user accepts or declines a peer's request. */
  async function respondToContactRequest(ctx: MessagingSendContext, peerId: string, accepted: boolean): Promise<void> {
    const identity = ctx.identityRef.current;
    if (!identity) return;
    if (accepted) void contacts.updateContactStatus(peerId, "accepted");
    else await contacts.declineContactRequest(peerId);
    // Without a channel an acceptance goes out at the next opening; a refusal never.
    sendIfOpen(
      ctx.connMgr,
      peerId,
      ctx.wire({ type: "contact-response", accepted, displayName: identity.display_name }),
    );
  }

  async function handleContactRequest(ctx: ContactHandlerContext, peerId: string, message: Record<string, unknown>): Promise<void> {
    const displayName = message.displayName;
    if (typeof displayName !== "string" || displayName.length < 1 || displayName.length > MAX_DISPLAY_NAME_LENGTH) {
      log.webrtc.warn("rejected contact-request with empty displayName from", peer8(peerId));
      incrementMetric("webrtc.rejected");
      return;
    }
    names.setDisplayName(peerId, displayName);

    const record = contacts.getContact(peerId);
    if (record?.status === "accepted") {
      answerAccepted(ctx, peerId);
    } else if (isPendingOutgoing(record)) {
      // Both asked: each side takes the other's request as the answer.
      await contacts.updateContactStatus(peerId, "accepted");
      queue.dequeueContactRequest(peerId);
      answerAccepted(ctx, peerId);
      log.sync.info(`auto-accepted simultaneous contact request from ${peer8(peerId)}...`);
    } else if (!record && contacts.isDeclined(peerId)) {
      answerDeclined(ctx, peerId);
      log.sync.debug(`answered a repeated contact request from ${peer8(peerId)}... — declined earlier`);
    } else if (!record) {
      if (deps.isBotPeer(peerId) && notifications.getBotAutoApprovalEnabled()) {
        await contacts.addContact(peerId, displayName, "accepted", "incoming");
        log.sync.info(`auto-approved bot contact request from ${peer8(peerId)}...`);
        answerAccepted(ctx, peerId);
        await notifications.notifyContactAccepted(displayName, peerId);
      } else {
        await contacts.addContact(peerId, displayName, "pending", "incoming");
        log.sync.info(`received contact request from ${peer8(peerId)}...`);
        await notifications.notifyContactRequest(displayName, peerId);
      }
    }
  }

  async function handleContactResponse(peerId: string, message: Record<string, unknown>): Promise<void> {
    const displayName = message.displayName;
    if (typeof displayName !== "string" || displayName.length > MAX_DISPLAY_NAME_LENGTH) {
      log.webrtc.warn("rejected contact-response with invalid displayName from", peer8(peerId));
      incrementMetric("webrtc.rejected");
      return;
    }
    if (displayName !== "") names.setDisplayName(peerId, displayName);
    if (typeof message.accepted !== "boolean") return;

    const record = contacts.getContact(peerId);
    if (message.accepted) {
      // Only an answer to the user's own request makes a contact; a peer that
      // was never asked cannot accept itself into the list. A contact that
      // accepted earlier repeats its answer at each channel opening.
      if (!queue.hasPendingContactRequest(peerId) && !isPendingOutgoing(record)) {
        if (record?.status !== "accepted") heldAcceptances.set(peerId, { displayName, at: Date.now() });
        log.sync.debug(`held contact acceptance from ${peer8(peerId)}... — no request of ours pending here yet`);
        return;
      }
      await takeAcceptance(peerId, displayName, record);
    } else {
      heldAcceptances.delete(peerId);
      queue.dequeueContactRequest(peerId);
      await contacts.removeContact(peerId);
      log.sync.info(`contact request declined by ${peer8(peerId)}...`);
    }
  }

  async function takeAcceptance(peerId: string, displayName: string, record: ContactRecord | undefined): Promise<void> {
    heldAcceptances.delete(peerId);
    queue.dequeueContactRequest(peerId);
    if (record) await contacts.updateContactStatus(peerId, "accepted");
    else await contacts.addContact(peerId, displayName, "accepted", "incoming");
    log.sync.info(`contact request accepted by ${peer8(peerId)}...`);
    await notifications.notifyContactAccepted(displayName, peerId);
  }

  /**
   * After the contacts came from the user's other device: a request answered
   * there stops repeating here, and an acceptance held here meets the
   * request it answers.
   */
  async function takeSyncedContacts(accepted: readonly ContactRecord[]): Promise<void> {
    for (const contact of accepted) queue.dequeueContactRequest(contact.peerId);
    const now = Date.now();
    for (const [peerId, { displayName, at }] of [...heldAcceptances]) {
      const record = contacts.getContact(peerId);
      if (now - at > HELD_ACCEPTANCE_MS || record?.status === "accepted") heldAcceptances.delete(peerId);
      else if (isPendingOutgoing(record)) await takeAcceptance(peerId, displayName, record);
    }
  }

  // Both handlers return their promise, so the dispatcher waits for their writes.
  const peerHandlers: Partial<Record<RegisteredMessageType, PeerMessageHandler>> = {
    "contact-request": (ctx, peerId, message) => handleContactRequest(ctx as ContactHandlerContext, peerId, message),
    "contact-response": (_ctx, peerId, message) => handleContactResponse(peerId, message),
  };

  return {
    contactRequestsSent: contactRequestsSent as ReadonlySet<string>,
    sendContactRequest,
    receiveRelayedContactRequest,
    contactStepsOnChannelOpen,
    respondToContactRequest,
    handleContactRequest,
    handleContactResponse,
    takeSyncedContacts,
    /** For `registerPeerHandlers` of the dispatcher. */
    peerHandlers,
  };
}

export type ContactFlows = ReturnType<typeof createContactFlows>;
