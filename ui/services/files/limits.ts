// The numbers file transfer runs by, on both sides of a transfer.

export const CHUNK_SIZE = 65_536;
export const STALL_TIMEOUT_MS = 60_000;
export const MAX_FILE_SIZE = 209_715_200;
export const MAX_CHUNKS = MAX_FILE_SIZE / CHUNK_SIZE;
export const MAX_INFLIGHT_TRANSFERS = 6;
export const MAX_INFLIGHT_BYTES = 419_430_400;
export const MAX_CHUNK_DATA = 120_000;
export const MAX_DIR_FILES = 2_000;

/** Offers from one peer that wait for an answer; more are ignored. */
export const MAX_PENDING_OFFERS_PER_PEER = 50;
/** Directory offers kept per peer; a repeated directory id replaces its entry. */
export const MAX_DIR_OFFERS_PER_PEER = 20;
/** How long the chunks of an interrupted receive wait for a resume. */
export const INTERRUPTED_KEEP_MS = 10 * 60_000;

/**
 * Sending pauses while the channel holds more than this: Chromium fails a
 * send once about 16 MiB are queued.
 */
export const BUFFER_HIGH_WATER = 4 * 1024 * 1024;
/** ... and goes on once the queue is down to this. */
export const BUFFER_LOW_WATER = 1024 * 1024;
/** How often a paused sender looks at the queue again when the channel gives no low-water event. */
export const DRAIN_POLL_MS = 4;
/** With the event, a look now and then all the same, in case it went to another waiter's mark. */
export const DRAIN_EVENT_FALLBACK_MS = 250;
/**
 * Chunks a send reads in one request (256 KiB, the most one read of the
 * back end gives): the bridge's answers share the browser's network thread
 * with the data channel's packets, and each answer costs it as much as its
 * bytes do.
 */
export const CHUNKS_PER_READ = 4;
/**
 * Chunks kept on their way ahead of the one being sent (8 MiB): a read's
 * round trip through the back end must not leave the channel idle, and
 * with the channel busy it takes a few tenths of a second (its p95 near
 * 0.2 s while the channel drains 4 MiB in about that).
 */
export const READ_AHEAD = 128;

/**
 * One piece of a received file on its way to the disk: one message of the
 * bridge socket (which takes up to 4 MiB). Pieces wait in the page for
 * their turn; the disk keeps up with the channel, so one or two do.
 */
export const SAVE_PIECE_BYTES = 2 * 1024 * 1024;
/**
 * The back end drops a save that nothing reached for 10 minutes; a receive
 * slow enough to take that long over a piece touches its save once it has
 * been idle this long.
 */
export const SAVE_TOUCH_MS = 60_000;

/** Longest received file name, in UTF-8 bytes (what file systems hold). */
export const MAX_NAME_BYTES = 255;
/** How long an offer of this device stands while nobody accepts it (or its cut send waits for the peer). */
export const OFFER_KEEP_MS = 30 * 60_000;
/** A receive whose accept went out and to which no chunk came in this time goes back to being an offer. */
export const START_TIMEOUT_MS = 60_000;
/** Progress of a transfer reaches the views at most this often (a change of status at once). */
export const PROGRESS_SHOW_MS = 500;
