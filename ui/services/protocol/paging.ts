// Lists that travel in one message (receipts, sync answers, id lists) are cut
// into pages whose wire text stays under a byte limit: the channel refuses a
// larger message rather than lose it, so a sender must never build one.

import { utf8ByteLength } from "./limits";

/**
 * Splits `items` into consecutive pages, each as long as it can be while the
 * message `encode(page)` stays within `maxBytes` and the page holds at most
 * `maxItems` entries. `encode` must serialise the page once, as a JSON array
 * of the items (as `wire({...fields, list: page})` does): the size of a page
 * is then the empty message plus each item's JSON and the commas between,
 * so each item is serialised once, not once per page tried.
 * An item that does not fit even alone is left out and reported through
 * `onTooLarge`, so the rest still goes.
 */
export function splitIntoPages<T>(
  items: readonly T[],
  encode: (page: T[]) => string,
  maxBytes: number,
  options: { maxItems?: number; onTooLarge?: (item: T) => void } = {},
): T[][] {
  const maxItems = options.maxItems ?? Number.POSITIVE_INFINITY;
  const empty = utf8ByteLength(encode([]));
  const pages: T[][] = [];
  let page: T[] = [];
  let size = empty;

  for (const item of items) {
    const itemBytes = utf8ByteLength(JSON.stringify(item) ?? "null");
    const grown = size + itemBytes + (page.length > 0 ? 1 : 0);
    if (page.length < maxItems && grown <= maxBytes) {
      page.push(item);
      size = grown;
      continue;
    }
    if (page.length > 0) pages.push(page);
    page = [];
    size = empty;
    if (empty + itemBytes <= maxBytes && maxItems > 0) {
      page.push(item);
      size = empty + itemBytes;
    } else {
      options.onTooLarge?.(item);
    }
  }
  if (page.length > 0) pages.push(page);
  return pages;
}
