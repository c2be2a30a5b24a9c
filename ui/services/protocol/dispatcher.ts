// The entry of every received data-channel text. Checks run cheapest first:
// size (UTF-16 length before UTF-8 bytes), then JSON, type and version; then
// the message goes to the handler of its type. Nothing is ever answered to
// the sender for a rejected message; each rejection is counted once in
// "webrtc.rejected" and logged with the sender's short id.
//
// Ordering: the messages of one peer are handled one at a time, in arrival
// order, each waiting for the previous one's handler (and its back-end
// writes) to finish; different peers do not wait for each other. Oversized
// texts are refused on arrival and never held in the queue.
//
// The handlers of the other protocol areas (messaging, groups, sync, files,
// contacts, server lists) are registered by type when the session starts;
// the identity messages, presence and the call signals are routed here.

import { incrementMetric } from "../../base/metrics";
import { log } from "../../base/log";
import type { HandlerContext } from "../../stores/session/contexts";
import { setRemotePresence } from "../discovery/presenceTracker";
import { handleKeyExchange, handleKeyRotated } from "./keyExchange";
import { MAX_MESSAGE_SIZE, PROTOCOL_VERSION, peer8, utf8ByteLength } from "./limits";
import { checkRateLimit } from "./rateLimiter";
import { isNonEmptyString, isRecord } from "./validators";

export type PeerMessage = Record<string, unknown> & { type: string };

/** A receive handler; a returned promise is awaited before the peer's next message. */
export type PeerMessageHandler = (ctx: HandlerContext, peerId: string, message: PeerMessage) => unknown;

/** Types whose handlers live in other areas and are registered with `registerPeerHandlers`. */
export const REGISTERED_MESSAGE_TYPES = [
  "chat",
  "message-delivered",
  "message-read",
  "sync-request",
  "sync-response",
  "sync-ranges",
  "cr-sync-request",
  "cr-sync-response",
  "cr-sync-push",
  "file-offer",
  "file-accept",
  "file-chunk",
  "dir-offer",
  "file-request",
  "resume-transfer",
  "resume-accept",
  "resume-reject",
  "typing",
  "group-invite",
  "group-member-removed",
  "message-reaction",
  "message-edit",
  "message-deleted",
  "set-disappearing-timer",
  "group-leave",
  "group-invite-request",
  "known-servers",
  "contact-request",
  "contact-response",
] as const;

export type RegisteredMessageType = (typeof REGISTERED_MESSAGE_TYPES)[number];

const CALL_TYPES = new Set(["call-offer", "call-answer", "call-end", "screen-share"]);
const VOICE_TYPES = new Set(["voice-sdp", "voice-ice"]);
const REGISTERED = new Set<string>(REGISTERED_MESSAGE_TYPES);

/** Every type of protocol version 1 (36). */
export const PEER_MESSAGE_TYPES: readonly string[] = [
  ...REGISTERED_MESSAGE_TYPES,
  "key-exchange",
  "key-rotated",
  ...CALL_TYPES,
  "presence",
  ...VOICE_TYPES,
];

const handlers = new Map<string, PeerMessageHandler>();

/** Adds or replaces handlers by type; a type outside the registered list is refused. */
export function registerPeerHandlers(entries: Partial<Record<RegisteredMessageType, PeerMessageHandler>>): void {
  for (const [type, handler] of Object.entries(entries)) {
    if (!REGISTERED.has(type)) throw new Error(`not a registrable message type: ${type}`);
    if (handler) handlers.set(type, handler);
  }
}

export function clearPeerHandlersForTests(): void {
  handlers.clear();
  queues.clear();
}

// Tail of each peer's queue; an entry is dropped once its last task is done.
const queues = new Map<string, Promise<void>>();

function enqueue(peerId: string, task: () => Promise<void>): Promise<void> {
  const tail = (queues.get(peerId) ?? Promise.resolve()).then(task);
  queues.set(peerId, tail);
  void tail.then(() => {
    if (queues.get(peerId) === tail) queues.delete(peerId);
  });
  return tail;
}

function reject(peerId: string, err?: unknown): void {
  incrementMetric("webrtc.rejected");
  if (err === undefined) log.webrtc.warn("invalid message from", `${peer8(peerId)}...`);
  else log.webrtc.warn("invalid message from", `${peer8(peerId)}...`, err);
}

/**
 * Completes when the message is handled; never fails. The caller may dispatch
 * the next message at once: it waits behind this one.
 */
export function dispatchPeerMessage(ctx: HandlerContext, peerId: string, text: unknown): Promise<void> {
  if (typeof text !== "string") {
    reject(peerId);
    return Promise.resolve();
  }
  // Three bytes per unit at most: only a text that could be too long is counted.
  if (text.length > MAX_MESSAGE_SIZE || (text.length * 3 > MAX_MESSAGE_SIZE && utf8ByteLength(text) > MAX_MESSAGE_SIZE)) {
    log.webrtc.warn(`rejected oversized message from ${peer8(peerId)}...`);
    incrementMetric("webrtc.rejected");
    return Promise.resolve();
  }
  return enqueue(peerId, () => handleText(ctx, peerId, text));
}

const CHUNK_START = '{"type":"file-chunk",';
const DATA_MEMBER = ',"data":"';
const CHUNK_END = '"}';
/** Texts shorter than this are parsed whole: the shortcut pays only for a chunk's tens of kilobytes. */
const CHUNK_SHORTCUT_UNITS = 4096;

/**
 * JSON.parse, but for a file chunk as peers write it (its data the last
 * member, plain base64): its head is parsed alone and the data taken as a
 * slice of the text, which neither scans nor copies its 87 K units again.
 * The result is the one JSON.parse gives: the head is valid JSON, and data
 * without a quote, a backslash or a control unit is the same text parsed.
 */
export function parsePeerText(text: string): unknown {
  if (text.length >= CHUNK_SHORTCUT_UNITS && text.startsWith(CHUNK_START) && text.endsWith(CHUNK_END)) {
    const at = text.indexOf(DATA_MEMBER);
    const data = at < 0 ? "" : text.slice(at + DATA_MEMBER.length, text.length - CHUNK_END.length);
    if (at >= 0 && PLAIN_DATA.test(data)) {
      const head: unknown = JSON.parse(text.slice(0, at) + "}");
      (head as Record<string, unknown>).data = data;
      return head;
    }
  }
  return JSON.parse(text);
}
// What base64 may hold; anything else (a quote or backslash above all) goes to the whole parse.
const PLAIN_DATA = /^[A-Za-z0-9+/=]*$/;

async function handleText(ctx: HandlerContext, peerId: string, text: string): Promise<void> {
  try {
    const parsed: unknown = parsePeerText(text);
    if (parsed === null) throw new TypeError("message is null");
    if (!isRecord(parsed) || !isNonEmptyString(parsed.type)) {
      log.webrtc.warn("rejected message without type from", `${peer8(peerId)}...`);
      incrementMetric("webrtc.rejected");
      return;
    }
    const message = parsed as PeerMessage;
    const type = message.type;

    // The bot voice connection speaks its own versioning.
    if (VOICE_TYPES.has(type)) {
      ctx.onCallSignal?.(peerId, message);
      return;
    }

    const version = message.v ?? PROTOCOL_VERSION;
    if (typeof version === "number" && version > PROTOCOL_VERSION) {
      log.webrtc.warn(`peer ${peer8(peerId)} uses protocol v${version} (we support v1)`);
    }

    await route(ctx, peerId, message);
  } catch (err) {
    reject(peerId, err);
  }
}

async function route(ctx: HandlerContext, peerId: string, message: PeerMessage): Promise<void> {
  const type = message.type;
  if (type === "key-exchange") return handleKeyExchange(ctx, peerId, message);
  if (type === "key-rotated") return handleKeyRotated(ctx, peerId, message);
  if (type === "presence") return receivePresence(peerId, message);
  if (CALL_TYPES.has(type)) {
    if (checkRateLimit(peerId, "call")) ctx.onCallSignal?.(peerId, message);
    return;
  }
  const handler = handlers.get(type);
  if (handler) {
    await handler(ctx, peerId, message);
    return;
  }
  if (REGISTERED.has(type)) {
    log.webrtc.warn(`no handler for "${type}" — dropped message from`, `${peer8(peerId)}...`);
  } else {
    log.webrtc.warn("rejected unknown message type from", `${peer8(peerId)}...`);
  }
  incrementMetric("webrtc.rejected");
}

function receivePresence(peerId: string, message: PeerMessage): void {
  if (!checkRateLimit(peerId, "presence")) return;
  const status = message.status;
  if (status === "online" || status === "away") setRemotePresence(peerId, status, message.isBot);
}
