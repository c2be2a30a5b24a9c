// Total checks of received values: each takes anything and answers a boolean,
// so a handler can test a field before it touches it.

import { MAX_BODY_LENGTH, MAX_ENCRYPTED_BODY_LENGTH, MAX_ID_LIST } from "./limits";

const HEX_KEY = /^[0-9a-fA-F]{64}$/;

/** 32 bytes as hex: exactly 64 hex digits of either case. */
export function isHexKey(v: unknown): v is string {
  return typeof v === "string" && HEX_KEY.test(v);
}

export function isString(v: unknown): v is string {
  return typeof v === "string";
}

export function isNonEmptyString(v: unknown): v is string {
  return typeof v === "string" && v.length > 0;
}

export function isFiniteNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** A number with no fractional part; infinities and NaN are not integers. */
export function isInteger(v: unknown): v is number {
  return Number.isInteger(v);
}

export function isStringList(v: unknown, max = MAX_ID_LIST): v is string[] {
  return Array.isArray(v) && v.length <= max && v.every((entry) => typeof entry === "string");
}

export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The fields of a received chat message that every reader relies on; the rest is checked where used. */
export function isChatMessage(v: unknown): boolean {
  return (
    isRecord(v) &&
    isNonEmptyString(v.id) &&
    isNonEmptyString(v.senderPeerId) &&
    isNonEmptyString(v.recipientPeerId) &&
    isString(v.senderName) &&
    isString(v.body) &&
    // An encrypted body is the hex of nonce, cipher text and tag: longer than
    // the plain text it carries.
    v.body.length <= (v.encrypted === true ? MAX_ENCRYPTED_BODY_LENGTH : MAX_BODY_LENGTH) &&
    typeof v.timestamp === "number"
  );
}

/** Refusal of a send operation whose body is over the limit. */
export class MessageTooLongError extends Error {
  constructor(readonly length: number) {
    super(`Message body is too long (${length} characters, max ${MAX_BODY_LENGTH})`);
    this.name = "MessageTooLongError";
  }
}
