// The floating notice of a found update: across the bottom of a narrow
// window, in the top-right corner of a wide one.

import { useSyncExternalStore } from "react";
import { dismissUpdate, getUpdateNotice, installUpdate, subscribeUpdateNotice } from "../../services/updates";

export function UpdateBanner() {
  const notice = useSyncExternalStore(subscribeUpdateNotice, getUpdateNotice);
  if (notice.version === null || notice.dismissed) return null;
  return (
    <div
      data-testid="update-banner"
      role="status"
      className="fixed inset-x-2 bottom-2 z-50 flex items-center gap-3 rounded-md border border-border bg-card px-3 py-2 font-mono text-sm text-foreground shadow-lg sm:inset-x-auto sm:bottom-auto sm:right-3 sm:top-3"
    >
      {notice.installing ? (
        <span>Installing...</span>
      ) : (
        <>
          <span className="flex-1">{"v" + notice.version + " available"}</span>
          <button
            type="button"
            onClick={() => void installUpdate()}
            className="rounded bg-primary px-2 py-1 text-xs text-primary-foreground hover:opacity-90"
          >
            Update
          </button>
          <button
            type="button"
            aria-label="Dismiss update notification"
            onClick={dismissUpdate}
            className="px-1 text-muted-foreground hover:text-foreground"
          >
            ×
          </button>
        </>
      )}
    </div>
  );
}
