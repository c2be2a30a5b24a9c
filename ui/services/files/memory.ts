// Ended transfers as the page's local storage keeps them, so the cards of a
// conversation still say how each file ended after a restart. The data
// folder keeps the interface's origin, so each identity has its own.

import type { FileTransfer, TransferMemory } from "./types";

const KEY = "corvalin.fileTransfers";

function isTransfer(value: unknown): value is FileTransfer {
  const t = value as Record<string, unknown> | null;
  return (
    typeof t === "object" &&
    t !== null &&
    typeof t.fileId === "string" &&
    typeof t.fileName === "string" &&
    typeof t.fileSize === "number" &&
    typeof t.peerId === "string" &&
    (t.direction === "send" || t.direction === "receive") &&
    typeof t.progress === "number" &&
    (t.status === "complete" || t.status === "error")
  );
}

export function storageMemory(storage: Pick<Storage, "getItem" | "setItem"> | undefined): TransferMemory {
  return {
    load() {
      try {
        const value: unknown = JSON.parse(storage?.getItem(KEY) ?? "[]");
        return Array.isArray(value) ? value.filter(isTransfer) : [];
      } catch {
        return [];
      }
    },
    save(transfers) {
      try {
        storage?.setItem(KEY, JSON.stringify(transfers));
      } catch {
        // A full storage only costs the cards their last word after a restart.
      }
    },
  };
}
