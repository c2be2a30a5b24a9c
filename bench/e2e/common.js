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
