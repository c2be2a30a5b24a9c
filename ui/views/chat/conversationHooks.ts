// The hooks a conversation view stands on: the decrypted message list, the
// stick-to-bottom scrolling, and the windowing of long lists.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { decryptFromPeer } from "../../base/commands";
import { MessageStore, type HeldMessage } from "../../stores/messages";
import { computeWindow, LIST_WINDOW_THRESHOLD, sameWindow, wholeList, type WindowRange } from "../common/listWindow";
import { useMessagesVersion } from "../common/useStores";
import { ConversationDecryptor, whenIdle, type KeyLookup } from "./decryptedConversation";

const storeDecryption = {
  getConversation: MessageStore.getConversation,
  getCachedPlaintext: MessageStore.getCachedPlaintext,
  cachePlaintext: MessageStore.cachePlaintext,
  decryptFromPeer,
  decryptConversation: MessageStore.decryptConversation,
  whenIdle,
};

/** The conversation's messages in id order, bodies decrypted where possible. */
export function useDecryptedConversation(
  peerId: string,
  ownPeerId: string | null,
  getPeerX25519Key: KeyLookup,
  peerKeyVersion: number,
): readonly HeldMessage[] {
  const [decryptor] = useState(() => new ConversationDecryptor(storeDecryption));
  const version = useMessagesVersion();
  useLayoutEffect(() => {
    decryptor.run(peerId, ownPeerId, getPeerX25519Key, peerKeyVersion);
  }, [decryptor, peerId, ownPeerId, getPeerX25519Key, peerKeyVersion, version]);
  useEffect(() => () => decryptor.stop(), [decryptor]);
  return useSyncExternalStore(decryptor.subscribe, decryptor.getMessages, decryptor.getMessages);
}

/** Below this many pixels from its end a list counts as at its bottom. */
export const BOTTOM_SLACK_PX = 80;

function atBottom(element: HTMLElement): boolean {
  return element.scrollHeight - element.scrollTop - element.clientHeight < BOTTOM_SLACK_PX;
}

export interface StickToBottom {
  containerRef: RefObject<HTMLDivElement | null>;
  showScrollDown: boolean;
  scrollToBottom: () => void;
}

/**
 * Keeps the list at its newest end while the user is there: content added
 * or removed at any depth scrolls it down again (and runs `onBottom`), a
 * scroll away from the end releases it, and the user's own new message
 * brings it back.
 */
export function useStickToBottom(
  messages: readonly HeldMessage[],
  peerId: string,
  ownPeerId: string | null,
  onBottom?: () => void,
): StickToBottom {
  const containerRef = useRef<HTMLDivElement | null>(null);
  const stick = useRef(true);
  const bottom = useRef(true);
  const seenLength = useRef(messages.length);
  const [showScrollDown, setShowScrollDown] = useState(false);
  const onBottomRef = useRef(onBottom);
  onBottomRef.current = onBottom;

  useLayoutEffect(() => {
    stick.current = true;
    bottom.current = true;
    setShowScrollDown(false);
    const element = containerRef.current;
    if (!element) return;
    element.scrollTop = element.scrollHeight;

    const onScroll = () => {
      const at = atBottom(element);
      bottom.current = at;
      stick.current = at;
      setShowScrollDown(!at);
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    const observer = new MutationObserver(() => {
      if (!stick.current && !bottom.current) return;
      element.scrollTop = element.scrollHeight;
      onBottomRef.current?.();
    });
    observer.observe(element, { childList: true, subtree: true, characterData: true });
    return () => {
      element.removeEventListener("scroll", onScroll);
      observer.disconnect();
    };
  }, [peerId]);

  useLayoutEffect(() => {
    const grew = messages.length > seenLength.current;
    seenLength.current = messages.length;
    const last = messages[messages.length - 1];
    if (grew && ownPeerId !== null && last?.senderPeerId === ownPeerId) {
      stick.current = true;
      bottom.current = true;
      setShowScrollDown(false);
    }
  }, [messages, ownPeerId]);

  const scrollToBottom = useCallback(() => {
    stick.current = true;
    bottom.current = true;
    setShowScrollDown(false);
    const element = containerRef.current;
    element?.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
    onBottomRef.current?.();
  }, []);

  return { containerRef, showScrollDown, scrollToBottom };
}

/** Only the rows near the visible part once the list holds more than `threshold` rows. */
export function useListWindow(
  containerRef: RefObject<HTMLElement | null>,
  count: number,
  threshold = LIST_WINDOW_THRESHOLD,
): WindowRange {
  const [range, setRange] = useState<WindowRange>(() => wholeList(count));

  useLayoutEffect(() => {
    const element = containerRef.current;
    const measure = () => {
      const next = computeWindow(count, element, threshold);
      setRange((prev) => (sameWindow(prev, next) ? prev : next));
    };
    measure();
    if (!element || count <= threshold) return;
    let frame: number | null = null;
    const onScroll = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        frame = null;
        measure();
      });
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      element.removeEventListener("scroll", onScroll);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [containerRef, count, threshold]);

  // Until the effect has measured a new count, the last window is cut to the
  // list's end; building the whole of a long list here would cost a full render.
  if (count <= threshold) return range.endIndex === count && range.topPad === 0 ? range : wholeList(count);
  if (range.endIndex <= count) return range;
  return { ...range, startIndex: Math.min(range.startIndex, count), endIndex: count, bottomPad: 0 };
}
