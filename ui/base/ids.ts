// Message and group ids: ULIDs from one monotonic factory for the whole page,
// so ids made within the same millisecond still sort in the order made.

import { monotonicFactory, type PRNG } from "ulid";

const POOL_BYTES = 256;

/**
 * The random source the id factories draw on: one byte per call, as the
 * library's own source gives it (a byte over 256), taken from a pool filled
 * by one `getRandomValues` call. The library's source asks the crypto API
 * for each of an id's 16 random characters, and those calls were a visible
 * part of a sent message's time in the page.
 */
export function pooledRandom(fill: (bytes: Uint8Array<ArrayBuffer>) => void = (bytes) => crypto.getRandomValues(bytes)): PRNG {
  const pool = new Uint8Array(POOL_BYTES);
  let next = POOL_BYTES;
  return () => {
    if (next === POOL_BYTES) {
      fill(pool);
      next = 0;
    }
    return pool[next++] / 256;
  };
}

/** A monotonic ULID factory over the pooled random source. */
export function ulidFactory(): (seedTime?: number) => string {
  return monotonicFactory(pooledRandom());
}

export const newUlid: (seedTime?: number) => string = ulidFactory();
