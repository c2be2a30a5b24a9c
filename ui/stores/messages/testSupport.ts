// Fixtures for this folder's tests: back-end commands that answer with small
// canned results and record their calls, and message records.

import { vi } from "vitest";
import type { ChatMessagePayload, MessageRecord } from "../../base/records";
import type { MessageCommands } from "./messageStore";
import type { ReactionCommands } from "./reactionStore";

type Fakes<T> = { [K in keyof T]: T[K] & ReturnType<typeof vi.fn> };

/** Every command succeeds with an empty answer unless the test says otherwise. */
export function fakeMessageCommands(overrides: Partial<MessageCommands> = {}): Fakes<MessageCommands> {
  const base: MessageCommands = {
    dbAddMessage: async () => null,
    dbGetAllMessages: async () => [],
    dbGetMessagesSince: async () => [],
    dbEditMessage: async () => null,
    dbDeleteSingleMessage: async () => null,
    dbDeleteMessagesForPeer: async () => null,
    dbClearMessages: async () => null,
    dbClearDeletedMessages: async () => null,
    dbGetDeletedMessageIds: async () => [],
    dbPruneDeletedIds: async () => 0,
    dbMarkDelivered: async () => null,
    dbMarkDeliveredBatch: async () => null,
    dbIndexMessage: async () => null,
    dbSearchMessages: async () => [],
    dbUpdateKnownKeyDisplayName: async () => null,
    decryptFromPeer: async () => "",
  };
  const out = {} as Record<string, unknown>;
  for (const [name, impl] of Object.entries({ ...base, ...overrides })) out[name] = vi.fn(impl);
  return out as Fakes<MessageCommands>;
}

export function fakeReactionCommands(overrides: Partial<ReactionCommands> = {}): Fakes<ReactionCommands> {
  const base: ReactionCommands = {
    dbAddReaction: async () => null,
    dbRemoveReaction: async () => null,
    dbGetAllReactions: async () => [],
  };
  const out = {} as Record<string, unknown>;
  for (const [name, impl] of Object.entries({ ...base, ...overrides })) out[name] = vi.fn(impl);
  return out as Fakes<ReactionCommands>;
}

export const ME = "a".repeat(64);
export const BOB = "b".repeat(63) + "1";
export const CAROL = "c".repeat(63) + "2";

/** A message as it travels; plain text from ME to BOB unless told otherwise. */
export function chat(id: string, fields: Partial<ChatMessagePayload> = {}): ChatMessagePayload {
  return {
    id,
    senderPeerId: ME,
    senderName: "Me",
    recipientPeerId: BOB,
    body: `body of ${id}`,
    timestamp: 1_700_000_000_000,
    encrypted: false,
    messageType: "text",
    ...fields,
  };
}

/** A stored row as the database gives it back. */
export function row(id: string, fields: Partial<MessageRecord> = {}): MessageRecord {
  return {
    id,
    senderPeerId: ME,
    senderName: "Me",
    recipientPeerId: BOB,
    body: `body of ${id}`,
    timestamp: 1_700_000_000_000,
    encrypted: false,
    messageType: "text",
    replyTo: "",
    edited: false,
    editedAt: 0,
    deliveryStatus: 0,
    expiresAt: 0,
    ...fields,
  };
}

/** Ids that sort in creation order: "m00000001", "m00000002", ... */
export function nthId(n: number): string {
  return `m${String(n).padStart(8, "0")}`;
}
