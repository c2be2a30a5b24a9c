import { describe, expect, it } from "vitest";
import { utf8ByteLength } from "./limits";

const encoded = (text: string) => new TextEncoder().encode(text).length;

describe("UTF-8 length of a text", () => {
  it.each([
    ["short ASCII", "abc"],
    ["a file chunk's length of base64", "QUJD".repeat(21_846)],
    ["long, with two-, three- and four-byte characters", "é€😀a".repeat(5_000)],
    ["long, with lone surrogates", "\ud800x\udc00y".repeat(3_000)],
    ["a pair across the counter's steps", "a".repeat((1 << 18) - 2) + "😀😀" + "b".repeat(10)],
    ["a lone high surrogate at the end", "z".repeat(2_000) + "\ud83d"],
    ["over a mebibyte of three-byte characters", "€".repeat(400_000)],
  ])("%s: as the encoder writes it", (_name, text) => {
    expect(utf8ByteLength(text)).toBe(encoded(text));
  });
});
