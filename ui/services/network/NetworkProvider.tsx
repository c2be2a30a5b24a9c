import { createContext, memo, useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { DEFAULT_NETWORK_CONTEXT } from "./networkContext";
import type { NetworkContextValue } from "./networkContext";
import { whenFirstScreen } from "./firstScreen";
import { NetworkSession } from "./session";
import { pageAreas } from "./wiring";

export const NetworkContext = createContext<NetworkContextValue>(DEFAULT_NETWORK_CONTEXT);

/** The session's state and operations; the defaults outside a provider. */
export function useNetwork(): NetworkContextValue {
  return useContext(NetworkContext);
}

// A session begun before its provider mounts: taken over by the next one.
let begun: NetworkSession | null = null;

/**
 * Starts the session before the main window is built, once the identity is
 * known to be unlocked: as the unlock screen's unlock succeeds, else when the
 * route gate's checks say so. The start-up's reads are then answered while
 * the window renders instead of after it. The provider that mounts next
 * takes the session over (and ends it when it goes). (Begun on the unlock
 * screen while the gate still checks, its reads would hold the checks up at
 * the back end and in the page: the unlock screen's start lets the gate pass
 * without them.)
 */
export function beginSession(): void {
  if (begun) return;
  begun = new NetworkSession({ areas: pageAreas });
  // A failure to read the identity reaches the crash hooks as an unhandled rejection.
  void begun.start();
}

/** Settles once the begun session holds what the first screen shows, or after `longestMs`; at once when none is begun. */
export function whenBegunFirstScreen(longestMs: number): Promise<void> {
  return begun === null ? Promise.resolve() : whenFirstScreen(begun, longestMs);
}

const noSubscription = () => () => {};
const defaults = () => DEFAULT_NETWORK_CONTEXT;

/**
 * Runs one session for as long as it is mounted: started when first shown,
 * ended when it goes away. The call controller, once there is one, sits
 * directly inside and takes `session.callInputs`.
 */
export const NetworkProvider = memo(function NetworkProvider({ children }: { children: ReactNode }) {
  // A begun session whose first screen is in already is shown from the first
  // render: the window then comes up with the user's conversations instead
  // of redrawing for them a frame later.
  const [session, setSession] = useState<NetworkSession | null>(() => (begun !== null && begun.getContext().identity !== null ? begun : null));
  const started = useRef<NetworkSession | null>(null);

  // Begun by the route gate, or else started as soon as the main window is in
  // the document, so the start-up's reads are on their way while the
  // browser lays out and paints it.
  useLayoutEffect(() => {
    const next = begun ?? new NetworkSession({ areas: pageAreas });
    begun = null;
    started.current = next;
    // A failure to read the identity reaches the crash hooks as an unhandled rejection
    // (a begun session is started already, and this does nothing).
    void next.start();
    return () => {
      started.current = null;
      next.end();
    };
  }, []);

  // Otherwise read by the views from after the first paint: the paint does not wait for a second render.
  useEffect(() => {
    setSession(started.current);
    started.current?.windowShown();
  }, []);

  const value = useSyncExternalStore(
    session?.subscribe ?? noSubscription,
    session?.getContext ?? defaults,
    session?.getContext ?? defaults,
  );

  return <NetworkContext.Provider value={value}>{children}</NetworkContext.Provider>;
});
