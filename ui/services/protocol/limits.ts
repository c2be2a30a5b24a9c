// The bounds of peer protocol version 1, shared by the dispatcher and every
// receive handler. A received value outside them is dropped, never trimmed.

export const PROTOCOL_VERSION = 1;

/** Longest accepted message, counted both in UTF-16 code units and in UTF-8 bytes. */
export const MAX_MESSAGE_SIZE = 524_288;
export const MAX_BODY_LENGTH = 5000;
/**
 * Longest encrypted body: a plain text of MAX_BODY_LENGTH code units is at
 * most three UTF-8 bytes per unit, sealed as hex of a 12-byte nonce, the
 * cipher text and a 16-byte tag: 2 x (12 + 15,000 + 16) = 30,056.
 */
export const MAX_ENCRYPTED_BODY_LENGTH = 2 * (12 + 3 * MAX_BODY_LENGTH + 16);
export const MAX_ID_LIST = 1000;
export const MAX_KNOWN_IDS = 5000;
export const MAX_SYNC_MESSAGES = 2000;
export const MAX_KNOWN_SERVER_URLS = 100;
export const MAX_GROUP_MEMBERS = 256;
export const MAX_DISPLAY_NAME_LENGTH = 50;

export const REPLAY_WINDOW_MS = 300_000;
export const REPLAY_PRUNE_THRESHOLD = 10_000;

export const RATE_WINDOW_MS = 1000;
export const RATE_PRUNE_THRESHOLD = 500;
export const RATE_WINDOW_STALE_MS = 60_000;

/** Most messages per peer and key in one window; keys not listed are not limited. */
export const RATE_LIMITS: Readonly<Record<string, number>> = Object.freeze({
  typing: 20,
  "message-reaction": 30,
  "message-read": 60,
  "message-delivered": 60,
  call: 10,
  presence: 10,
  "set-disappearing-timer": 10,
});

/**
 * Bytes of the UTF-8 form of a text, as TextEncoder would write it (a lone
 * surrogate becomes the three-byte replacement character), without building it.
 */
export function utf8ByteLength(text: string): number {
  // A long text (a file chunk is 87 K units) is counted by the encoder into
  // a reused buffer: a loop over its units cost more than the send itself.
  if (text.length > LONG_TEXT_UNITS) return encodedLength(text);
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else {
        bytes += 3;
      }
    } else bytes += 3;
  }
  return bytes;
}

const LONG_TEXT_UNITS = 1024;
const lengthEncoder = new TextEncoder();
let lengthScratch = new Uint8Array(0);

/** What `utf8ByteLength` counts, by the encoder, in steps of at most 256 KiB of output. */
function encodedLength(text: string): number {
  if (lengthScratch.length === 0) lengthScratch = new Uint8Array(1 << 18);
  let bytes = 0;
  for (let at = 0; at < text.length; ) {
    const { read, written } = lengthEncoder.encodeInto(at === 0 ? text : text.slice(at), lengthScratch);
    bytes += written;
    at += read;
  }
  return bytes;
}

/** Log form of a peer id: its first 8 characters. */
export function peer8(peerId: string): string {
  return String(peerId).slice(0, 8);
}
