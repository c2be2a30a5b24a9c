// The hooks a conversation view stands on: the decrypted message list, the
// reactions of its rows, the stick-to-bottom scrolling, and the windowing of
// long lists. The direct and the group view both use them.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import { MessageStore, ReactionStore, type HeldMessage } from "../../stores/messages";
import { computeWindow, END_SLACK_PX, LIST_WINDOW_THRESHOLD, sameWindow, wholeList, type WindowRange } from "../common/listWindow";
import type { ReactionEntries } from "../common/MessageBubble";
import { subscribeMessagesLater, useReactionsVersion } from "../common/useStores";
import { ConversationDecryptor, ListDecryptor, whenIdle, type ConversationSource, type KeyLookup } from "./decryptedConversation";

const storeCache = {
  getCachedPlaintext: MessageStore.getCachedPlaintext,
  cachePlaintext: MessageStore.cachePlaintext,
  whenIdle,
  holdBackground: MessageStore.holdOlderPages,
};

/** The page store's decryption as a direct view uses it; the store's own decryption is shared with the receive path. */
export const storeDecryption = {
  ...storeCache,
  getConversation: MessageStore.getConversation,
  decryptFromPeer: MessageStore.decryptFromPeer,
  decryptConversation: MessageStore.decryptConversation,
  sealedPeerOf: MessageStore.sealedPeerOf,
};

/**
 * A change of a direct conversation's rows this long after the one before
 * (a message sent or received alone, not one of a burst) shows at once.
 */
export const QUIET_CHANGE_MS = 150;

/** The conversation's messages in id order, bodies decrypted where possible. */
export function useDecryptedConversation(
  peerId: string,
  ownPeerId: string | null,
  getPeerX25519Key: KeyLookup,
  peerKeyVersion: number,
): readonly HeldMessage[] {
  return useDirectConversation(peerId, ownPeerId, getPeerX25519Key, peerKeyVersion).messages;
}

export interface DecryptedList {
  messages: readonly HeldMessage[];
  /** False until the first run for this conversation has finished. */
  settled: boolean;
  /** Names the rows the view builds (start, end exclusive), so they are opened before the others. */
  want: (start: number, end: number) => void;
}

/** As `useDecryptedConversation`, with the settled flag and the rows the view asks for first. */
export function useDirectConversation(
  peerId: string,
  ownPeerId: string | null,
  getPeerX25519Key: KeyLookup,
  peerKeyVersion: number,
): DecryptedList {
  const [decryptor] = useState(() => new ConversationDecryptor(storeDecryption, QUIET_CHANGE_MS));
  // The run follows the store itself rather than a redraw of the view: a
  // change that leaves the shown list as it was (a delivery level, an unread
  // count, another conversation) redraws nothing here.
  useLayoutEffect(() => {
    const run = () => decryptor.run(peerId, ownPeerId, getPeerX25519Key, peerKeyVersion);
    run();
    return subscribeMessagesLater(run);
  }, [decryptor, peerId, ownPeerId, getPeerX25519Key, peerKeyVersion]);
  useEffect(() => () => decryptor.stop(), [decryptor]);
  const messages = useSyncExternalStore(decryptor.subscribe, decryptor.getMessages, decryptor.getMessages);
  const settled = useSyncExternalStore(decryptor.subscribe, decryptor.isSettled, decryptor.isSettled);
  const want = useCallback((start: number, end: number) => decryptor.want(start, end), [decryptor]);
  return { messages, settled, want };
}

/** Asks the list's decryptor for the rows in the window first, whenever the window or the list changes. */
export function useWantedRows(list: Pick<DecryptedList, "messages" | "want">, range: WindowRange): void {
  const { messages, want } = list;
  useLayoutEffect(() => {
    want(range.startIndex, range.endIndex);
  }, [want, messages, range.startIndex, range.endIndex]);
}

/**
 * Any conversation's list through a source of the caller's. The source is
 * read at each run; a run starts on every message-store change and whenever
 * `name`, the source or `keyVersion` changes (a key that arrives later
 * raises it). As in a direct conversation, the run follows the store itself
 * rather than a redraw of the view: a change that leaves the shown list as
 * it was (a member's receipt, an unread count) redraws nothing here. Every
 * change waits for the idle moment: shown at once when it came alone, as a
 * direct conversation shows it, the first screen of a long group came a
 * frame or more later.
 */
export function useDecryptedSource(name: string, source: ConversationSource | null, keyVersion: number): DecryptedList {
  const [decryptor] = useState(() => new ListDecryptor(storeCache));
  useLayoutEffect(() => {
    let live = true;
    let queued = false;
    const run = () => decryptor.show(name, source, keyVersion);
    run();
    // The store changes in runs (a page of older rows, the members' receipts):
    // one run of the list for all the changes of a task, as one redraw of
    // the view took them.
    const stop = subscribeMessagesLater(() => {
      if (queued) return;
      queued = true;
      queueMicrotask(() => {
        queued = false;
        if (live) run();
      });
    });
    return () => {
      live = false;
      stop();
    };
  }, [decryptor, name, source, keyVersion]);
  useEffect(() => () => decryptor.stop(), [decryptor]);
  const messages = useSyncExternalStore(decryptor.subscribe, decryptor.getMessages, decryptor.getMessages);
  const settled = useSyncExternalStore(decryptor.subscribe, decryptor.isSettled, decryptor.isSettled);
  const want = useCallback((start: number, end: number) => decryptor.want(start, end), [decryptor]);
  return { messages, settled, want };
}

// Reaction lists are rebuilt only when the store changes, and a message whose
// reactions did not change keeps its list object, so its row is not redrawn.
export function useReactionEntries(): (messageId: string) => ReactionEntries | undefined {
  const version = useReactionsVersion();
  const cache = useRef(new Map<string, { key: string; entries: ReactionEntries }>());
  return useMemo(() => {
    void version;
    const seen = cache.current;
    return (messageId: string) => {
      const entries = ReactionStore.getReactionEntries(messageId);
      if (!entries) {
        seen.delete(messageId);
        return undefined;
      }
      const key = JSON.stringify(entries);
      const held = seen.get(messageId);
      if (held && held.key === key) return held.entries;
      seen.set(messageId, { key, entries });
      return entries;
    };
  }, [version]);
}

/** Below this many pixels from its end a list counts as at its bottom (the window's own rule). */
export const BOTTOM_SLACK_PX = END_SLACK_PX;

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
 * brings it back. `onStuck` hears each change of whether it is held at the
 * end (false once the conversation goes).
 */
export function useStickToBottom(
  messages: readonly HeldMessage[],
  peerId: string,
  ownPeerId: string | null,
  onBottom?: () => void,
  onStuck?: (stuck: boolean) => void,
): StickToBottom {
  const containerRef = useRef<HTMLDivElement | null>(null);
  const stick = useRef(true);
  const bottom = useRef(true);
  const seenLength = useRef(messages.length);
  const [showScrollDown, setShowScrollDown] = useState(false);
  // What the view shows now. A state update that changes nothing still
  // redraws the view when it comes from an effect of the redraw before (the
  // list grew, a scroll at the end): such updates are not made.
  const shownScrollDown = useRef(false);
  const onBottomRef = useRef(onBottom);
  onBottomRef.current = onBottom;
  const onStuckRef = useRef(onStuck);
  onStuckRef.current = onStuck;
  // On its way down after "Scroll to bottom": the smooth scroll aims at the
  // height the list had when clicked, and a windowed list grows under it as
  // its rows replace the estimated padding, so the scroll can end short of
  // the newest row. Until it ends (or the user takes over) the list stays
  // held, so each change jumps it to the real end.
  const heading = useRef(false);
  // Told only when it changes: a scroll reports at every frame it moves.
  const reported = useRef<boolean | null>(null);
  const setStuck = useCallback((stuck: boolean) => {
    stick.current = stuck;
    bottom.current = stuck;
    if (shownScrollDown.current !== !stuck) {
      shownScrollDown.current = !stuck;
      setShowScrollDown(!stuck);
    }
    if (reported.current === stuck) return;
    reported.current = stuck;
    onStuckRef.current?.(stuck);
  }, []);

  useLayoutEffect(() => {
    setStuck(true);
    const element = containerRef.current;
    if (!element) return () => setStuck(false);
    element.scrollTop = element.scrollHeight;

    const onScroll = () => {
      const there = atBottom(element);
      if (heading.current) {
        if (!there) return;
        heading.current = false;
      }
      setStuck(there);
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    const onScrollEnd = () => {
      if (!heading.current) return;
      heading.current = false;
      element.scrollTop = element.scrollHeight;
      setStuck(true);
    };
    element.addEventListener("scrollend", onScrollEnd);
    // The user's own scrolling ends the way down where they leave it.
    const takenOver = () => {
      heading.current = false;
    };
    const inputs = ["wheel", "touchstart", "pointerdown", "keydown"] as const;
    for (const type of inputs) element.addEventListener(type, takenOver, { passive: true });
    // The jump measures the list, which lays it out ahead of the frame; done
    // here, before the frame, its scroll is reported in that same frame. A
    // burst changes the list many times between two frames: the first change
    // jumps at once and the others once, at the next frame's start.
    let jumpedThisFrame = false;
    let jumpWaiting = false;
    let frame: number | null = null;
    const observer = new MutationObserver(() => {
      if (!stick.current && !bottom.current) return;
      if (!jumpedThisFrame) {
        element.scrollTop = element.scrollHeight;
        jumpedThisFrame = true;
        frame = requestAnimationFrame(() => {
          frame = null;
          jumpedThisFrame = false;
          if (jumpWaiting && (stick.current || bottom.current)) element.scrollTop = element.scrollHeight;
          jumpWaiting = false;
        });
      } else {
        jumpWaiting = true;
      }
      onBottomRef.current?.();
    });
    observer.observe(element, { childList: true, subtree: true, characterData: true });
    // The list gets shorter when something appears above or below it (the
    // call panel, a reply bar, a taller composer): one that was at the bottom
    // stays there instead of hiding the newest message.
    const resized = typeof ResizeObserver === "function"
      ? new ResizeObserver(() => {
          if (stick.current || bottom.current) element.scrollTop = element.scrollHeight;
        })
      : null;
    resized?.observe(element);
    return () => {
      element.removeEventListener("scroll", onScroll);
      element.removeEventListener("scrollend", onScrollEnd);
      for (const type of inputs) element.removeEventListener(type, takenOver);
      heading.current = false;
      observer.disconnect();
      resized?.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
      // The conversation goes (another peer, the view closed): nothing is read at its end now.
      setStuck(false);
    };
  }, [peerId, setStuck]);

  useLayoutEffect(() => {
    const grew = messages.length > seenLength.current;
    seenLength.current = messages.length;
    const last = messages[messages.length - 1];
    if (grew && ownPeerId !== null && last?.senderPeerId === ownPeerId) setStuck(true);
  }, [messages, ownPeerId, setStuck]);

  const scrollToBottom = useCallback(() => {
    setStuck(true);
    const element = containerRef.current;
    if (element && !atBottom(element)) heading.current = true;
    element?.scrollTo({ top: element.scrollHeight, behavior: "smooth" });
    onBottomRef.current?.();
  }, [setStuck]);

  return { containerRef, showScrollDown, scrollToBottom };
}

/** Only the rows near the visible part once the list holds more than `threshold` rows. */
export function useListWindow(
  containerRef: RefObject<HTMLElement | null>,
  count: number,
  threshold = LIST_WINDOW_THRESHOLD,
): WindowRange {
  const [range, setRange] = useState<WindowRange>(() => wholeList(count));
  // The window the last render built. A measure that finds it sets nothing:
  // an update from this effect redraws the list once more even when it
  // changes nothing, and a short list, built whole, grows with every message.
  const built = useRef(range);

  useLayoutEffect(() => {
    const element = containerRef.current;
    const measure = () => {
      const next = computeWindow(count, element, threshold);
      if (sameWindow(built.current, next)) return;
      built.current = next;
      setRange(next);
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

  built.current = builtWindow(range, count, threshold);
  return built.current;
}

// Until the effect has measured a new count, the last window is cut to the
// list's end; building the whole of a long list here would cost a full render.
function builtWindow(range: WindowRange, count: number, threshold: number): WindowRange {
  if (count <= threshold) return range.endIndex === count && range.topPad === 0 ? range : wholeList(count);
  if (range.endIndex <= count) return range;
  return { ...range, startIndex: Math.min(range.startIndex, count), endIndex: count, bottomPad: 0 };
}

/** What a conversation's rows and composer do, for the conversation shown. */
export interface RowOperations {
  edit(messageId: string, newBody: string): void;
  remove(messageId: string): void;
  react(messageId: string, emoji: string): void;
  /** May settle once the message has left (the composer clears then). */
  send(body: string, replyTo: string | null): Promise<void> | void;
}

/**
 * The rows' shared state (the reply target, the in-place edit, the open
 * reaction picker) and the operations handed to the rows. The operations keep
 * their identity between redraws, so typing does not redraw the rows; they
 * always act on the latest `ops`.
 */
export function useRowActions(ops: RowOperations, focusComposer: () => void) {
  const [replyTo, setReplyTo] = useState<HeldMessage | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [editInput, setEditInput] = useState("");
  const [pickerFor, setPickerFor] = useState<string | null>(null);
  const opsRef = useRef(ops);
  opsRef.current = ops;
  const focusRef = useRef(focusComposer);
  focusRef.current = focusComposer;
  const replyRef = useRef(replyTo);
  replyRef.current = replyTo;

  const onStartEdit = useCallback((message: HeldMessage) => {
    setEditingId(message.id);
    setEditInput(message.body);
  }, []);
  const onCancelEdit = useCallback(() => {
    setEditingId(null);
    setEditInput("");
  }, []);
  const onSaveEdit = useCallback((messageId: string, newBody: string) => {
    opsRef.current.edit(messageId, newBody);
    setEditingId(null);
    setEditInput("");
  }, []);
  const onReply = useCallback((message: HeldMessage) => {
    setReplyTo(message);
    focusRef.current();
  }, []);
  const onDelete = useCallback((messageId: string) => opsRef.current.remove(messageId), []);
  const onToggleEmoji = useCallback((messageId: string) => setPickerFor((open) => (open === messageId ? null : messageId)), []);
  const onReact = useCallback((messageId: string, emoji: string) => {
    opsRef.current.react(messageId, emoji);
    setPickerFor(null);
  }, []);
  const onSend = useCallback((body: string) => {
    const handed = opsRef.current.send(body, replyRef.current?.id ?? null);
    setReplyTo(null);
    return handed;
  }, []);
  /** Forgets the reply target, the edit and the picker (another conversation is shown). */
  const reset = useCallback(() => {
    setReplyTo(null);
    setEditingId(null);
    setEditInput("");
    setPickerFor(null);
  }, []);

  return {
    replyTo, setReplyTo, editingId, editInput, setEditInput, pickerFor,
    onStartEdit, onCancelEdit, onSaveEdit, onReply, onDelete, onToggleEmoji, onReact, onSend, reset,
  };
}
