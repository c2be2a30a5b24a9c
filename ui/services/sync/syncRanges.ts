// Message-level sync whose size does not grow with the history: the two
// sides compare ranges of message ids by their count and a digest of the
// ids in them, and split a range that differs until it is small enough to
// send whole. Each side asks for what it lacks (both ask at channel open).
//
//   asker                               answerer
//   "sync-request" {ranges}   ---->     per range: same count and digest ->
//                                       nothing; at most LEAF_SIZE of its
//                                       ids in it -> its messages there;
//                                       otherwise SPLIT sub-ranges cut at
//                                       its own ids, with their summaries
//                             <----     "sync-response" {messages} pages
//                             <----     "sync-ranges" {ranges}
//   the sub-ranges that differ here,
//   with this side's summaries
//   "sync-request" {ranges}   ---->     ... until no range differs
//
// A range is (after, upTo]: the ids above `after` ("" for none) up to and
// including `upTo` (null for no bound), in the ids' code-unit order. One
// message holds at most MAX_RANGES ranges, so an answer holds at most
// MAX_RANGES x LEAF_SIZE messages (within MAX_SYNC_MESSAGES) or
// MAX_RANGES x SPLIT sub-ranges, whatever the history's length.

import { MAX_SYNC_MESSAGES } from "../protocol/limits";
import { isRecord } from "../protocol/validators";

export const MAX_RANGES = 32;
export const SPLIT = 16;
/** A differing range holding at most this many of the answerer's ids is answered with its messages. */
export const LEAF_SIZE = Math.floor(MAX_SYNC_MESSAGES / MAX_RANGES);
/** Longest id bound a receiver takes. */
export const MAX_BOUND_LENGTH = 128;

export interface IdRange {
  after: string;
  upTo: string | null;
  count: number;
  /** 16 hex digits: two 32-bit sums of the ids' hashes, so the order of the ids does not matter. */
  digest: string;
}

/** FNV-1a and a second multiplicative hash of one id. */
function idHashes(id: string): [number, number] {
  let a = 0x811c9dc5;
  let b = 0x9e3779b1;
  for (let i = 0; i < id.length; i++) {
    const c = id.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193);
    b = Math.imul(b ^ c, 0x85ebca6b) ^ (b >>> 13);
  }
  return [a >>> 0, Math.imul(b ^ (b >>> 16), 0xc2b2ae35) >>> 0];
}

/** Index of the first id above `bound` in sorted ids. */
function firstAbove(sorted: readonly string[], bound: string): number {
  let lo = 0;
  let hi = sorted.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (sorted[mid] <= bound) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The slice [start, end) of sorted ids inside the range. */
export function rangeSlice(sorted: readonly string[], after: string, upTo: string | null): [number, number] {
  const start = after === "" ? 0 : firstAbove(sorted, after);
  const end = upTo === null ? sorted.length : firstAbove(sorted, upTo);
  return [start, Math.max(start, end)];
}

export function summarize(sorted: readonly string[], after: string, upTo: string | null): IdRange {
  const [start, end] = rangeSlice(sorted, after, upTo);
  let x = 0;
  let y = 0;
  for (let i = start; i < end; i++) {
    const [a, b] = idHashes(sorted[i]);
    x = (x + a) >>> 0;
    y = (y + b) >>> 0;
  }
  const digest = x.toString(16).padStart(8, "0") + y.toString(16).padStart(8, "0");
  return { after, upTo, count: end - start, digest };
}

/** The ids sorted and once each. */
export function sortedIds(ids: Iterable<string>): string[] {
  return [...new Set(ids)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** The one range a first request carries: everything. */
export function wholeRange(sorted: readonly string[]): IdRange[] {
  return [summarize(sorted, "", null)];
}

export interface RangeAnswer {
  /** Ids of the ranges small enough to send whole, in order. */
  send: string[];
  /** Sub-ranges of the larger differing ranges, with this side's summaries. */
  split: IdRange[];
}

/** The answerer's side: what to send and what to split, for the ranges asked. */
export function answerRanges(sorted: readonly string[], asked: readonly IdRange[]): RangeAnswer {
  const send: string[] = [];
  const split: IdRange[] = [];
  for (const range of asked.slice(0, MAX_RANGES)) {
    const mine = summarize(sorted, range.after, range.upTo);
    if (mine.count === range.count && mine.digest === range.digest) continue;
    if (mine.count === 0) continue;
    const [start, end] = rangeSlice(sorted, range.after, range.upTo);
    if (mine.count <= LEAF_SIZE) {
      for (let i = start; i < end; i++) send.push(sorted[i]);
      continue;
    }
    // SPLIT pieces of about equal counts, cut at this side's own ids.
    let after = range.after;
    for (let k = 1; k <= SPLIT; k++) {
      const upTo = k === SPLIT ? range.upTo : sorted[start + Math.floor(((end - start) * k) / SPLIT) - 1];
      if (upTo !== null && upTo <= after) continue;
      split.push(summarize(sorted, after, upTo));
      if (upTo === null) break;
      after = upTo;
    }
  }
  return { send, split };
}

/** The asker's side: the answerer's sub-ranges that differ from what is held here, with this side's summaries. */
export function differingRanges(sorted: readonly string[], theirs: readonly IdRange[]): IdRange[] {
  const out: IdRange[] = [];
  for (const range of theirs) {
    const mine = summarize(sorted, range.after, range.upTo);
    if (mine.count === range.count && mine.digest === range.digest) continue;
    // Only what the other side holds more of, or holds differently, can bring anything here.
    if (range.count === 0) continue;
    out.push(mine);
  }
  return out;
}

/** Groups ranges into messages of at most MAX_RANGES. */
export function rangeBatches(ranges: readonly IdRange[]): IdRange[][] {
  const out: IdRange[][] = [];
  for (let i = 0; i < ranges.length; i += MAX_RANGES) out.push(ranges.slice(i, i + MAX_RANGES));
  return out;
}

function isBound(v: unknown): v is string {
  return typeof v === "string" && v.length <= MAX_BOUND_LENGTH;
}

/** The ranges of a received message, or null when it is not a list of at most MAX_RANGES well-formed ones. */
export function readRanges(value: unknown): IdRange[] | null {
  if (!Array.isArray(value) || value.length > MAX_RANGES) return null;
  const out: IdRange[] = [];
  for (const r of value) {
    if (!isRecord(r)) return null;
    const { after, upTo, count, digest } = r;
    if (!isBound(after) || !(upTo === null || isBound(upTo))) return null;
    if (typeof count !== "number" || !Number.isSafeInteger(count) || count < 0) return null;
    if (typeof digest !== "string" || !/^[0-9a-f]{16}$/.test(digest)) return null;
    out.push({ after, upTo, count, digest });
  }
  return out;
}
