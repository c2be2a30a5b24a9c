// Shared by the end-to-end benchmarks: the test harness (imported by path, so
// its installed playwright-core serves here too), the set-up and contact
// steps done through the real interface, an in-page clock and plain figures.

import { cpus, loadavg } from "node:os";

import { until as poll } from "../../tests/e2e/harness.js";

export { invokeInPage as invoke, skipReason, startCluster } from "../../tests/e2e/harness.js";

export const PASSWORD = "correct horse battery";
export const WAIT = { timeout: 30_000 };


/** A new identity through the set-up screen. */
export async function setUp(page, name) {
  await page.waitForURL("**/setup", WAIT);
  await page.getByRole("button", { name: "Enter" }).click();
  await page.getByPlaceholder("Username", { exact: true }).fill(name);
  await page.getByPlaceholder("Password (min 8 characters)", { exact: true }).fill(PASSWORD);
  await page.getByPlaceholder("Confirm password", { exact: true }).fill(PASSWORD);
  await page.getByRole("button", { name: "Create Identity" }).click();
  await page.waitForURL((url) => url.pathname === "/", WAIT);
  await page.getByTestId("main-layout").waitFor(WAIT);
}

/** A asks B by peer id and B accepts, both through the sidebar and dialogs. */
export async function becomeContacts(a, aName, b, bName, bId) {
  await a.getByTestId("peer-row").filter({ hasText: bName }).waitFor(WAIT);
  await a.getByRole("button", { name: "Add contact", exact: true }).click();
  await a.getByRole("dialog").getByLabel("Peer ID").fill(bId);
  await a.getByRole("button", { name: "Send Request" }).click();
  const request = b.getByTestId("request-row");
  await request.waitFor(WAIT);
  await request.getByRole("button", { name: "accept" }).click();
  await b.getByTestId("contact-row").filter({ hasText: aName }).waitFor(WAIT);
  await a.getByTestId("contact-row").filter({ hasText: bName }).waitFor(WAIT);
}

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
