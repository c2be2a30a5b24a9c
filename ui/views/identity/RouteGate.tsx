import { memo, useEffect, useState } from "react";
import { Outlet, useNavigate } from "react-router";
import { hasIdentity, isUnlocked, needsMigration } from "../../base/commands";
import { ErrorBoundary } from "../../base/ErrorBoundary";
import { beginSession, NetworkProvider, whenBegunFirstScreen } from "../../services/network/NetworkProvider";

// Set by the unlock screen as its unlock succeeds, taken by the next gate:
// its checks would only ask again what that answer said (an identity, no
// migration due, unlocked), three round trips in turn before the main
// window. Memory only, so a reload checks again.
let unlockedHere = false;

/** The longest the main window waits for the first screen's stores after an unlock. */
export const FIRST_SCREEN_WAIT_MS = 500;

/**
 * The identity was unlocked on this page just now: the session begins at
 * once, and the gate lets the next main window through without its checks.
 */
export function enterUnlocked(): void {
  unlockedHere = true;
  beginSession();
}

function takeUnlocked(): boolean {
  const was = unlockedHere;
  unlockedHere = false;
  return was;
}

/**
 * Lets only an unlocked identity through to the main window; sends everyone
 * else to set-up or unlock, replacing the history entry so "back" does not
 * return to a screen that would only send them away again.
 */
export const RouteGate = memo(function RouteGate() {
  const navigate = useNavigate();
  const [passed] = useState(takeUnlocked);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let live = true;
    if (passed) {
      // The main window comes up once with what its first screen shows: built
      // at once, it drew an empty sidebar, held the start-up's answers back
      // behind that render and drew again for them.
      void whenBegunFirstScreen(FIRST_SCREEN_WAIT_MS).then(() => live && setReady(true));
      return () => {
        live = false;
      };
    }
    const away = (to: string, state?: object) => {
      if (live) navigate(to, { replace: true, state });
    };
    const check = async () => {
      if (!(await hasIdentity())) return away("/setup");
      if (await needsMigration()) return away("/unlock", { migrate: true });
      if (!(await isUnlocked())) return away("/unlock");
      if (!live) return;
      // The session's reads go out before the main window is built.
      beginSession();
      setReady(true);
    };
    // A failing check leaves the gate empty; the rejection reaches the crash hooks.
    void check();
    return () => {
      live = false;
    };
  }, [navigate, passed]);

  if (!ready) return null;
  return (
    <NetworkProvider>
      <ErrorBoundary>
        <Outlet />
      </ErrorBoundary>
    </NetworkProvider>
  );
});
