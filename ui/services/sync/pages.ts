// Pages of a sync answer. The receiver drops a text over MAX_MESSAGE_SIZE
// whole, and a change set over MAX_CHANGES whole, so an answer goes out in
// pages within both. A change set is cut only between two db_versions: the
// receiver's bookmark is the highest version it applied, so a version must
// never arrive in part.

import type { CrChange } from "../../base/records";
import { MAX_SYNC_MESSAGES, PROTOCOL_VERSION, utf8ByteLength } from "../protocol/limits";
import { splitIntoPages } from "../protocol/paging";

export const MAX_CHANGES = 10_000;

/** The sync messages carry their version first. */
export function syncWire(type: string, fields: Record<string, unknown>): string {
  return JSON.stringify({ v: PROTOCOL_VERSION, type, ...fields });
}

export function changeResponseText(changes: readonly CrChange[]): string {
  return syncWire("cr-sync-response", { changes, dbVersion: 0 });
}

export function messageResponseText(messages: readonly unknown[]): string {
  return syncWire("sync-response", { messages });
}

export interface ChangePages {
  pages: CrChange[][];
  /** The db_version whose changes do not fit one page alone; nothing from it on was paged. */
  stoppedAt: number | null;
}

/**
 * Splits changes (ordered by db_version, then seq) into pages whose
 * "cr-sync-response" text is at most `maxBytes` and which hold at most
 * `maxChanges` changes, cutting only where db_version changes. A version too
 * large for a page of its own ends the paging there: sending what follows
 * would move the receiver's bookmark past it for good.
 */
export function pageChanges(changes: readonly CrChange[], maxBytes: number, maxChanges = MAX_CHANGES): ChangePages {
  const empty = utf8ByteLength(changeResponseText([]));
  const pages: CrChange[][] = [];
  let page: CrChange[] = [];
  let size = empty;
  let i = 0;
  while (i < changes.length) {
    const version = changes[i].dbVersion;
    let end = i;
    let groupBytes = 0;
    while (end < changes.length && changes[end].dbVersion === version) {
      groupBytes += utf8ByteLength(JSON.stringify(changes[end])) + (end > i ? 1 : 0);
      end++;
    }
    const count = end - i;
    const grown = size + groupBytes + (page.length > 0 ? 1 : 0);
    if (page.length + count <= maxChanges && grown <= maxBytes) {
      for (let k = i; k < end; k++) page.push(changes[k]);
      size = grown;
    } else {
      if (page.length > 0) pages.push(page);
      if (count > maxChanges || empty + groupBytes > maxBytes) return { pages, stoppedAt: version };
      page = changes.slice(i, end);
      size = empty + groupBytes;
    }
    i = end;
  }
  if (page.length > 0) pages.push(page);
  return { pages, stoppedAt: null };
}

/** Pages of a "sync-response": at most MAX_SYNC_MESSAGES records and `maxBytes` each. */
export function pageMessages<T>(messages: readonly T[], maxBytes: number, onTooLarge?: (item: T) => void): T[][] {
  return splitIntoPages(messages, (page) => messageResponseText(page), maxBytes, {
    maxItems: MAX_SYNC_MESSAGES,
    onTooLarge,
  });
}
