import { describe, expect, it } from "vitest";
import { highlightMatches, layoutBody, parseInlineMarkup, splitFences, type InlineToken } from "./markup";

const t = (content: string): InlineToken => ({ type: "text", content });
const link = (content: string, href = content): InlineToken => ({ type: "link", content, href });

describe("parseInlineMarkup", () => {
  it.each<[string, string, InlineToken[]]>([
    ["bold, text, italic in order", "**big** plain words *slanted*", [{ type: "bold", content: "big" }, t(" plain words "), { type: "italic", content: "slanted" }]],
    ["two bold words stay two tokens", "**a** and **b**", [{ type: "bold", content: "a" }, t(" and "), { type: "bold", content: "b" }]],
    ["code hides markup inside it", "`**not bold**`", [{ type: "code", content: "**not bold**" }]],
    ["bold content is not scanned again", "**a *b* c**", [{ type: "bold", content: "a *b* c" }]],
    ["link text is not scanned again", "[**x**](https://e.org)", [link("**x**", "https://e.org")]],
    ["strike", "~~gone~~ here", [{ type: "strike", content: "gone" }, t(" here")]],
    ["a lone asterisk stays text", "2 * 3", [t("2 * 3")]],
    ["an empty pair of asterisks stays text", "** nothing", [t("** nothing")]],
    ["four asterisks: italic of one asterisk, then text", "****", [{ type: "italic", content: "*" }, t("*")]],
    ["bold wins over italic where double asterisks close later", "**x** *y*", [{ type: "bold", content: "x" }, t(" "), { type: "italic", content: "y" }]],
    ["empty code span stays text", "``", [t("``")]],
    ["a bare address", "see https://example.org/a?b=1 now", [t("see "), link("https://example.org/a?b=1"), t(" now")]],
    ["trailing full stop becomes text", "go to http://e.org.", [t("go to "), link("http://e.org"), t(".")]],
    ["trailing punctuation run is dropped", "https://e.org/x?!.", [link("https://e.org/x"), t("?!.")]],
    ["closing parenthesis ends the address", "(see https://e.org/p)", [t("(see "), link("https://e.org/p"), t(")")]],
    ["quotes and angle brackets end an address", 'https://e.org/a"<b>', [link("https://e.org/a"), t('"<b>')]],
    ["a named link", "[docs](https://e.org/d) ok", [link("docs", "https://e.org/d"), t(" ok")]],
    ["a named javascript link stays text", "[x](javascript:alert(1))", [t("[x](javascript:alert(1))")]],
    ["a named data link stays text", "[x](data:text/html,hi)", [t("[x](data:text/html,hi)")]],
    ["a bare javascript address stays text", "javascript:alert(1)", [t("javascript:alert(1)")]],
    ["a scheme with nothing after its punctuation is not a link", "https://.", [t("https://.")]],
    ["markup as typed in text", "<img src=x onerror=alert(1)>", [t("<img src=x onerror=alert(1)>")]],
    ["code before bold at the same start? bold first", "**`a`**", [{ type: "bold", content: "`a`" }]],
  ])("%s", (_name, line, tokens) => {
    expect(parseInlineMarkup(line)).toEqual(tokens);
  });

  it("never gives a link whose address is not http(s)", () => {
    const lines = ["[a](ftp://x)", "[a](HTTPS://x)", "file:///etc/passwd", "[a](//e.org)"];
    for (const line of lines) expect(parseInlineMarkup(line).filter((token) => token.type === "link")).toEqual([]);
  });
});

describe("fences", () => {
  it.each<[string, string, { fenced: boolean; content: string }[]]>([
    ["language word dropped, content kept exactly", "```js\nconst a = 1;\n\n```", [{ fenced: true, content: "const a = 1;\n\n" }]],
    ["text around a block", "before ```x``` after", [{ fenced: false, content: "before " }, { fenced: true, content: "" }, { fenced: false, content: " after" }]],
    ["one-line block loses its first word", "```hello world```", [{ fenced: true, content: " world" }]],
    ["shortest block, two blocks", "```a\n1```mid```\n2```", [{ fenced: true, content: "1" }, { fenced: false, content: "mid" }, { fenced: true, content: "2" }]],
    ["unclosed fence is ordinary text", "```js\nno end", [{ fenced: false, content: "```js\nno end" }]],
    ["markup in a block is kept", "```\n**x** <b>\n```", [{ fenced: true, content: "**x** <b>\n" }]],
  ])("%s", (_name, body, parts) => {
    expect(splitFences(body)).toEqual(parts);
  });

  it("drops leading empty lines of a stretch and keeps later ones", () => {
    expect(layoutBody("\n\nfirst\n\nsecond")).toEqual([
      { kind: "line", tokens: [t("first")] },
      { kind: "break" },
      { kind: "break" },
      { kind: "line", tokens: [t("second")] },
    ]);
  });

  it("starts a new stretch after a block", () => {
    expect(layoutBody("a\n```\ncode\n```\nb")).toEqual([
      { kind: "line", tokens: [t("a")] },
      { kind: "break" },
      { kind: "block", content: "code\n" },
      { kind: "line", tokens: [t("b")] },
    ]);
  });

  it("treats a body of only an unclosed fence as ordinary lines", () => {
    const pieces = layoutBody("```sh\nls -la");
    expect(pieces.map((piece) => piece.kind)).toEqual(["line", "break", "line"]);
    expect(pieces[2]).toEqual({ kind: "line", tokens: [t("ls -la")] });
  });
});

describe("highlightMatches", () => {
  it.each<[string, string, string | undefined, [string, boolean][]]>([
    ["no query", "Hello", undefined, [["Hello", false]]],
    ["empty query", "Hello", "", [["Hello", false]]],
    ["capital query marks every case, in the text's letters", "Cat cat CAT", "CAT", [["Cat", true], [" ", false], ["cat", true], [" ", false], ["CAT", true]]],
    ["occurrences never overlap", "aaaa", "aa", [["aa", true], ["aa", true]]],
    ["no occurrence", "hello", "xyz", [["hello", false]]],
    ["match in the middle", "a needle b", "needle", [["a ", false], ["needle", true], [" b", false]]],
    ["a letter whose lower case is longer does not shift the mark", "İx needle", "needle", [["İx ", false], ["needle", true]]],
  ])("%s", (_name, text, query, runs) => {
    expect(highlightMatches(text, query).map((run) => [run.text, run.match])).toEqual(runs);
  });
});
