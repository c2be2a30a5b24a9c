import { Fragment, memo, useMemo } from "react";
import { snippetPieces } from "../common/snippet";

/** A search result's snippet; only the match marks survive, as highlighted text. */
export const SearchSnippet = memo(function SearchSnippet({ snippet }: { snippet: string }) {
  const pieces = useMemo(() => snippetPieces(snippet), [snippet]);
  return (
    <>
      {pieces.map((piece, i) =>
        piece.marked ? (
          <mark key={i} className="rounded-sm bg-status-warning/30 text-current">
            {piece.text}
          </mark>
        ) : (
          <Fragment key={i}>{piece.text}</Fragment>
        ),
      )}
    </>
  );
});
