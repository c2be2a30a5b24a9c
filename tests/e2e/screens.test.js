// Every main screen at 600, 768 and 1280 px wide: the direct conversation,
// the group conversation, the settings and the node pane. Each is saved as
// a screenshot (screenshots/screens-<view>-<width>.png) and checked: nothing
// in its header overlaps or leaves the header, the page never scrolls
// sideways, and the header's name is either wholly shown or at least eight
// characters wide. The conversation also checks the composer with an emoji
// (no scroll bar) and that the scroll-to-bottom button never shows over the
// sidebar.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { createGroupFromForm, setUpUsers, skipReason, startCluster } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end screen tests: ${skip}`);

const WAIT_MS = 30_000;
const LONG = { timeout: WAIT_MS };
const WIDTHS = [600, 768, 1280];
const HEIGHT = 600;
const PEER = "bartholomew-the-second";
const GROUP = "Weekend climbing trip planning";

/** What a screen must hold to; `nameSelector` is the header's name element. */
function layoutReport(page, paneSelector, nameSelector) {
  return page.evaluate(
    ({ paneSelector, nameSelector }) => {
      const pane = document.querySelector(paneSelector);
      if (!pane) return { error: `no ${paneSelector}` };
      const header = pane.querySelector("header");
      const box = header.getBoundingClientRect();
      const parts = [...header.children]
        .map((el) => ({ el, r: el.getBoundingClientRect() }))
        .filter(({ r, el }) => r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden");
      const overlaps = [];
      const outside = [];
      for (let i = 0; i < parts.length; i++) {
        const a = parts[i].r;
        if (a.left < box.left - 0.5 || a.right > box.right + 0.5) outside.push(parts[i].el.outerHTML.slice(0, 80));
        for (let j = i + 1; j < parts.length; j++) {
          const b = parts[j].r;
          const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (x > 0.5 && y > 0.5) overlaps.push([parts[i].el.outerHTML.slice(0, 60), parts[j].el.outerHTML.slice(0, 60)]);
        }
      }
      let name = null;
      if (nameSelector) {
        const el = pane.querySelector(nameSelector);
        // Eight characters of the element's own font.
        const probe = document.createElement("span");
        probe.textContent = "abcdefgh";
        const style = getComputedStyle(el);
        probe.style.font = style.font;
        probe.style.letterSpacing = style.letterSpacing;
        probe.style.position = "absolute";
        probe.style.visibility = "hidden";
        probe.style.whiteSpace = "pre";
        document.body.append(probe);
        const eight = probe.getBoundingClientRect().width;
        probe.remove();
        name = { text: el.textContent, width: el.clientWidth, whole: el.scrollWidth <= el.clientWidth + 0.5, eight };
      }
      return {
        overlaps,
        outside,
        name,
        sideways: document.documentElement.scrollWidth > window.innerWidth + 0.5,
      };
    },
    { paneSelector, nameSelector },
  );
}

function assertReadable(report, where) {
  assert.equal(report.error, undefined, `${where}: ${report.error}`);
  assert.deepEqual(report.overlaps, [], `${where}: header parts overlap`);
  assert.deepEqual(report.outside, [], `${where}: header parts outside the header`);
  assert.equal(report.sideways, false, `${where}: the page scrolls sideways`);
  if (report.name) {
    const { text, width, whole, eight } = report.name;
    assert.ok(whole || width >= eight - 0.5, `${where}: the name "${text}" shows ${width} px of it, eight characters need ${eight} px`);
  }
}

/** The sidebar, opened from the pane's header when the layout closed it. */
async function sidebar(page) {
  const layout = page.getByTestId("main-layout");
  if ((await layout.getAttribute("data-sidebar-open")) === "true") return;
  await page.locator("main").getByRole("button", { name: "Open sidebar" }).first().click();
  await page.waitForFunction(() => document.querySelector('[data-testid="main-layout"]')?.dataset.sidebarOpen === "true", null, LONG);
  // The sidebar's width changes over 300 ms.
  await page.waitForTimeout(400);
}

async function settle(page) {
  await page.waitForTimeout(400);
}

describe("screens at 600, 768 and 1280 px", { skip, timeout: 600_000 }, () => {
  let cluster;
  let alice;

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    [alice] = await setUpUsers(cluster, ["alice", PEER, "carol"], { contacts: true });
    await createGroupFromForm(alice.page, GROUP, [PEER, "carol"]);
    // Enough messages for the list to scroll.
    const a = alice.page;
    await a.getByTestId("contact-row").filter({ hasText: PEER }).click();
    const composer = a.getByLabel(`Message ${PEER}`, { exact: true });
    for (let i = 0; i < 30; i++) {
      await composer.fill(`message number ${i} to fill the list`);
      await composer.press("Enter");
    }
    await a.locator("[data-message-id]").filter({ hasText: "message number 29 " }).waitFor(LONG);
  });

  after(async () => {
    await cluster?.stop();
  });

  for (const width of WIDTHS) {
    it(`${width} px: chat, group, settings and node are readable, with nothing overlapping`, async () => {
      const page = alice.page;
      await page.setViewportSize({ width, height: HEIGHT });
      await settle(page);

      await sidebar(page);
      await page.getByTestId("contact-row").filter({ hasText: PEER }).click();
      await page.getByTestId("direct-chat").waitFor(LONG);
      await settle(page);
      await cluster.screenshot(page, `screens-chat-${width}`);
      assertReadable(await layoutReport(page, '[data-testid="direct-chat"]', '[data-testid="peer-name"]'), `chat at ${width}`);

      // One line with an emoji fits the composer without a scroll bar.
      const composer = page.getByLabel(`Message ${PEER}`, { exact: true });
      await composer.fill("");
      await composer.pressSequentially("on my way 😀");
      await page.waitForTimeout(100);
      const field = await composer.evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight, overflow: getComputedStyle(el).overflowY }));
      assert.ok(field.scroll <= field.client || field.overflow === "hidden", `composer at ${width}: ${JSON.stringify(field)}`);
      await composer.fill("");

      // Scrolled up, the button shows inside the list; with the sidebar over the pane it does not show.
      await page.getByTestId("message-list").evaluate((el) => el.scrollTo({ top: 0 }));
      const button = page.getByRole("button", { name: "Scroll to bottom" });
      await button.waitFor(LONG);
      const inside = await page.evaluate(() => {
        const b = document.querySelector('[aria-label="Scroll to bottom"]').getBoundingClientRect();
        const list = document.querySelector('[data-testid="message-list"]').getBoundingClientRect();
        return b.left >= list.left && b.right <= list.right && b.top >= list.top && b.bottom <= list.bottom;
      });
      assert.ok(inside, `scroll button outside the list at ${width}`);
      await sidebar(page);
      const overSidebar = await page.evaluate(() => {
        const b = document.querySelector('[aria-label="Scroll to bottom"]');
        if (!b) return false;
        const r = b.getBoundingClientRect();
        if (r.width === 0) return false;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!b.contains(hit)) return false;
        const side = document.querySelector("aside").getBoundingClientRect();
        return r.left < side.right && r.right > side.left && r.top < side.bottom && r.bottom > side.top;
      });
      assert.equal(overSidebar, false, `scroll button shows over the sidebar at ${width}`);

      await page.getByTestId("group-row").filter({ hasText: GROUP }).click();
      await page.getByTestId("group-chat").waitFor(LONG);
      await settle(page);
      await cluster.screenshot(page, `screens-group-${width}`);
      assertReadable(await layoutReport(page, '[data-testid="group-chat"]', '[data-testid="group-name"]'), `group at ${width}`);

      await sidebar(page);
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.getByTestId("settings-view").waitFor(LONG);
      await settle(page);
      await cluster.screenshot(page, `screens-settings-${width}`);
      assertReadable(await layoutReport(page, '[data-testid="settings-view"]', null), `settings at ${width}`);
      await page.getByRole("button", { name: "Close settings" }).click();

      await sidebar(page);
      await page.getByTestId("server-row").first().click();
      await page.getByTestId("node-info").waitFor(LONG);
      await settle(page);
      await cluster.screenshot(page, `screens-node-${width}`);
      assertReadable(await layoutReport(page, '[data-testid="node-info"]', null), `node at ${width}`);
      // The node pane closes like the others: its × here, Escape below.
      await page.getByRole("button", { name: "Close node info" }).click();
      await page.getByTestId("node-info").waitFor({ state: "detached", timeout: WAIT_MS });
      await sidebar(page);
      await page.getByTestId("server-row").first().click();
      await page.getByTestId("node-info").waitFor(LONG);
      await page.keyboard.press("Escape");
      await page.getByTestId("node-info").waitFor({ state: "detached", timeout: WAIT_MS });
    });
  }

  it("left no uncaught error on alice's page", () => {
    assert.deepEqual(alice.instance.pageErrors, []);
  });
});
