// The settings view's "Updates" section: check and install by hand. Its state
// lives while the section is shown and starts at "idle" each time.

import { useState, useSyncExternalStore } from "react";
import { shellUpdater } from "../../services/updates";
import { createUpdatesSectionModel } from "../../services/updates/updatesSection";
import { NOT_INSTALLED_TEXT } from "../../services/updates/updaterService";

const buttonClass = "rounded border border-input px-3 py-1 text-xs hover:bg-surface-2";

export function UpdatesSection() {
  const [model] = useState(() => createUpdatesSectionModel(shellUpdater));
  const { state, version, error } = useSyncExternalStore(model.subscribe, model.get);
  return (
    <div data-testid="updates-section" data-state={state} className="flex flex-col items-start gap-2 text-xs">
      {state === "idle" && (
        <button type="button" className={buttonClass} onClick={() => void model.check()}>
          Check for updates
        </button>
      )}
      {state === "checking" && <span>Checking...</span>}
      {state === "up-to-date" && (
        <>
          <span className="text-status-success">You're on the latest version</span>
          <button type="button" className={buttonClass} onClick={() => void model.check()}>
            Check again
          </button>
        </>
      )}
      {state === "available" && (
        <>
          <span>
            Update available: <strong>{version}</strong>
          </span>
          <button
            type="button"
            className="rounded bg-primary px-3 py-1 text-xs text-primary-foreground hover:opacity-90"
            onClick={() => void model.downloadAndInstall()}
          >
            Download and install
          </button>
        </>
      )}
      {state === "downloading" && <span>Downloading update...</span>}
      {state === "not-installed" && (
        <span data-testid="updates-not-installed" className="text-text-subtle">
          {NOT_INSTALLED_TEXT}
        </span>
      )}
      {state === "error" && (
        <>
          <span className="text-status-danger">{error}</span>
          <button type="button" className={buttonClass} onClick={() => void model.check()}>
            Retry
          </button>
        </>
      )}
    </div>
  );
}
