// Small fakes for the messaging tests: a connection that records what it was
// handed, a connection lookup, and an in-memory message store with the
// delivery sets, so a test reads levels the way the views do.

import { vi } from "vitest";
import type { ChatMessagePayload, IdentityInfo } from "../../base/records";
import type { ReceivedCursor } from "../../stores/messages/messageStore";
import type { ConnectionLookup, MessageStoreAccess, MessagingHandlerContext, MessagingSendContext } from "./directMessaging";
import { wire } from "../../stores/session/wire";

export const ME = "a".repeat(64);
export const BOB = "b".repeat(64);
export const CAROL = "c".repeat(64);
export const BOB_KEY = "0b".repeat(32);
export const GROUP = "01GROUPGROUPGROUPGROUPGRP0";

export const identity = (peerId = ME, name = "Me"): IdentityInfo => ({
  public_key: peerId,
  fingerprint: peerId.slice(-6),
  display_name: name,
});

export class FakeConnection {
  isOpen = true;
  failSends = false;
  maxMessageSize?: number;
  readonly sent: string[] = [];

  send(text: string): boolean {
    if (!this.isOpen || this.failSends) return false;
    this.sent.push(text);
    return true;
  }

  messages(): Array<Record<string, unknown>> {
    return this.sent.map((t) => JSON.parse(t) as Record<string, unknown>);
  }
}

export class FakeConnections implements ConnectionLookup {
  readonly byPeer = new Map<string, FakeConnection>();

  open(peerId: string): FakeConnection {
    const conn = new FakeConnection();
    this.byPeer.set(peerId, conn);
    return conn;
  }

  get(peerId: string): FakeConnection | undefined {
    return this.byPeer.get(peerId);
  }
}

export function sendContext(connMgr: ConnectionLookup, keys: Record<string, string> = {}, who: IdentityInfo | null = identity()): MessagingSendContext {
  return {
    connMgr,
    identityRef: { current: who },
    peerX25519Ref: { current: new Map(Object.entries(keys)) },
    wire,
  };
}

export function handlerContext(connMgr: ConnectionLookup, keys: Record<string, string> = {}, who: IdentityInfo | null = identity()): MessagingHandlerContext {
  return {
    connMgr,
    typingMgr: { handleTyping: vi.fn() },
    identityRef: { current: who },
    peerX25519Ref: { current: new Map(Object.entries(keys)) },
    crSyncMap: new Map(),
    localSiteId: "SITE",
    localPeerId: who?.public_key ?? null,
  };
}

export type Level = "failed" | "read" | "delivered" | "sent" | "queued";

/** Keeps the message store's observable rules: id order, duplicate and deleted ids, the delivery sets. */
export class FakeMessageStore implements MessageStoreAccess {
  readonly messages = new Map<string, ChatMessagePayload>();
  readonly deleted = new Set<string>();
  readonly sentIds = new Set<string>();
  readonly deliveredIds = new Set<string>();
  readonly readIds = new Set<string>();
  readonly failedIds = new Set<string>();
  readonly names = new Map<string, string>();
  readonly timers = new Map<string, number>();
  private seq = 0;

  readonly persistMessage = vi.fn();
  readonly editMessage = vi.fn((id: string, newBody: string, encrypted = false) => {
    const held = this.messages.get(id);
    if (!held) return false;
    this.messages.set(id, { ...held, body: newBody, encrypted });
    return true;
  });
  readonly deleteMessage = vi.fn((id: string) => {
    if (!this.messages.delete(id)) return false;
    this.deleted.add(id);
    return true;
  });

  createMessage(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    body: string,
    encrypted = false,
    messageType = "text",
    replyTo?: string,
    expiresAt?: number,
  ): ChatMessagePayload {
    this.seq += 1;
    const message: ChatMessagePayload = {
      id: `01M${String(this.seq).padStart(23, "0")}`,
      senderPeerId,
      senderName,
      recipientPeerId,
      body,
      timestamp: Date.now(),
      encrypted,
      messageType,
    };
    if (replyTo !== undefined) message.replyTo = replyTo;
    if (expiresAt !== undefined) message.expiresAt = expiresAt;
    return message;
  }

  addMessage(message: ChatMessagePayload): boolean {
    if (this.messages.has(message.id) || this.deleted.has(message.id)) return false;
    this.messages.set(message.id, message);
    return true;
  }

  getMessage(id: string) {
    return this.messages.get(id);
  }

  markSent(id: string) {
    this.sentIds.add(id);
  }
  markDelivered(ids: string[]) {
    for (const id of ids) {
      this.deliveredIds.add(id);
      this.sentIds.add(id);
    }
  }
  markRead(ids: string[]) {
    for (const id of ids) {
      this.readIds.add(id);
      this.deliveredIds.add(id);
    }
  }
  clearFailed(id: string) {
    this.failedIds.delete(id);
  }
  isFailed(id: string) {
    return this.failedIds.has(id);
  }

  level(id: string): Level {
    if (this.failedIds.has(id)) return "failed";
    if (this.readIds.has(id)) return "read";
    if (this.deliveredIds.has(id)) return "delivered";
    if (this.sentIds.has(id)) return "sent";
    return "queued";
  }

  private sorted(): ChatMessagePayload[] {
    return [...this.messages.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  receivedMessageIds(from: string, to: string): string[] {
    return this.sorted()
      .filter((m) => m.senderPeerId === from && m.recipientPeerId === to && m.messageType !== "file-offer")
      .map((m) => m.id);
  }

  /** Every received id at each call: the cursor is never past anything here. */
  receivedMessageIdsSince(from: string, to: string): { ids: string[]; cursor: ReceivedCursor } {
    return { ids: this.receivedMessageIds(from, to), cursor: { reshaped: -1, length: 0 } };
  }

  unsentMessages(own: string, peer: string): ChatMessagePayload[] {
    return this.sorted().filter(
      (m) =>
        m.senderPeerId === own &&
        m.recipientPeerId === peer &&
        m.messageType !== "file-offer" &&
        !this.sentIds.has(m.id) &&
        !this.failedIds.has(m.id),
    );
  }

  setDisplayName(peerId: string, name: string) {
    if (name) this.names.set(peerId, name);
  }
  setDisappearingTimer(peerId: string, ms: number) {
    if (ms <= 0) this.timers.delete(peerId);
    else this.timers.set(peerId, ms);
  }
  getDisappearingTimer(peerId: string) {
    return this.timers.get(peerId);
  }
  displayNameOrUnknown(peerId: string) {
    return this.names.get(peerId) ?? `Unknown (${peerId.slice(-6)})`;
  }
}

/** A received chat message of Bob's to the user. */
export function chatFrom(sender: string, overrides: Partial<ChatMessagePayload> = {}): ChatMessagePayload {
  return {
    id: "01R00000000000000000000001",
    senderPeerId: sender,
    senderName: "Bob",
    recipientPeerId: ME,
    body: "hello",
    timestamp: 1_700_000_000_000,
    encrypted: false,
    messageType: "text",
    ...overrides,
  };
}
