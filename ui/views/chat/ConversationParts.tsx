// Pieces both conversation views draw the same way: the day separator, the
// "Scroll to bottom" button over the list, and the reply bar above the
// composer.

import { ChevronDown, Reply, X } from "lucide-react";
import { memo } from "react";
import { formatDayLabel } from "../common/format";

export const REPLY_PREVIEW_CHARS = 60;

/** The reply bar's excerpt of the target's body. */
export function replyPreview(body: string): string {
  return body.length > REPLY_PREVIEW_CHARS ? `${body.slice(0, REPLY_PREVIEW_CHARS)}...` : body;
}

export const DaySeparator = memo(function DaySeparator({ timestamp }: { timestamp: number }) {
  return (
    <div data-testid="day-separator" className="my-2 flex items-center gap-2 px-3 text-xs text-text-subtle">
      <span className="h-px flex-1 bg-border-subtle" />
      {formatDayLabel(timestamp)}
      <span className="h-px flex-1 bg-border-subtle" />
    </div>
  );
});

export function ScrollToBottomButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label="Scroll to bottom"
      title="Scroll to bottom"
      onClick={onClick}
      className="absolute bottom-3 right-3 rounded-full border border-border-subtle bg-surface-1 p-2 shadow hover:bg-surface-2"
    >
      <ChevronDown className="size-4" />
    </button>
  );
}

/** `name` is who wrote the target, as the view names them ("yourself" for the user). */
export function ReplyBar({ name, body, onCancel }: { name: string; body: string; onCancel: () => void }) {
  return (
    <div data-testid="reply-bar" className="flex items-center gap-2 border-t border-border-subtle px-3 py-1.5 text-xs">
      <Reply className="size-3.5 shrink-0 text-text-subtle" aria-hidden="true" />
      <span className="min-w-0 flex-1 truncate">
        Replying to <span className="font-bold">{name}</span>: {replyPreview(body)}
      </span>
      <button type="button" aria-label="Cancel reply" title="Cancel reply" onClick={onCancel} className="rounded p-0.5 hover:bg-surface-2">
        <X className="size-3.5" />
      </button>
    </div>
  );
}
