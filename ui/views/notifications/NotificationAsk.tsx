// The program's own questions, asked once in its window: whether to show
// desktop notifications and whether to use this device's location for the
// globe. The window lets the interface do both from the start, so the
// browser's own prompts, naming a loopback address, never show; nothing is
// used before the user has said yes here. The answers are kept with the
// settings (notifications can be switched there later).

import { Bell, MapPin } from "lucide-react";
import { memo, useEffect, useState, type ReactNode } from "react";
import { LOCATION_CONSENT_KEY } from "../../services/discovery/geoLocator";
import { readItem, writeItem } from "../../services/discovery/storage";
import { NotificationService } from "../../services/notifications";
import { inProgramWindow } from "../../services/notifications/ownWindow";

export const NOTIFICATION_ASK_TEXT = "Show a desktop notification for new messages and contact requests while corvalin is in the background?";
export const LOCATION_ASK_TEXT =
  "Use this device's location to place you on the network globe? A rough position is sent to the discovery server. It is used from the next start.";

type Ask = "notifications" | "location";

/** What the program's window has not asked yet; nothing elsewhere, where the browser asks. */
async function pendingAsks(): Promise<Ask[]> {
  if (!(await inProgramWindow())) return [];
  const asks: Ask[] = [];
  if (NotificationService.needsOwnAsk()) asks.push("notifications");
  if (readItem(LOCATION_CONSENT_KEY) === null) asks.push("location");
  return asks;
}

export const NotificationAsk = memo(function NotificationAsk() {
  const [asks, setAsks] = useState<Ask[]>([]);
  useEffect(() => {
    let live = true;
    void pendingAsks().then((found) => {
      if (live) setAsks(found);
    });
    return () => {
      live = false;
    };
  }, []);
  const ask = asks[0];
  if (!ask) return null;
  const answer = (allow: boolean) => {
    if (ask === "notifications") NotificationService.answerOwnAsk(allow);
    else writeItem(LOCATION_CONSENT_KEY, allow ? "true" : "false");
    setAsks((list) => list.slice(1));
  };
  const [icon, text]: [ReactNode, string] =
    ask === "notifications"
      ? [<Bell key="icon" aria-hidden className="mt-0.5 size-3.5 shrink-0" />, NOTIFICATION_ASK_TEXT]
      : [<MapPin key="icon" aria-hidden className="mt-0.5 size-3.5 shrink-0" />, LOCATION_ASK_TEXT];
  return (
    <div
      data-testid="permission-ask"
      data-ask={ask}
      role="dialog"
      aria-label={ask === "notifications" ? "Notifications" : "Location"}
      className="fixed bottom-14 left-3 z-50 flex max-w-xs flex-col gap-2 rounded-md border border-border bg-card p-3 font-mono text-xs text-foreground shadow-lg"
    >
      <p className="flex gap-2">
        {icon}
        {text}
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
