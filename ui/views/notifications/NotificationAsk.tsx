// The program's own question whether to show desktop notifications, asked
// once in its window (which lets the interface notify from the start, so the
// browser's own prompt, naming a loopback address, never shows). The answer
// is kept with the settings, where it can be changed later.

import { Bell } from "lucide-react";
import { memo, useState } from "react";
import { NotificationService } from "../../services/notifications";

export const NOTIFICATION_ASK_TEXT = "Show a desktop notification for new messages and contact requests while corvalin is in the background?";

export const NotificationAsk = memo(function NotificationAsk() {
  const [open, setOpen] = useState(() => NotificationService.needsOwnAsk());
  if (!open) return null;
  const answer = (allow: boolean) => {
    NotificationService.answerOwnAsk(allow);
    setOpen(false);
  };
  return (
    <div
      data-testid="notification-ask"
      role="dialog"
      aria-label="Notifications"
      className="fixed bottom-14 left-3 z-50 flex max-w-xs flex-col gap-2 rounded-md border border-border bg-card p-3 font-mono text-xs text-foreground shadow-lg"
    >
      <p className="flex gap-2">
        <Bell aria-hidden className="mt-0.5 size-3.5 shrink-0" />
        {NOTIFICATION_ASK_TEXT}
      </p>
      <div className="flex justify-end gap-2">
        <button type="button" onClick={() => answer(false)} className="rounded px-2 py-1 text-text-subtle hover:bg-surface-2 hover:text-foreground">
          Not now
        </button>
        <button type="button" onClick={() => answer(true)} className="rounded bg-primary px-2 py-1 text-primary-foreground hover:opacity-90">
          Allow
        </button>
      </div>
    </div>
  );
});
