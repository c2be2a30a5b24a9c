import { useSyncExternalStore } from "react";

interface Versioned {
  subscribe(listener: () => void): () => void;
  getVersion(): number;
}

/** Re-renders the caller whenever the store's notifier signals a change. */
export function useStoreVersion(store: Versioned): number {
  return useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
}
