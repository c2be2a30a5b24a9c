// Paths and names as file transfer uses them: the folder a file is listed
// in, the name shown for a folder, a received name made safe to save, and
// the fingerprint that tells whether an offered file changed.

import { MAX_NAME_BYTES } from "./limits";

/** The text before the last "/" or "\" (the empty text when there is none). */
export function parentPath(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? "" : path.slice(0, cut);
}

/** The text after the last "/" or "\"; the whole text when it has neither. */
export function lastComponent(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}

const encoder = new TextEncoder();

function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** The longest start of `text` (whole code points) of at most `bytes` UTF-8 bytes. */
function cutToBytes(text: string, bytes: number): string {
  let out = "";
  let used = 0;
  for (const ch of text) {
    const size = utf8Length(ch);
    if (used + size > bytes) break;
    out += ch;
    used += size;
  }
  return out;
}

// C0 and C1 controls and DEL; they end up in no file name shown or saved.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f]/g;

/**
 * A peer's file name as it may be saved: its last path component, every ".."
 * made "_", control characters dropped, no leading dots (no hidden files),
 * no trailing dots or spaces, at most 255 bytes with the extension kept;
 * "download" when nothing is left.
 */
export function safeReceivedName(name: string): string {
  let out = lastComponent(name).replaceAll("..", "_").replace(CONTROLS, "");
  out = out.replace(/^\.+/, "").replace(/[. ]+$/, "");
  if (utf8Length(out) > MAX_NAME_BYTES) {
    const dot = out.lastIndexOf(".");
    const ext = dot > 0 ? out.slice(dot) : "";
    if (ext !== "" && utf8Length(ext) <= 32) {
      out = cutToBytes(out.slice(0, dot), MAX_NAME_BYTES - utf8Length(ext)).replace(/[. ]+$/, "") + ext;
    } else {
      out = cutToBytes(out, MAX_NAME_BYTES).replace(/[. ]+$/, "");
    }
  }
  return out === "" || out === "." ? "download" : out;
}

/** Unsigned 32-bit DJB2 over the UTF-16 units of a text, as lower-case hex. */
export function djb2Hex(text: string): string {
  let hash = 5381;
  for (let i = 0; i < text.length; i++) hash = (Math.imul(hash, 33) + text.charCodeAt(i)) >>> 0;
  return hash.toString(16);
}

/** Bytes a base64 text stands for (0 for a text that is not whole quartets). */
export function base64ByteLength(text: string): number {
  if (text.length % 4 !== 0) return 0;
  let pad = 0;
  if (text.endsWith("==")) pad = 2;
  else if (text.endsWith("=")) pad = 1;
  return (text.length / 4) * 3 - pad;
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

type Base64Native = {
  fromBase64?: (text: string, options: { lastChunkHandling: "strict" }) => Uint8Array;
};
type Base64Into = (text: string, options: { lastChunkHandling: "strict" }) => { read: number; written: number };
const native = Uint8Array as unknown as Base64Native;
const setFromBase64 = (Uint8Array.prototype as { setFromBase64?: Base64Into }).setFromBase64;
const hasToBase64 = typeof (Uint8Array.prototype as { toBase64?: unknown }).toBase64 === "function";

/** Standard padded base64 to bytes; null for anything else. */
export function decodeBase64(text: string): Uint8Array | null {
  if (text.length % 4 !== 0) return null;
  try {
    // The web view's decoder refuses anything but strict padded base64 itself.
    if (native.fromBase64) return native.fromBase64(text, { lastChunkHandling: "strict" });
    if (!BASE64.test(text)) return null;
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

/** The length of the standard padded base64 of `bytes` bytes. */
export function base64Length(bytes: number): number {
  return Math.ceil(bytes / 3) * 4;
}

/**
 * Decodes standard padded base64 into `target`, which it must fill
 * exactly; false (with `target` in any state) for anything else.
 */
export function decodeBase64Into(text: string, target: Uint8Array): boolean {
  if (text.length !== base64Length(target.length)) return false;
  if (setFromBase64) {
    try {
      const { read, written } = setFromBase64.call(target, text, { lastChunkHandling: "strict" });
      return read === text.length && written === target.length;
    } catch {
      return false;
    }
  }
  const bytes = decodeBase64(text);
  if (bytes === null || bytes.length !== target.length) return false;
  target.set(bytes);
  return true;
}

export function encodeBase64(bytes: Uint8Array): string {
  if (hasToBase64) return (bytes as Uint8Array & { toBase64(): string }).toBase64();
  const parts: string[] = [];
  let line = "";
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    line += ALPHABET[v >> 18] + ALPHABET[(v >> 12) & 63] + ALPHABET[(v >> 6) & 63] + ALPHABET[v & 63];
    if (line.length >= 8192) {
      parts.push(line);
      line = "";
    }
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const v = bytes[i] << 16;
    line += ALPHABET[v >> 18] + ALPHABET[(v >> 12) & 63] + "==";
  } else if (rest === 2) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    line += ALPHABET[v >> 18] + ALPHABET[(v >> 12) & 63] + ALPHABET[(v >> 6) & 63] + "=";
  }
  parts.push(line);
  return parts.join("");
}
