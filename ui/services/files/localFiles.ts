// The files of this device as a send reads them: found by listing their
// folder, fingerprinted for resumes, read chunk by chunk, and the channel
// waited on while it holds too much.

import type { DirEntry } from "../../base/records";
import { CHUNK_SIZE, CHUNKS_PER_READ, DRAIN_EVENT_FALLBACK_MS, DRAIN_POLL_MS } from "./limits";
import { base64ByteLength, djb2Hex, encodeBase64, parentPath } from "./names";
import type { FileState } from "./state";

export async function lookup(s: FileState, path: string): Promise<DirEntry | undefined> {
  const entries = await s.deps.commands.listDirectory(parentPath(path));
  return entries.find((e) => e.path === path && !e.is_dir);
}

/**
 * Whether the file read holds exactly the size its folder lists. A listing
 * gives a link's own size while a read follows the link, so a link (or a
 * file changing under the offer) is told by its last byte: there must be
 * one at size - 1 and none after it.
 */
export async function holdsListedSize(s: FileState, path: string, size: number): Promise<boolean> {
  try {
    return base64ByteLength(await s.deps.commands.readFileChunk(path, size - 1, 2)) === 1;
  } catch {
    return false;
  }
}

/** "<size>:<djb2 of the base64 of the first 64 KiB>"; "<size>:0" when the read fails. */
export async function fileFingerprint(s: FileState, path: string, size: number): Promise<string> {
  try {
    const text = await s.deps.commands.readFileChunk(path, 0, Math.min(CHUNK_SIZE, size));
    return `${size}:${djb2Hex(text)}`;
  } catch {
    return `${size}:0`;
  }
}

/**
 * `want` bytes of the file from `offset`, read whole: a read may deliver
 * less than asked, and an early end is an error (a short chunk would shift
 * every later byte). They come as they are, not as a JSON answer holding
 * their base64, which the page would parse on its main thread; the wire's
 * base64 is made from them as each chunk goes out.
 */
async function readExactly(s: FileState, path: string, offset: number, want: number, size: number): Promise<Uint8Array> {
  const { commands } = s.deps;
  const read = (at: number, length: number) => commands.readFileBytes(path, at, length);
  const first = await read(offset, want);
  if (first.length === want) return first;
  const joined = new Uint8Array(want);
  let got = Math.min(first.length, want);
  joined.set(first.subarray(0, got));
  while (got < want) {
    const more = await read(offset + got, want - got);
    if (more.length === 0) throw new Error(`file ended early: ${offset + got} of ${size} bytes`);
    const take = Math.min(more.length, want - got);
    joined.set(more.subarray(0, take), got);
    got += take;
  }
  return joined;
}

/** The bytes of chunk `index` of a file of `size` bytes. */
export function readChunkBytes(s: FileState, path: string, index: number, size: number): Promise<Uint8Array> {
  const offset = index * CHUNK_SIZE;
  return readExactly(s, path, offset, Math.min(CHUNK_SIZE, size - offset), size);
}

/** The bytes of read `block` (chunks block x CHUNKS_PER_READ on) of a file of `size` bytes. */
export function readBlock(s: FileState, path: string, block: number, size: number): Promise<Uint8Array> {
  const offset = block * CHUNKS_PER_READ * CHUNK_SIZE;
  return readExactly(s, path, offset, Math.min(CHUNKS_PER_READ * CHUNK_SIZE, size - offset), size);
}

/** The wire's base64 of chunk `index`. */
export async function readChunk(s: FileState, path: string, index: number, size: number): Promise<string> {
  return encodeBase64(await readChunkBytes(s, path, index, size));
}

/** Waits until the peer's channel holds at most `limit` bytes; false when the channel is gone. */
export async function drain(s: FileState, peerId: string, limit: number, current: () => boolean): Promise<boolean> {
  for (;;) {
    const amount = s.deps.channels.bufferedAmount(peerId);
    if (amount === null) return false;
    if (amount <= limit || !current()) return true;
    const wait = s.deps.channels.whenBufferedAtMost;
    if (wait) await Promise.race([wait(peerId, limit), s.sleep(DRAIN_EVENT_FALLBACK_MS)]);
    else await s.sleep(DRAIN_POLL_MS);
  }
}
