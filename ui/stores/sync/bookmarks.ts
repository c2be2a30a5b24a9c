// Per-peer sync bookmarks: how far this device has taken a peer's changes,
// in that peer's own change numbering. One map for the whole run of the
// interface, filled from the back end at start-up; only an applied change
// set (or a reset to a new numbering) writes an entry back.

import { log } from "../../base/log";
import type { CrSyncStateRecord } from "../../base/records";

export interface SyncBookmark {
  /** The peer's site id as it last announced it in its own request; "" until then. */
  siteId: string;
  /** The version in the peer's numbering up to which its changes are applied; 0 = none yet. */
  lastSeenVersion: number;
}

export type BookmarkMap = Map<string, SyncBookmark>;

export interface BookmarkCommands {
  dbGetCrSyncStates(): Promise<CrSyncStateRecord[]>;
  dbSaveCrSyncState(peerId: string, siteId: string, lastSeenVersion: number): Promise<unknown>;
}

/** Fills the map from the stored bookmarks; a failure leaves it as it was (sync then starts from 0). */
export async function loadBookmarks(map: BookmarkMap, commands: BookmarkCommands): Promise<void> {
  try {
    const records = await commands.dbGetCrSyncStates();
    for (const record of records) {
      map.set(record.peerId, { siteId: record.siteId, lastSeenVersion: record.lastSeenVersion });
    }
  } catch (err) {
    log.sync.warn("failed to load cr-sync states:", err);
  }
}

/** Stores one bookmark, not awaited: a failure keeps it in memory only. */
export function saveBookmark(peerId: string, bookmark: SyncBookmark, commands: BookmarkCommands): void {
  let pending: Promise<unknown>;
  try {
    pending = commands.dbSaveCrSyncState(peerId, bookmark.siteId, bookmark.lastSeenVersion);
  } catch (err) {
    pending = Promise.reject(err);
  }
  pending.catch((err) => log.sync.warn("failed to persist cr sync state:", err));
}

/**
 * The peer announced a site id: a numbering other than the one the bookmark
 * counts in (a second device of the same identity, a re-created database)
 * starts again from 0, or its early changes would be skipped. True when the
 * bookmark was reset. An unknown site ("") is learnt, not a change.
 */
export function noteSiteId(map: BookmarkMap, peerId: string, siteId: string): { bookmark: SyncBookmark; reset: boolean } {
  const held = map.get(peerId);
  if (!held) {
    const bookmark = { siteId, lastSeenVersion: 0 };
    map.set(peerId, bookmark);
    return { bookmark, reset: false };
  }
  const reset = held.siteId !== "" && held.siteId.toUpperCase() !== siteId.toUpperCase() && held.lastSeenVersion !== 0;
  held.siteId = siteId;
  if (reset) held.lastSeenVersion = 0;
  return { bookmark: held, reset };
}
