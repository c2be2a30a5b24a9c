// When a row reached an instance's database, read from the database's own
// write-ahead log rather than asked over the bridge: every write to the log
// wakes an inotify watch, the frames appended since are read, and each
// commit is kept with the time its commit frame was seen. A row's time is
// that of the first commit whose pages carry its id. A poll over the bridge
// sees a row only after a request's round trip, and half a poll later on
// average; the log is written at the commit itself.
//
// The log's format is SQLite's: a 32-byte header (magic, version, page size,
// checkpoint sequence, two salts, a checksum), then frames of a 24-byte
// header (page number, the database's size after a commit frame or 0, the
// two salts, a running checksum) and one page. A frame counts only with the
// header's salts and a checksum that follows from the frame before it, so
// frames left over from before a restart of the log, or half written, are
// not read as new.

import { closeSync, openSync, readSync, watch } from "node:fs";
import { join } from "node:path";

import { wallNow } from "./common.js";

const HEADER = 32;
const FRAME_HEADER = 24;

/** SQLite's log checksum over `data` (a multiple of 8 bytes), from the running pair. */
function checksum(data, bigEndian, s1, s2) {
  const word = bigEndian ? (i) => data.readUInt32BE(i) : (i) => data.readUInt32LE(i);
  for (let i = 0; i < data.length; i += 8) {
    s1 = (s1 + word(i) + s2) >>> 0;
    s2 = (s2 + word(i + 4) + s1) >>> 0;
  }
  return [s1, s2];
}

/**
 * Watches `<dataDir>/corvalin.db-wal` from now on. `commitTime(id, from)` is
 * the wall-clock time (the clock the pages' `__now` follows) of the first
 * commit seen since the watch began, from the `from`-th on (`commits` before
 * the row was written), whose pages hold the text `id`, or null.
 */
export function watchCommits(dataDir, { indexIds = false } = {}) {
  const path = join(dataDir, "corvalin.db-wal");
  const fd = openSync(path, "r");
  const commits = [];
  // With indexIds: each message-like id (26 characters of a ULID) to the time of the first commit holding it.
  const firstSeen = new Map();
  let log = null; // { pageSize, bigEndian, salt1, salt2, next frame index, running checksum }
  let pending = [];
  let error = null;
  // commitTime's answers, and for an id not found yet how many commits it searched.
  const answers = new Map();
  const searched = new Map();

  const read = (length, position) => {
    const buffer = Buffer.alloc(length);
    const got = readSync(fd, buffer, 0, length, position);
    return got === length ? buffer : null;
  };

  // Takes the log as it stands at the start, so only later commits are kept.
  const scan = (keep) => {
    const header = read(HEADER, 0);
    if (!header) return;
    const magic = header.readUInt32BE(0);
    if ((magic & 0xfffffffe) !== 0x377f0682) return;
    const salt1 = header.readUInt32BE(16);
    const salt2 = header.readUInt32BE(20);
    if (!log || log.salt1 !== salt1 || log.salt2 !== salt2) {
      const bigEndian = (magic & 1) === 1;
      const [c1, c2] = checksum(header.subarray(0, 24), bigEndian, 0, 0);
      if (c1 !== header.readUInt32BE(24) || c2 !== header.readUInt32BE(28)) return;
      log = { pageSize: header.readUInt32BE(8), bigEndian, salt1, salt2, frame: 0, sum: [c1, c2] };
      pending = [];
    }
    for (;;) {
      const at = HEADER + log.frame * (FRAME_HEADER + log.pageSize);
      const frame = read(FRAME_HEADER + log.pageSize, at);
      if (!frame) return;
      if (frame.readUInt32BE(8) !== log.salt1 || frame.readUInt32BE(12) !== log.salt2) return;
      let sum = checksum(frame.subarray(0, 8), log.bigEndian, log.sum[0], log.sum[1]);
      sum = checksum(frame.subarray(FRAME_HEADER), log.bigEndian, sum[0], sum[1]);
      if (sum[0] !== frame.readUInt32BE(16) || sum[1] !== frame.readUInt32BE(20)) return;
      log.frame += 1;
      log.sum = sum;
      if (keep) pending.push(frame.subarray(FRAME_HEADER));
      if (frame.readUInt32BE(4) !== 0) {
        if (keep) {
          const commit = { t: wallNow(), pages: Buffer.concat(pending) };
          commits.push(commit);
          if (indexIds) {
            for (const [id] of commit.pages.toString("latin1").matchAll(/01[0-9A-HJKMNP-TV-Z]{24}/g)) if (!firstSeen.has(id)) firstSeen.set(id, commit.t);
          }
        }
        pending = [];
      }
    }
  };

  scan(false);
  const watcher = watch(path, { persistent: false }, () => {
    try {
      scan(true);
    } catch (err) {
      error ??= String(err);
    }
  });

  return {
    commitTime(id, from = 0) {
      if (error) throw new Error(`the log watch failed: ${error}`);
      // A poll goes on from where the last one for the id stopped: searched
      // from the first commit each time, hundreds of commits kept the driver
      // busy between a log's writes and its reading of them.
      let found = answers.get(id);
      if (found !== undefined) return found;
      const needle = Buffer.from(id);
      let at = searched.get(id) ?? from;
      for (; at < commits.length; at++) {
        if (commits[at].pages.includes(needle)) {
          found = commits[at].t;
          answers.set(id, found);
          searched.delete(id);
          return found;
        }
      }
      searched.set(id, at);
      return null;
    },
    /** As `commitTime`, from the index kept with `indexIds` (a look-up, not a scan). */
    indexedTime(id) {
      if (error) throw new Error(`the log watch failed: ${error}`);
      return firstSeen.get(id) ?? null;
    },
    get commits() {
      return commits.length;
    },
    stop() {
      watcher.close();
      closeSync(fd);
    },
  };
}
