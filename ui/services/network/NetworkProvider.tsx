import { createContext, memo, useContext, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { DEFAULT_NETWORK_CONTEXT } from "./networkContext";
import type { NetworkContextValue } from "./networkContext";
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
 * Starts the session before the main window is built: the route gate calls
 * it once it knows the identity is unlocked, so the start-up's reads are
 * answered while the window renders instead of after it. The provider that
 * mounts next takes the session over (and ends it when it goes). (Begun
 * earlier, on the unlock screen, its reads would hold up the gate's own
 * checks at the back end.)
 */
export function beginSession(): void {
  if (begun) return;
  begun = new NetworkSession({ areas: pageAreas });
  // A failure to read the identity reaches the crash hooks as an unhandled rejection.
  void begun.start();
}

const noSubscription = () => () => {};
const defaults = () => DEFAULT_NETWORK_CONTEXT;

/**
 * Runs one session for as long as it is mounted: started when first shown,
 * ended when it goes away. The call controller, once there is one, sits
 * directly inside and takes `session.callInputs`.
 */
export const NetworkProvider = memo(function NetworkProvider({ children }: { children: ReactNode }) {
  const [session, setSession] = useState<NetworkSession | null>(null);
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

  // Read by the views from after the first paint: the paint does not wait for a second render.
  useEffect(() => {
    setSession(started.current);
  }, []);

  const value = useSyncExternalStore(
    session?.subscribe ?? noSubscription,
    session?.getContext ?? defaults,
    session?.getContext ?? defaults,
  );

  return <NetworkContext.Provider value={value}>{children}</NetworkContext.Provider>;
});
