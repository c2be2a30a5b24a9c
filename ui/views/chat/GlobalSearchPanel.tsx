// Full-text search over every stored message, through the message store.
// Typing waits 300 ms for a pause before one search goes out.

import { Search, X } from "lucide-react";
import { memo, useEffect, useRef, useState } from "react";
import { log } from "../../base/log";
import type { SearchResult } from "../../base/records";
import { searchMessages } from "../../stores/messages";
import { formatTime } from "../common/format";
import { SearchSnippet } from "./SearchSnippet";

export const SEARCH_DEBOUNCE_MS = 300;
export const SEARCH_LIMIT = 20;

export const GlobalSearchPanel = memo(function GlobalSearchPanel({
  onSelect,
  onClose,
}: {
  onSelect: (messageId: string) => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<SearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const open = useRef(true);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
    open.current = true;
    return () => {
      open.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);

  const run = async (text: string) => {
    if (text.trim() === "") {
      setResults([]);
      setSearching(false);
      return;
    }
    setSearching(true);
    try {
      const found = await searchMessages(text, SEARCH_LIMIT);
      if (!open.current) return;
      setResults(found);
    } catch (err) {
      log.db.warn("search failed:", err);
      if (open.current) setResults([]);
    } finally {
      if (open.current) setSearching(false);
    }
  };

  const change = (text: string) => {
    setQuery(text);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      void run(text);
    }, SEARCH_DEBOUNCE_MS);
  };

  const choose = (messageId: string) => {
    onSelect(messageId);
    onClose();
  };

  return (
    <div data-testid="search-panel" className="border-b border-border-subtle bg-surface-1 px-3 py-2">
      <div className="flex items-center gap-2">
        <Search className="size-4 shrink-0 text-text-subtle" aria-hidden="true" />
        <input
          ref={input}
          value={query}
          placeholder="Search all messages..."
          aria-label="Search all messages"
          onChange={(event) => change(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Escape") onClose();
          }}
          className="min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-text-subtle"
        />
        {searching && <span className="text-xs text-text-subtle">searching...</span>}
        <button type="button" aria-label="Close search" title="Close search" onClick={onClose} className="rounded p-1 text-text-subtle hover:bg-surface-2">
          <X className="size-4" />
        </button>
      </div>
      {query.trim() !== "" && !searching && results.length === 0 && (
        <p className="mt-2 text-xs text-text-subtle">No results found</p>
      )}
      {results.length > 0 && (
        <ul className="mt-2 max-h-64 overflow-y-auto">
          {results.map((result) => (
            <li key={result.messageId}>
              <button
                type="button"
                data-testid="search-result"
                onClick={() => choose(result.messageId)}
                className="w-full rounded px-2 py-1 text-left text-xs hover:bg-surface-2"
              >
                <span className="font-bold">{result.senderName || "Unknown"}</span>
                <span className="ml-2 text-text-subtle">{formatTime(result.timestamp)}</span>
                <span className="line-clamp-2 block text-text-subtle">
                  <SearchSnippet snippet={result.snippet} />
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
});
