import { describe, expect, it } from "vitest";
import { snippetPieces } from "./snippet";

describe("search snippets", () => {
  it.each<[string, string, [string, boolean][]]>([
    ["two marked words", "say <mark>hi</mark> and <mark>bye</mark>", [["say ", false], ["hi", true], [" and ", false], ["bye", true]]],
    ["other tags are removed", "<b>bold</b> <mark>hit</mark>", [["bold ", false], ["hit", true]]],
    ["mark tags in any case", "<MARK>Hit</Mark>", [["Hit", true]]],
    ["a script tag leaves only its text", "<script>alert(1)</script><mark>x</mark>", [["alert(1)", false], ["x", true]]],
    ["an image tag vanishes", "<img src=x onerror=alert(1)>text", [["text", false]]],
    ["a tag whose name only starts with mark is removed", "<marker>a</marker>", [["a", false]]],
    ["a pair across lines is not taken; its tags stay as text", "<mark>a\nb</mark>", [["<mark>a\nb</mark>", false]]],
    ["an unclosed mark stays as text", "a <mark>b", [["a <mark>b", false]]],
    ["entities stay as typed", "&lt;<mark>&amp;</mark>", [["&lt;", false], ["&amp;", true]]],
  ])("%s", (_name, snippet, pieces) => {
    expect(snippetPieces(snippet).map((piece) => [piece.text, piece.marked])).toEqual(pieces);
  });
});
