// Fixtures for this folder's tests: back-end commands that answer with small
// canned results and record their calls, and message records.

import { vi } from "vitest";
import type { ChatMessagePayload, MessageRecord } from "../../base/records";
import type { MessageCommands } from "./messageStore";
import type { ReactionCommands } from "./reactionStore";

type Fakes<T> = { [K in keyof T]: T[K] & ReturnType<typeof vi.fn> };

function pairOf(m: MessageRecord): string {
  return m.senderPeerId < m.recipientPeerId ? `${m.senderPeerId}:${m.recipientPeerId}` : `${m.recipientPeerId}:${m.senderPeerId}`;
}

/** What the page queries answer from a stored table (the rows in any order). */
export function recentRows(table: readonly MessageRecord[], perConversation: number, ownPeerId: string): MessageRecord[] {
  const sorted = [...table].sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));
  const seen = new Map<string, number>();
  const out: MessageRecord[] = [];
  for (let i = sorted.length - 1; i >= 0; i--) {
    const m = sorted[i];
    const rank = (seen.get(pairOf(m)) ?? 0) + 1;
    seen.set(pairOf(m), rank);
    if (rank <= perConversation || (m.senderPeerId === ownPeerId && m.deliveryStatus === 0)) out.push(m);
  }
  return out.reverse();
}

export function rowsBefore(table: readonly MessageRecord[], a: string, b: string, beforeId: string, limit: number): MessageRecord[] {
  if (limit <= 0) return [];
  const key = a < b ? `${a}:${b}` : `${b}:${a}`;
  const sorted = table
    .filter((m) => pairOf(m) === key && (beforeId === "" || m.id < beforeId))
    .sort((x, y) => (x.id < y.id ? -1 : x.id > y.id ? 1 : 0));
  return sorted.slice(Math.max(0, sorted.length - limit));
}

/**
 * Every command succeeds with an empty answer unless the test says
 * otherwise. The page queries answer from what `dbGetAllMessages` answers,
 * so a test names the stored table once.
 */
export function fakeMessageCommands(overrides: Partial<MessageCommands> = {}): Fakes<MessageCommands> {
  let out = {} as Fakes<MessageCommands>;
  const table = async (): Promise<MessageRecord[]> => {
    const answer = out.dbGetAllMessages.getMockImplementation() as (() => Promise<MessageRecord[]>) | undefined;
    return answer ? await answer() : [];
  };
  const base: MessageCommands = {
    dbAddMessage: async () => null,
    dbGetAllMessages: async () => [],
    dbGetRecentMessages: async (perConversation, ownPeerId) => recentRows(await table(), perConversation, ownPeerId),
    dbGetMessagesBefore: async (a, b, beforeId, limit) => rowsBefore(await table(), a, b, beforeId, limit),
    getIdentityInfo: async () => ({ public_key: ME, fingerprint: "", display_name: "Me" }),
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
  const made = {} as Record<string, unknown>;
  for (const [name, impl] of Object.entries({ ...base, ...overrides })) made[name] = vi.fn(impl);
  out = made as Fakes<MessageCommands>;
  return out;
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
