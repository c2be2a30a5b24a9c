// When a session holds what the main window's first screen shows.

import type { NetworkContextValue } from "./networkContext";

/** What this needs of a session. */
export interface FirstScreenSource {
  getContext(): Pick<NetworkContextValue, "identity">;
  subscribe(listener: () => void): () => void;
  readonly isEnded: boolean;
}

/**
 * Settles once the session's identity is set (the stores of the first screen
 * are in by then), once the session has ended, or after `longestMs`,
 * whichever comes first.
 */
export function whenFirstScreen(session: FirstScreenSource, longestMs: number): Promise<void> {
  return new Promise((resolve) => {
    let unsubscribe = () => {};
    let settled = false;
    const timer = setTimeout(done, longestMs);
    function done(): void {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      unsubscribe();
      resolve();
    }
    const check = () => {
      if (session.getContext().identity !== null || session.isEnded) done();
    };
    unsubscribe = session.subscribe(check);
    check();
  });
}
