// Shared by the end-to-end benchmarks: the test harness (imported by path, so
// its installed playwright-core serves here too) with its set-up, contact and
// group steps done through the real interface, an in-page clock and plain
// figures.

import { cpus, loadavg } from "node:os";

import { until as poll } from "../../tests/e2e/harness.js";

export {
  becomeContacts,
  createGroupFromForm,
  invokeInPage as invoke,
  setUpIdentity as setUp,
  setUpUsers,
  skipReason,
  startCluster,
} from "../../tests/e2e/harness.js";

export const WAIT = { timeout: 30_000 };


/**
 * Installs `window.__now()` in a page: the shared wall clock in milliseconds
 * with sub-millisecond steps. Pages live in separate renderer processes, so
 * each one's high-resolution time is tied to Date.now() by an offset measured
 * in that page; times stamped in two pages can then be subtracted.
 */
export async function installClock(page) {
  await page.evaluate(async () => {
    const hr = () => performance.timeOrigin + performance.now();
    const offsets = [];
    // Sampled at the moments Date.now() ticks, where the two agree best.
    for (let i = 0; i < 40; i++) {
      const start = Date.now();
      let now;
      while ((now = Date.now()) === start);
      offsets.push(hr() - now);
      await new Promise((resolve) => setTimeout(resolve, 3));
    }
    offsets.sort((x, y) => x - y);
    const offset = offsets[Math.floor(offsets.length / 2)];
    window.__now = () => hr() - offset;
  });
}

export function stats(values) {
  const sorted = [...values].sort((x, y) => x - y);
  const rank = (p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))];
  const mean = sorted.reduce((sum, v) => sum + v, 0) / sorted.length;
  return { count: sorted.length, min: sorted[0], median: rank(50), p95: rank(95), p99: rank(99), max: sorted.at(-1), mean };
}

export const ms = (value) => `${value.toFixed(2)} ms`;

export function printStats(label, values) {
  const s = stats(values);
  console.log(
    `${label}: n=${s.count} median ${ms(s.median)}  p95 ${ms(s.p95)}  p99 ${ms(s.p99)}  min ${ms(s.min)}  max ${ms(s.max)}  mean ${ms(s.mean)}`,
  );
  return s;
}

export function printMachine(title) {
  const cpu = cpus();
  console.log(`# ${title}`);
  console.log(`# ${new Date().toISOString()}  ${cpu.length} logical CPUs (${cpu[0]?.model ?? "unknown"})  load ${loadavg().map((l) => l.toFixed(2)).join(" ")}`);
}

/** Polls `check` from node until it yields a truthy value; `what` names it in the timeout error. */
export function until(what, check, timeout = WAIT.timeout, every = 50) {
  return poll(what, check, timeout, every);
}

/** Stamps every Enter that submits a composer in the page, before the interface's own handler sees it. */
export function stampSends(page) {
  return page.evaluate(() => {
    window.__sent = [];
    document.addEventListener(
      "keydown",
      (event) => {
        if (event.key === "Enter" && !event.shiftKey && event.target instanceof HTMLTextAreaElement) window.__sent.push(window.__now());
      },
      true,
    );
  });
}

/**
 * Starts a loop in a receiver's page that records, for each new row from
 * `senderId` (and to `recipientId` when given), when a poll of its store
 * first returned it.
 */
export function watchStore(page, senderId, gapMs, recipientId = null) {
  return page.evaluate(
    async ([sender, gap, recipient]) => {
      window.__watch?.stop();
      const call = async (name, body) => {
        const answer = await (await fetch(`/invoke/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).json();
        if (!answer.ok) throw new Error(answer.error);
        return answer.value;
      };
      const all = await call("db_get_all_messages", {});
      const watch = { rows: [], polls: 0, last: all.at(-1)?.id ?? "", running: true, error: null };
      watch.stop = () => {
        watch.running = false;
      };
      window.__watch = watch;
      void (async () => {
        try {
          while (watch.running) {
            const rows = await call("db_get_messages_since", { lastId: watch.last });
            const t = window.__now();
            watch.polls += 1;
            for (const row of rows) {
              if (row.senderPeerId === sender && (recipient === null || row.recipientPeerId === recipient)) watch.rows.push({ id: row.id, t });
              watch.last = row.id;
            }
            await new Promise((resolve) => setTimeout(resolve, gap));
          }
        } catch (err) {
          watch.error = String(err);
        }
      })();
    },
    [senderId, gapMs, recipientId],
  );
}

/** How many rows the page's store watch has recorded; fails when its poll failed. */
export const seenAtStore = (page) =>
  page.evaluate(() => {
    if (window.__watch.error) throw new Error(`the store poll failed: ${window.__watch.error}`);
    return window.__watch.rows.length;
  });

/**
 * Clicks a conversation's sidebar row (a locator) and resolves with the time
 * from the click to the frame after the newest row became visible, and how
 * many rows were built; stamped in the page.
 */
export async function timeOpen(page, row, lastId) {
  await page.evaluate((id) => {
    window.__open = new Promise((resolve) => {
      document.addEventListener(
        "click",
        () => {
          const clicked = performance.now();
          const visible = () => {
            const list = document.querySelector('[data-testid="message-list"]');
            const row = document.querySelector(`[data-message-id="${id}"]`);
            if (!list || !row) return false;
            const l = list.getBoundingClientRect();
            const r = row.getBoundingClientRect();
            return r.height > 0 && r.bottom > l.top && r.top < l.bottom;
          };
          const frame = () => {
            if (!visible()) return requestAnimationFrame(frame);
            const laidOut = performance.now();
            // The frame holding the row is painted before the next one begins.
            requestAnimationFrame(() => resolve({ laidOut: laidOut - clicked, painted: performance.now() - clicked, rows: document.querySelectorAll("[data-message-id]").length }));
          };
          requestAnimationFrame(frame);
        },
        { capture: true, once: true },
      );
    });
  }, lastId);
  await row.click();
  return page.evaluate(() => window.__open);
}
