// A search result's snippet as pieces of text. The back end wraps matches in
// "<mark>" and "</mark>"; every other tag is dropped, and nothing is ever
// handed to the page as markup.

export interface SnippetPiece {
  text: string;
  marked: boolean;
}

const ANY_TAG = /<[^>]*>/g;
const MARK_TAG = /^<\/?mark\W/i;
const MARKED_PAIR = /<mark>([^\n]*?)<\/mark>/gi;

export function stripTagsButMark(snippet: string): string {
  return snippet.replace(ANY_TAG, (tag) => (MARK_TAG.test(tag) ? tag : ""));
}

export function snippetPieces(snippet: string): SnippetPiece[] {
  const text = stripTagsButMark(snippet);
  const pieces: SnippetPiece[] = [];
  let plainFrom = 0;
  for (const found of text.matchAll(MARKED_PAIR)) {
    const at = found.index;
    if (at > plainFrom) pieces.push({ text: text.slice(plainFrom, at), marked: false });
    pieces.push({ text: found[1], marked: true });
    plainFrom = at + found[0].length;
  }
  if (plainFrom < text.length) pieces.push({ text: text.slice(plainFrom), marked: false });
  return pieces;
}
