import { useCallback, useSyncExternalStore } from "react";
import { TypingStore } from "./typingStore";

/**
 * Whether the peer is typing. The reading is a boolean, so a mark of one
 * peer redraws only the views showing that peer.
 */
export function usePeerTyping(peerId: string): boolean {
  const read = useCallback(() => TypingStore.isTyping(peerId), [peerId]);
  return useSyncExternalStore(TypingStore.subscribeTyping, read, read);
}
