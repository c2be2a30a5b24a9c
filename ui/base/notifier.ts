// The change signal every module store carries: a version that rises on each
// change, and subscribers called synchronously, in subscription order.

export type Listener = () => void;

export interface Notifier {
  notify(): void;
  /** Returns the function that removes this callback again. */
  subscribe(listener: Listener): () => void;
  getVersion(): number;
}

export function createNotifier(): Notifier {
  let version = 0;
  // A Set keeps insertion order and holds a callback subscribed twice once.
  const listeners = new Set<Listener>();
  return {
    notify() {
      version += 1;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    getVersion: () => version,
  };
}
