import { describe, expect, it } from "vitest";
import { newUlid } from "./ids";

describe("newUlid", () => {
  it("sorts ids made in one millisecond in the order they were made", () => {
    const ids = Array.from({ length: 200 }, () => newUlid(1_734_336_000_000));
    expect([...ids].sort()).toEqual(ids);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("puts a later time after an earlier one, as 26 Crockford base-32 characters", () => {
    const early = newUlid(1_000);
    const late = newUlid(2_000);
    expect(early < late).toBe(true);
    expect(late).toMatch(/^[0-9A-HJKMNP-TV-Z]{26}$/);
  });
});
