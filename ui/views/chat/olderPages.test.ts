import { describe, expect, it, vi } from "vitest";
import { OLDER_PAGE_SLACK_PX, watchOlderPages } from "./olderPages";

function list(scrollTop: number, scrollHeight: number) {
  let onScroll: (() => void) | null = null;
  const element = {
    scrollTop,
    scrollHeight,
    addEventListener: (_: string, fn: () => void) => (onScroll = fn),
    removeEventListener: () => (onScroll = null),
  };
  return { element, scroll: () => onScroll?.(), listening: () => onScroll !== null };
}

async function flush(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

describe("older pages on scroll", () => {
  it.each([
    ["near the top with older rows", 10, true, 1],
    ["at the slack's edge", OLDER_PAGE_SLACK_PX, true, 1],
    ["below the slack", OLDER_PAGE_SLACK_PX + 1, true, 0],
    ["near the top, held whole", 0, false, 0],
  ])("%s: %s page reads", async (_, top, hasOlder, reads) => {
    const { element, scroll } = list(top as number, 5_000);
    const loadOlder = vi.fn(async () => 0);
    watchOlderPages(element as unknown as HTMLElement, () => ({ hasOlder: () => hasOlder as boolean, loadOlder }), (run) => run());
    scroll();
    await flush();
    expect(loadOlder).toHaveBeenCalledTimes(reads as number);
  });

  it("asks once while a page is on its way, and keeps the rows on screen in place once it came", async () => {
    const { element, scroll } = list(100, 2_000);
    let answer: (taken: number) => void = () => {};
    const loadOlder = vi.fn(() => new Promise<number>((resolve) => (answer = resolve)));
    watchOlderPages(element as unknown as HTMLElement, () => ({ hasOlder: () => true, loadOlder }), (run) => run());
    scroll();
    scroll();
    expect(loadOlder).toHaveBeenCalledTimes(1);
    // 200 rows of 30 px arrive above what was shown.
    element.scrollHeight = 8_000;
    answer(200);
    await flush();
    expect(element.scrollTop).toBe(6_100);
    scroll();
    expect(loadOlder).toHaveBeenCalledTimes(1); // now far from the top
    element.scrollTop = 0;
    scroll();
    expect(loadOlder).toHaveBeenCalledTimes(2);
  });

  it("a failed page frees the next scroll, and after cleanup nothing is read or moved", async () => {
    const { element, scroll, listening } = list(0, 1_000);
    const loadOlder = vi.fn().mockRejectedValueOnce(new Error("x")).mockResolvedValue(50);
    const stop = watchOlderPages(element as unknown as HTMLElement, () => ({ hasOlder: () => true, loadOlder }), (run) => run());
    scroll();
    await flush();
    scroll();
    expect(loadOlder).toHaveBeenCalledTimes(2);
    element.scrollHeight = 3_000;
    stop();
    await flush();
    expect(element.scrollTop).toBe(0);
    expect(listening()).toBe(false);
  });
});
