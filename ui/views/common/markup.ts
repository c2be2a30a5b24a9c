// The light markup of message bodies, as plain data. Everything here yields
// texts and addresses that the views put into the page as text nodes (and a
// link's address only as its target), so nothing a peer writes can become an
// element, an attribute or a script.

export type InlineTokenType = "text" | "bold" | "italic" | "code" | "strike" | "link";

export interface InlineToken {
  type: InlineTokenType;
  content: string;
  /** Links only: the address opened, always "http://" or "https://". */
  href?: string;
}

/** One piece of a laid-out body: a fenced block, a line break, or a line of tokens. */
export type BodyPiece =
  | { kind: "block"; content: string }
  | { kind: "break" }
  | { kind: "line"; tokens: InlineToken[] };

/** One run of `highlightMatches`: plain, or an occurrence of the query. */
export interface HighlightRun {
  text: string;
  match: boolean;
}

const NAMED_LINK = /\[([^\]\n]+)\]\((https?:\/\/[^)\n]+)\)/y;
const BARE_ADDRESS = /https?:\/\/[^\s<>)"]+/y;
const TRAILING_PUNCTUATION = /[.,;:!?)]+$/;
const SCHEME = /^https?:\/\//;

interface Match {
  token: InlineToken;
  end: number;
}

// A delimited form: `open`, one or more characters on the same line, then the
// nearest `close`, so two bold words on one line stay two tokens.
function delimited(line: string, at: number, open: string, close: string, type: InlineTokenType): Match | null {
  if (!line.startsWith(open, at)) return null;
  const from = at + open.length;
  const closeAt = line.indexOf(close, from + 1);
  if (closeAt < 0) return null;
  const content = line.slice(from, closeAt);
  if (content.includes("\n")) return null;
  return { token: { type, content }, end: closeAt + close.length };
}

function namedLink(line: string, at: number): Match | null {
  NAMED_LINK.lastIndex = at;
  const found = NAMED_LINK.exec(line);
  if (!found) return null;
  return { token: { type: "link", content: found[1], href: found[2] }, end: at + found[0].length };
}

function bareAddress(line: string, at: number): Match | null {
  BARE_ADDRESS.lastIndex = at;
  const found = BARE_ADDRESS.exec(line);
  if (!found) return null;
  const address = found[0].replace(TRAILING_PUNCTUATION, "");
  // "https://." leaves no address once its punctuation is dropped.
  if (address.replace(SCHEME, "") === "") return null;
  return { token: { type: "link", content: address, href: address }, end: at + address.length };
}

// The forms in priority order: where several start at one place, the first wins.
const FORMS: ((line: string, at: number) => Match | null)[] = [
  (line, at) => delimited(line, at, "**", "**", "bold"),
  (line, at) => delimited(line, at, "`", "`", "code"),
  (line, at) => delimited(line, at, "~~", "~~", "strike"),
  namedLink,
  bareAddress,
  (line, at) => delimited(line, at, "*", "*", "italic"),
];

/**
 * Cuts one line into tokens, left to right, taking the leftmost match of any
 * form; what a match holds is never scanned again.
 */
export function parseInlineMarkup(line: string): InlineToken[] {
  const tokens: InlineToken[] = [];
  let plainFrom = 0;
  let at = 0;
  const flushPlain = (until: number) => {
    if (until > plainFrom) tokens.push({ type: "text", content: line.slice(plainFrom, until) });
  };
  while (at < line.length) {
    let match: Match | null = null;
    for (const form of FORMS) {
      match = form(line, at);
      if (match) break;
    }
    if (!match) {
      at += 1;
      continue;
    }
    flushPlain(at);
    tokens.push(match.token);
    at = match.end;
    plainFrom = at;
  }
  flushPlain(line.length);
  return tokens;
}

const FENCE = "```";
const LANGUAGE_WORD = /[A-Za-z0-9_]*/y;

/** The body as fenced blocks and the text around them, in order. */
export function splitFences(body: string): { fenced: boolean; content: string }[] {
  const parts: { fenced: boolean; content: string }[] = [];
  let textFrom = 0;
  let searchFrom = 0;
  for (;;) {
    const open = body.indexOf(FENCE, searchFrom);
    if (open < 0) break;
    LANGUAGE_WORD.lastIndex = open + FENCE.length;
    LANGUAGE_WORD.exec(body);
    let contentFrom = LANGUAGE_WORD.lastIndex;
    if (body[contentFrom] === "\n") contentFrom += 1;
    const close = body.indexOf(FENCE, contentFrom);
    // Without a closing fence the backticks are ordinary text, and no later
    // fence can open a block either (it would have been this one's close).
    if (close < 0) break;
    if (open > textFrom) parts.push({ fenced: false, content: body.slice(textFrom, open) });
    parts.push({ fenced: true, content: body.slice(contentFrom, close) });
    textFrom = close + FENCE.length;
    searchFrom = textFrom;
  }
  if (textFrom < body.length) parts.push({ fenced: false, content: body.slice(textFrom) });
  return parts;
}

/**
 * Lays a body out: fenced blocks whole, the text around them line by line.
 * Within one stretch of text, a break precedes each line once anything was
 * shown, so leading empty lines vanish and later ones stay.
 */
export function layoutBody(body: string): BodyPiece[] {
  const pieces: BodyPiece[] = [];
  for (const part of splitFences(body)) {
    if (part.fenced) {
      pieces.push({ kind: "block", content: part.content });
      continue;
    }
    let shown = false;
    for (const line of part.content.split("\n")) {
      if (shown) pieces.push({ kind: "break" });
      if (line === "") continue;
      pieces.push({ kind: "line", tokens: parseInlineMarkup(line) });
      shown = true;
    }
  }
  return pieces;
}

// Lower-cases the text one code point at a time and remembers where each
// lowered unit came from, so a letter whose lower case is longer (or
// shorter) cannot shift the marks off the letters they belong to.
function lowerWithOrigins(text: string): { lowered: string; origin: number[] } {
  let lowered = "";
  const origin: number[] = [];
  let at = 0;
  for (const point of text) {
    const low = point.toLowerCase();
    for (let i = 0; i < low.length; i++) origin.push(at);
    lowered += low;
    at += point.length;
  }
  origin.push(text.length);
  return { lowered, origin };
}

/** The text as plain runs and non-overlapping occurrences of the query, in any letter case. */
export function highlightMatches(text: string, query: string | undefined | null): HighlightRun[] {
  if (!query) return [{ text, match: false }];
  const needle = query.toLowerCase();
  const { lowered, origin } = lowerWithOrigins(text);
  const runs: HighlightRun[] = [];
  let plainFrom = 0;
  let searchFrom = 0;
  for (;;) {
    const found = lowered.indexOf(needle, searchFrom);
    if (found < 0) break;
    const start = origin[found];
    const end = origin[found + needle.length];
    if (end > start) {
      if (start > plainFrom) runs.push({ text: text.slice(plainFrom, start), match: false });
      runs.push({ text: text.slice(start, end), match: true });
      plainFrom = end;
    }
    searchFrom = found + needle.length;
  }
  if (plainFrom < text.length || runs.length === 0) runs.push({ text: text.slice(plainFrom), match: false });
  return runs;
}

/** Whether an address may be opened from a message: only the two web schemes. */
export function isWebAddress(href: string): boolean {
  return SCHEME.test(href);
}
