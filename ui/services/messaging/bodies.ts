// Bounds of message bodies as they travel, and which stored key values can
// encrypt.
//
// A sender limits the plain text to MAX_BODY_LENGTH UTF-16 code units. Such a
// text is at most three UTF-8 bytes per code unit, and an encrypted body is
// the hex of a 12-byte nonce, the cipher text and a 16-byte tag, so the
// longest encrypted body a sender can produce is 2 x (12 + 15,000 + 16) =
// 30,056 characters. Receivers hold an encrypted body to that bound and a
// plain one to MAX_BODY_LENGTH.

import { MAX_BODY_LENGTH, MAX_ENCRYPTED_BODY_LENGTH } from "../protocol/limits";
import { isHexKey } from "../protocol/validators";

export { MAX_ENCRYPTED_BODY_LENGTH };

export function maxBodyLength(encrypted: boolean): number {
  return encrypted ? MAX_ENCRYPTED_BODY_LENGTH : MAX_BODY_LENGTH;
}

/** A received body (of a chat message or an edit) within the bound of its form. */
export function isBodyWithinLimit(body: unknown, encrypted: unknown): body is string {
  return typeof body === "string" && body.length <= maxBodyLength(encrypted === true);
}

/**
 * Whether a key value can encrypt for a peer. A known-key row made before any
 * key exchange holds an empty key, and a rotated identity holds the
 * placeholder "pending-key-exchange" until its first exchange: neither is a
 * key, so neither is used, loaded or compared with a presented key.
 */
export function isUsableX25519Key(value: unknown): value is string {
  return isHexKey(value);
}

/** The key held for a peer when it is a real one. */
export function usableKeyFor(keys: ReadonlyMap<string, string>, peerId: string): string | undefined {
  const key = keys.get(peerId);
  return isUsableX25519Key(key) ? key : undefined;
}

/**
 * Puts every stored key that is a real key into the map under its peer,
 * unless the peer already has an entry; gives how many went in. For the
 * session start-up, which loads the pinned keys.
 */
export function loadPinnedKeys(keys: Map<string, string>, records: ReadonlyArray<{ peerId: string; x25519Public: string }>): number {
  let loaded = 0;
  for (const record of records) {
    if (!isUsableX25519Key(record.x25519Public) || keys.has(record.peerId)) continue;
    keys.set(record.peerId, record.x25519Public);
    loaded += 1;
  }
  return loaded;
}
