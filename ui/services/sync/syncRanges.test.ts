import { describe, expect, it } from "vitest";
import { MAX_SYNC_MESSAGES } from "../protocol/limits";
import { LEAF_SIZE, MAX_RANGES, answerRanges, differingRanges, rangeBatches, readRanges, sortedIds, summarize, wholeRange } from "./syncRanges";
import type { IdRange } from "./syncRanges";

/** ULID-like ids in time order. */
const ids = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `01J${String(from + i).padStart(23, "0")}`);

interface Run {
  got: Set<string>;
  rounds: number;
  /** Bytes of every sync message both ways, the messages of a sync-response counted as their ids. */
  bytes: number;
  largestMessage: number;
  sentIds: number;
}

/** The asker's exchange with the answerer, to its end, as the two coordinators run it. */
function reconcile(asker: string[], answerer: string[]): Run {
  const a = sortedIds(asker);
  const b = sortedIds(answerer);
  const run: Run = { got: new Set(), rounds: 0, bytes: 0, largestMessage: 0, sentIds: 0 };
  const count = (text: string) => {
    run.bytes += text.length;
    run.largestMessage = Math.max(run.largestMessage, text.length);
  };
  let requests: IdRange[][] = [wholeRange(a)];
  while (requests.length > 0) {
    run.rounds++;
    expect(run.rounds).toBeLessThan(12);
    const next: IdRange[][] = [];
    for (const batch of requests) {
      expect(batch.length).toBeLessThanOrEqual(MAX_RANGES);
      count(JSON.stringify({ v: 1, type: "sync-request", conversationWith: "x".repeat(64), ranges: batch }));
      const { send, split } = answerRanges(b, batch);
      expect(send.length).toBeLessThanOrEqual(MAX_SYNC_MESSAGES);
      if (send.length > 0) count(JSON.stringify({ v: 1, type: "sync-response", messages: send }));
      run.sentIds += send.length;
      for (const id of send) run.got.add(id);
      for (const part of rangeBatches(split)) {
        count(JSON.stringify({ v: 1, type: "sync-ranges", ranges: part }));
        next.push(...rangeBatches(differingRanges(a, part)));
      }
    }
    requests = next;
  }
  return run;
}

describe("message-level sync by ranges", () => {
  it.each([0, 1, 5_000, 60_000])("two sides holding the same %i ids exchange one small request and nothing else", (n) => {
    const same = ids(n);
    const run = reconcile(same, same);
    expect(run.rounds).toBe(1);
    expect(run.sentIds).toBe(0);
    // One range, whatever the history's length: far below the 29 bytes per id a list of ids took.
    expect(run.bytes).toBeLessThan(250);
  });

  it.each([
    { name: "1 id, missing it", held: 0, history: 1, missing: (h: string[]) => h },
    { name: "5,000 ids, missing the newest 100", held: 4_900, history: 5_000, missing: (h: string[]) => h.slice(4_900) },
    { name: "60,000 ids, missing the newest 100", held: 59_900, history: 60_000, missing: (h: string[]) => h.slice(59_900) },
    { name: "60,000 ids, missing 100 spread over all of it", held: 59_900, history: 60_000, missing: (h: string[]) => h.filter((_, i) => i % 600 === 7) },
  ])("catches up on $name, in bounded messages", ({ history, missing }) => {
    const all = ids(history);
    const lacking = new Set(missing(all));
    const run = reconcile(all.filter((id) => !lacking.has(id)), all);
    expect([...lacking].every((id) => run.got.has(id))).toBe(true);
    // What comes besides the missing ones is bounded by the leaves' size.
    expect(run.sentIds).toBeLessThanOrEqual(lacking.size * LEAF_SIZE);
    expect(run.rounds).toBeLessThanOrEqual(5);
    expect(run.largestMessage).toBeLessThan(524_288);
  });

  it("the bytes of a catch-up grow with what is missing, not with the history", () => {
    const at = (history: number) => {
      const all = ids(history);
      return reconcile(all.slice(0, history - 100), all).bytes;
    };
    const small = at(5_000);
    const large = at(60_000);
    // Twelve times the history costs well under twice the bytes (one more level of ranges).
    expect(large).toBeLessThan(small * 2);
    expect(large).toBeLessThan(64 * 1024);
  });

  it("an asker holding more than the answerer gets nothing new, and at most one leaf of what it holds", () => {
    const all = ids(5_000);
    const run = reconcile(all, all.slice(0, 4_000));
    expect(run.sentIds).toBeLessThanOrEqual(LEAF_SIZE);
    expect([...run.got].every((id) => all.includes(id))).toBe(true);
  });

  it("a digest does not depend on the order the ids came in, and differs when one id differs", () => {
    const some = ids(300);
    expect(summarize(sortedIds([...some].reverse()), "", null)).toEqual(summarize(sortedIds(some), "", null));
    const other = [...some.slice(0, 299), "01JZZZZZZZZZZZZZZZZZZZZZZZ"];
    expect(summarize(sortedIds(other), "", null).digest).not.toBe(summarize(sortedIds(some), "", null).digest);
  });

  it.each([
    { name: "more than 32 ranges", value: Array.from({ length: 33 }, () => ({ after: "", upTo: null, count: 0, digest: "0".repeat(16) })) },
    { name: "a negative count", value: [{ after: "", upTo: null, count: -1, digest: "0".repeat(16) }] },
    { name: "a digest that is not 16 hex digits", value: [{ after: "", upTo: null, count: 0, digest: "xyz" }] },
    { name: "a bound of 129 characters", value: [{ after: "a".repeat(129), upTo: null, count: 0, digest: "0".repeat(16) }] },
    { name: "no list", value: { after: "" } },
  ])("refuses ranges with $name", ({ value }) => {
    expect(readRanges(value)).toBeNull();
  });
});
