import { describe, expect, it } from "vitest";
import { newUlid, pooledRandom, ulidFactory } from "./ids";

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

  it("gives ids of different milliseconds random parts of their own", () => {
    const make = ulidFactory();
    const randomParts = Array.from({ length: 50 }, (_, i) => make(1_734_336_000_000 + i).slice(10));
    expect(new Set(randomParts).size).toBe(randomParts.length);
  });
});

describe("pooledRandom", () => {
  it("hands out the pool's bytes over 256 in order, filling it again once all are used", () => {
    let counter = 0;
    const fills: number[] = [];
    const random = pooledRandom((bytes) => {
      fills.push(counter);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (counter + i) % 256;
      counter += 7;
    });
    const drawn = Array.from({ length: 600 }, () => random());
    expect(fills).toEqual([0, 7, 14]);
    expect(drawn.slice(0, 3)).toEqual([0, 1 / 256, 2 / 256]);
    expect(drawn[255]).toBe(255 / 256);
    // The second fill starts at 7: a byte is never handed out twice.
    expect(drawn[256]).toBe(7 / 256);
    expect(drawn[512]).toBe(14 / 256);
    expect(drawn.every((value) => value >= 0 && value < 1)).toBe(true);
  });
});
