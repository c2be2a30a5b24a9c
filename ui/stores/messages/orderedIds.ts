// Small helpers for the message store's ordered structures: lists kept in
// ascending id order (ids compare as text) and insertion-ordered sets with a
// bound that drops the oldest entries first.

export interface HasId {
  readonly id: string;
}

/** The first position whose id is not less than `id`. */
export function lowerBound(list: readonly HasId[], id: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid].id < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Inserts by id; appending is the common case (ids are creation-ordered), so it is tried first. */
export function insertById<T extends HasId>(list: T[], item: T): void {
  const last = list[list.length - 1];
  if (last === undefined || last.id < item.id) {
    list.push(item);
    return;
  }
  list.splice(lowerBound(list, item.id), 0, item);
}

/** Removes the item with this id; false when the list holds none. */
export function removeById(list: HasId[], id: string): boolean {
  const at = lowerBound(list, id);
  if (list[at]?.id !== id) return false;
  list.splice(at, 1);
  return true;
}

/** Puts `item` in place of the entry with the same id; false when there is none. */
export function replaceById<T extends HasId>(list: T[], item: T): boolean {
  const at = lowerBound(list, item.id);
  if (list[at]?.id !== item.id) return false;
  list[at] = item;
  return true;
}

/** Adds to an insertion-ordered set, then drops the oldest entries beyond `max`. */
export function addBounded<T>(set: Set<T>, value: T, max: number): void {
  set.add(value);
  trimOldest(set, max);
}

export function trimOldest<T>(collection: Set<T> | Map<T, unknown>, max: number): void {
  while (collection.size > max) {
    const oldest = collection.keys().next();
    if (oldest.done) return;
    collection.delete(oldest.value);
  }
}

/**
 * Merges items already in ascending id order into the list, in one pass:
 * a page of older rows inserted one by one would shift the whole list once
 * per row. The merge runs from the end in place, so only the part of the
 * list newer than the page's oldest item moves, and the start-up's fill of
 * the history allocates no copy of the list for every page. Items whose id
 * the list holds are the caller's to leave out.
 */
export function mergeById<T extends HasId>(list: T[], items: readonly T[]): void {
  mergeInPlace(list, items, (a, b) => a.id > b.id);
}

/** `mergeById` for ids themselves: texts in ascending order merged into a list of them. */
export function mergeTexts(list: string[], items: readonly string[]): void {
  mergeInPlace(list, items, (a, b) => a > b);
}

function mergeInPlace<T>(list: T[], items: readonly T[], after: (a: T, b: T) => boolean): void {
  if (items.length === 0) return;
  if (list.length === 0 || after(items[0], list[list.length - 1])) {
    for (const item of items) list.push(item);
    return;
  }
  let i = list.length - 1;
  let j = items.length - 1;
  let k = list.length + items.length - 1;
  list.length = k + 1;
  while (j >= 0) {
    if (i >= 0 && after(list[i], items[j])) list[k--] = list[i--];
    else list[k--] = items[j--];
  }
}
