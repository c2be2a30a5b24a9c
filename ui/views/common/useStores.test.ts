import { describe, expect, it } from "vitest";
import { keepWhileSame, sameItems } from "./useStores";

describe("a selection from a store", () => {
  it("keeps handing back the first of equal readings, and the new one once it differs", () => {
    const keep = keepWhileSame<string[]>(sameItems);
    const first = ["a", "", "Alice"];
    expect(keep(first)).toBe(first);
    // Every change of the store makes a fresh array; an equal one is not news.
    expect(keep(["a", "", "Alice"])).toBe(first);
    const renamed = ["a", "", "Alicia"];
    expect(keep(renamed)).toBe(renamed);
    expect(keep(["a", "", "Alicia"])).toBe(renamed);
  });

  it.each([
    [[], [], true],
    [["a"], ["a"], true],
    [["a"], ["a", "b"], false],
    [["a", "b"], ["b", "a"], false],
    [[undefined], [undefined], true],
  ])("sameItems(%j, %j) is %s", (a, b, expected) => {
    expect(sameItems(a, b)).toBe(expected);
  });

  it("compares plain readings by identity unless told otherwise", () => {
    const keep = keepWhileSame<string | undefined>(Object.is);
    expect(keep(undefined)).toBeUndefined();
    expect(keep("Bob")).toBe("Bob");
    expect(keep(undefined)).toBeUndefined();
  });
});
