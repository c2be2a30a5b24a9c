// Copying a text for the user: the clipboard interface, else the document's
// copy command on a temporary, off-screen text area. Neither outcome is
// reported; the caller shows its copied mark either way.

import { useCallback, useEffect, useRef, useState } from "react";

export const COPIED_MARK_MS = 2000;

function copyWithCommand(text: string): void {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  try {
    document.execCommand("copy");
  } catch {
    // Nothing more can be done; the user can still select the text.
  } finally {
    area.remove();
  }
}

export async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(text);
  } catch {
    copyWithCommand(text);
  }
}

/** A copy operation and the key of the text copied last, cleared 2,000 ms after each copy. */
export function useCopiedMark(): [copied: string | null, copy: (key: string, text: string) => void] {
  const [copied, setCopied] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const copy = useCallback((key: string, text: string) => {
    void copyText(text).finally(() => {
      setCopied(key);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(null), COPIED_MARK_MS);
    });
  }, []);
  return [copied, copy];
}
