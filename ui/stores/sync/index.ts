export { loadBookmarks, noteSiteId, saveBookmark } from "./bookmarks";
export type { BookmarkCommands, BookmarkMap, SyncBookmark } from "./bookmarks";
export { MAX_OUTBOX_ENTRIES, OUTBOX_KEY, SyncOutbox } from "./outbox";
export type { OutboxEntry, OutboxStorage } from "./outbox";
