// A message body on the page. Every piece goes in as a text node; a link's
// address only as its target, and only when it is http(s). React escapes
// text, so angle brackets, ampersands and quotes show as typed.

import { Fragment, memo, useMemo } from "react";
import { highlightMatches, isWebAddress, layoutBody, type InlineToken } from "./markup";

const Highlighted = memo(function Highlighted({ text, query }: { text: string; query?: string }) {
  if (!query) return <>{text}</>;
  return (
    <>
      {highlightMatches(text, query).map((run, i) =>
        run.match ? (
          <mark key={i} className="rounded-sm bg-status-warning/30 text-current">
            {run.text}
          </mark>
        ) : (
          <Fragment key={i}>{run.text}</Fragment>
        ),
      )}
    </>
  );
});

function Token({ token, query }: { token: InlineToken; query?: string }) {
  switch (token.type) {
    case "bold":
      return (
        <strong className="font-bold">
          <Highlighted text={token.content} query={query} />
        </strong>
      );
    case "italic":
      return (
        <em className="italic">
          <Highlighted text={token.content} query={query} />
        </em>
      );
    case "code":
      return <code className="rounded bg-muted px-1 text-[0.9em]">{token.content}</code>;
    case "strike":
      return <s className="opacity-60">{token.content}</s>;
    case "link":
      if (!token.href || !isWebAddress(token.href)) return <>{token.content}</>;
      return (
        // The title shows where a named link really goes.
        <a href={token.href} title={token.href} target="_blank" rel="noopener noreferrer" className="text-status-info underline">
          {token.content}
        </a>
      );
    default:
      return <Highlighted text={token.content} query={query} />;
  }
}

export const MessageText = memo(function MessageText({ text, highlight }: { text: string; highlight?: string }) {
  const pieces = useMemo(() => layoutBody(text), [text]);
  return (
    <span className="whitespace-pre-wrap break-words">
      {pieces.map((piece, i) => {
        if (piece.kind === "break") return <br key={i} />;
        if (piece.kind === "block") {
          return (
            <pre key={i} className="my-1 overflow-x-auto rounded bg-muted p-2 text-[0.9em]">
              <code>{piece.content}</code>
            </pre>
          );
        }
        return (
          <Fragment key={i}>
            {piece.tokens.map((token, j) => (
              <Token key={j} token={token} query={highlight} />
            ))}
          </Fragment>
        );
      })}
    </span>
  );
});
