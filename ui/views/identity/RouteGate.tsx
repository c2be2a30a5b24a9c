import { memo, useEffect, useState } from "react";
import { Outlet, useNavigate } from "react-router";
import { hasIdentity, isUnlocked, needsMigration } from "../../base/commands";
import { ErrorBoundary } from "../../base/ErrorBoundary";
import { beginSession, NetworkProvider } from "../../services/network/NetworkProvider";

/**
 * Lets only an unlocked identity through to the main window; sends everyone
 * else to set-up or unlock, replacing the history entry so "back" does not
 * return to a screen that would only send them away again.
 */
export const RouteGate = memo(function RouteGate() {
  const navigate = useNavigate();
  const [ready, setReady] = useState(false);

  useEffect(() => {
    let live = true;
    const check = async () => {
      if (!(await hasIdentity())) {
        if (live) navigate("/setup", { replace: true });
        return;
      }
      if (await needsMigration()) {
        if (live) navigate("/unlock", { replace: true, state: { migrate: true } });
        return;
      }
      if (!(await isUnlocked())) {
        if (live) navigate("/unlock", { replace: true });
        return;
      }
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
  }, [navigate]);

  if (!ready) return null;
  return (
    <NetworkProvider>
      <ErrorBoundary>
        <Outlet />
      </ErrorBoundary>
    </NetworkProvider>
  );
});
