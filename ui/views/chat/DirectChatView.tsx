// The screen of a one-to-one conversation. It owns no network or storage
// logic: every action goes to the network context or the message store, and
// the list, its scrolling and its windowing come from the conversation hooks.
// One instance serves whichever peer is selected; a change of peer runs only
// the per-peer reset below.

import { Bot, Check, Menu, Search, Trash2, UserPlus, X } from "lucide-react";
import { Fragment, memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { cn } from "../../base/cn";
import { log } from "../../base/log";
import { openFileDialog } from "../../base/shell";
import { listDirectory } from "../../base/commands";
import { shareFolder } from "../../services/files/shareFolder";
import { isBotPeer } from "../../services/discovery/presenceTracker";
import { useNetwork } from "../../services/network/NetworkProvider";
import { contactsStore } from "../../stores/contacts";
import {
  clearUnread,
  deleteConversation,
  getDeliveryStatus,
  hasOlderMessages,
  isSent,
  loadOlderMessages,
  MessageStore,
  setReading,
  type HeldMessage,
} from "../../stores/messages";
import { baseName } from "../common/files";
import { formatFileSize, sameLocalDay } from "../common/format";
import { HeaderButton } from "../common/HeaderButton";
import { Identicon } from "../common/Identicon";
import { MessageBubble, type MessageBubbleProps, type ReactionEntries } from "../common/MessageBubble";
import { useContactsVersion, useMessagesSelection, useRemotePresenceVersion } from "../common/useStores";
import { Composer, type ComposerHandle } from "./Composer";
import { lowerBound } from "../../stores/messages/orderedIds";
import { useDirectConversation, useListWindow, useReactionEntries, useRowActions, useStickToBottom, useWantedRows } from "./conversationHooks";
import { DaySeparator, ReplyBar, ScrollToBottomButton } from "./ConversationParts";
import { dirOffersWith, parseFileOfferBody, readDirOffers, readFileOffers, readTransfers, type TransferView } from "./fileRecords";
import { DirOfferCard, FileOfferCard } from "./FileCards";
import { GlobalSearchPanel } from "./GlobalSearchPanel";
import { useOlderPages } from "./olderPages";
import { TransferProgress } from "./TransferProgress";
import { awaitedRowOf, TYPING_HOLD_MS } from "./typingHold";
import { CallButtons, ConversationCall, useHasCall } from "../calls/ConversationCall";
import { PeerInfoDialog } from "../peerInfo/PeerInfoDialog";
import { shownPresence } from "../sidebar/reachability";
import { usePeerTyping } from "../../stores/typing";

const JUMP_OUTLINE_MS = 2000;

const ENCRYPTED_TOOLTIP = [
  "End-to-end encrypted",
  "X25519 key exchange · ChaCha20-Poly1305 AEAD",
  "Only you and this peer can read these messages.",
].join("\n");

// A file card's parsed body, per shown message (parsed once, when its row is first built).
const offerBodies = new WeakMap<HeldMessage, ReturnType<typeof parseFileOfferBody>>();
function offerBodyOf(message: HeldMessage): ReturnType<typeof parseFileOfferBody> {
  const known = offerBodies.get(message);
  if (known !== undefined) return known;
  const body = parseFileOfferBody(message.body);
  offerBodies.set(message, body);
  return body;
}

export interface StagedFile {
  path: string;
  name: string;
}

export interface DirectChatViewProps {
  peerId: string;
  peerName: string;
  onToggleSidebar?: () => void;
  sidebarOpen: boolean;
  onClose?: () => void;
}

export const DirectChatView = memo(function DirectChatView({ peerId, peerName, onToggleSidebar, sidebarOpen, onClose }: DirectChatViewProps) {
  const net = useNetwork();
  const ownId = net.identity?.public_key ?? null;
  const ownName = net.identity?.display_name || "you";
  const { sendReadReceipts, sendTypingIndicator, sendChatMessage, sendEditMessage, sendDeleteMessage, retryMessage, sendReaction } = net;

  useContactsVersion();
  useRemotePresenceVersion();
  const reactionsOf = useReactionEntries();

  const [staged, setStaged] = useState<StagedFile[]>([]);
  const [searchOpen, setSearchOpen] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [peerInfoOpen, setPeerInfoOpen] = useState(false);
  const [flashId, setFlashId] = useState<string | null>(null);
  const composer = useRef<ComposerHandle>(null);

  const conversation = useDirectConversation(peerId, ownId, net.getPeerX25519Key, net.peerKeyVersion);
  const { messages } = conversation;

  const markRead = useCallback(() => {
    clearUnread(peerId);
    sendReadReceipts(peerId);
  }, [peerId, sendReadReceipts]);

  // At its end the conversation is read as it grows (each new row clears the
  // count): arrivals are not counted meanwhile, so the sidebar shows no badge
  // that the row's arrival would take away again.
  const onStuck = useCallback((stuck: boolean) => setReading(stuck ? peerId : null), [peerId]);
  const { containerRef, showScrollDown, scrollToBottom } = useStickToBottom(messages, peerId, ownId, markRead, onStuck);
  const range = useListWindow(containerRef, messages.length);
  useWantedRows(conversation, range);
  useOlderPages(
    containerRef,
    peerId,
    () => ownId !== null && hasOlderMessages(ownId, peerId),
    () => (ownId === null ? Promise.resolve(0) : loadOlderMessages(ownId, peerId)),
  );

  useEffect(() => {
    markRead();
    setConfirmClear(false);
    setPeerInfoOpen(false);
    // Only a change of peer resets (markRead changes with the peer).
  }, [peerId]);

  // ---- operations handed to the rows (stable between redraws) ----------------

  const actions = useRowActions(
    {
      edit: (messageId, newBody) => sendEditMessage(peerId, messageId, newBody),
      remove: (messageId) => sendDeleteMessage(peerId, messageId),
      react: (messageId, emoji) => sendReaction(peerId, messageId, emoji),
      send: (body, replyTo) => sendChatMessage(peerId, body, replyTo),
    },
    () => composer.current?.focus(),
  );
  const { replyTo, setReplyTo, editingId, editInput, setEditInput, pickerFor } = actions;
  const { onStartEdit, onCancelEdit, onSaveEdit, onReply, onDelete, onToggleEmoji, onReact, onSend } = actions;
  const onRetry = useCallback((messageId: string) => retryMessage(peerId, messageId), [peerId, retryMessage]);

  const attach = useCallback(async () => {
    try {
      const chosen = await openFileDialog({ multiple: true });
      if (chosen === null) return;
      const paths = Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length === 0) return;
      setStaged((list) => [...list, ...paths.map((path) => ({ path, name: baseName(path) }))]);
    } catch (err) {
      log.app.error("failed to stage files", err);
    }
  }, []);

  const { sendDirOffer } = net;
  const onShareFolder = useCallback(() => {
    shareFolder({ pickFolder: () => openFileDialog({ directory: true }), listDirectory, sendDirOffer }, peerId).catch((err) =>
      log.app.error("failed to share folder", err),
    );
  }, [peerId, sendDirOffer]);

  // Why files the user chose were not offered (too large, a link, the peer offline).
  const [offerRefusals, setOfferRefusals] = useState<string[]>([]);
  const sendStaged = async () => {
    const files = staged;
    setStaged([]);
    setOfferRefusals([]);
    for (const file of files) {
      try {
        const refusal = await net.sendFileOffer(peerId, file.path);
        if (typeof refusal === "string") setOfferRefusals((list) => [...list, refusal]);
      } catch (err) {
        log.app.error("failed to send file offer", err);
      }
    }
  };
  const { acceptFileOffer, requestFileFromDir } = net;
  const onAcceptFile = useCallback((fileId: string) => acceptFileOffer(peerId, fileId), [acceptFileOffer, peerId]);
  const onRequestFile = useCallback((dirId: string, name: string) => requestFileFromDir(peerId, dirId, name), [requestFileFromDir, peerId]);

  const jumpTo = useCallback(
    (messageId: string) => {
      const row = containerRef.current?.querySelector(`[id="msg-${CSS.escape(messageId)}"]`);
      if (!row) return;
      row.scrollIntoView({ behavior: "smooth", block: "center" });
      setFlashId(messageId);
    },
    [containerRef],
  );

  useEffect(() => {
    if (!flashId) return;
    const timer = setTimeout(() => setFlashId(null), JUMP_OUTLINE_MS);
    return () => clearTimeout(timer);
  }, [flashId]);

  // ---- what the list shows --------------------------------------------------

  const connected = net.connectedPeerIds.has(peerId);
  const hasKey = net.getPeerX25519Key(peerId) !== null;
  const version = net.peerVersions.get(peerId);
  const contact = contactsStore.getContactState(peerId);
  const transfers = useMemo(() => readTransfers(net.fileTransfers), [net.fileTransfers]);
  const pendingOffers = useMemo(() => new Set(readFileOffers(net.fileOffers).map((offer) => offer.fileId)), [net.fileOffers]);
  const dirOffers = useMemo(() => dirOffersWith(readDirOffers(net.dirOffers), peerId), [net.dirOffers, peerId]);
  const loggedBadOffers = useRef(new Set<string>());
  // Only with a transfer of this peer under way is the list walked for its offers.
  const orphanTransfers = useMemo(() => {
    const ours = [...transfers.values()].filter((transfer) => transfer.peerId === peerId);
    if (ours.length === 0) return [];
    const offerBodiesText = messages.filter((m) => m.messageType === "file-offer").map((m) => m.body);
    return ours.filter((transfer) => !offerBodiesText.some((body) => body.includes(transfer.fileId)));
  }, [messages, transfers, peerId]);
  // The quoted message by binary search over the id-ordered list: a row costs
  // the same in a conversation of any length.
  const findShown = (id: string): HeldMessage | undefined => {
    const at = lowerBound(messages, id);
    return messages[at]?.id === id ? messages[at] : undefined;
  };

  const rowActions = useMemo<BubbleActions>(
    () => ({ onStartEdit, onCancelEdit, onChangeEdit: setEditInput, onSaveEdit, onReply, onDelete, onRetry, onToggleEmoji, onReact }),
    [onStartEdit, onCancelEdit, setEditInput, onSaveEdit, onReply, onDelete, onRetry, onToggleEmoji, onReact],
  );

  const rows: ReactNode[] = [];
  for (let i = range.startIndex; i < range.endIndex; i++) {
    const message = messages[i];
    if (!message) break;
    let row: ReactNode;
    if (message.messageType === "file-offer") {
      const offer = offerBodyOf(message);
      if (!offer) {
        if (!loggedBadOffers.current.has(message.id)) {
          loggedBadOffers.current.add(message.id);
          log.app.warn("failed to parse file-offer body", message.id);
        }
        continue;
      }
      const mine = message.senderPeerId === ownId;
      row = (
        <FileOfferCard
          messageId={message.id}
          timestamp={message.timestamp}
          senderLabel={mine ? "you" : message.senderName}
          mine={mine}
          fileId={offer.fileId}
          fileName={offer.fileName}
          fileSize={offer.fileSize}
          transfer={transfers.get(offer.fileId)}
          acceptable={pendingOffers.has(offer.fileId)}
          peerOnline={connected}
          onAccept={onAcceptFile}
        />
      );
    } else {
      const quoted = message.replyTo ? findShown(message.replyTo) : undefined;
      row = (
        <DirectBubble
          message={message}
          ownId={ownId}
          ownName={ownName}
          ownLabel={net.identity?.display_name ?? ""}
          quoted={quoted}
          editingId={editingId}
          editInput={editingId === message.id ? editInput : ""}
          pickerFor={pickerFor}
          reactions={reactionsOf(message.id)}
          actions={rowActions}
        />
      );
    }
    const previous = i > 0 ? messages[i - 1] : undefined;
    const newDay = !previous || !sameLocalDay(previous.timestamp, message.timestamp);
    rows.push(
      <Fragment key={message.id}>
        {newDay && <DaySeparator timestamp={message.timestamp} />}
        {/* Contained, a row is laid out, styled and painted on its own: a new row or a
            changed mark leaves the others' boxes and paint as they were. */}
        <div className={cn("rounded contain-content", flashId === message.id && "outline-2 outline-primary")} data-row>
          {row}
        </div>
      </Fragment>,
    );
  }

  const openPeerInfo = useCallback(() => setPeerInfoOpen(true), []);
  const toggleSearch = useCallback(() => setSearchOpen((open) => !open), []);
  const { sendContactRequest } = net;
  const addContact = useCallback(() => sendContactRequest(peerId), [sendContactRequest, peerId]);
  const askClear = useCallback(() => setConfirmClear(true), []);
  const cancelClear = useCallback(() => setConfirmClear(false), []);
  const confirmClearChat = useCallback(() => {
    if (ownId) void deleteConversation(ownId, peerId);
    setConfirmClear(false);
  }, [ownId, peerId]);
  const attachFiles = useCallback(() => void attach(), [attach]);

  const warning = net.keyWarnings.get(peerId);
  // The notice stays in the conversation once it goes on under the new id.
  const rotations = net.keyRotations.filter((notice) => notice.oldPeerId === peerId || notice.newPeerId === peerId);
  const inCall = useHasCall();

  return (
    <section data-testid="direct-chat" className="flex h-full min-w-0 flex-1 flex-col bg-surface-0">
      <DirectChatHeader
        peerId={peerId}
        peerName={peerName}
        connected={connected}
        hasKey={hasKey}
        version={version}
        canAddContact={connected && !inCall && !contact}
        requested={connected && !inCall && contact?.status === "pending" && contact.direction === "outgoing"}
        confirmClear={confirmClear}
        onToggleSidebar={onToggleSidebar && !sidebarOpen ? onToggleSidebar : undefined}
        onClose={onClose}
        onPeerInfo={openPeerInfo}
        onToggleSearch={toggleSearch}
        onAddContact={addContact}
        onAskClear={askClear}
        onConfirmClear={confirmClearChat}
        onCancelClear={cancelClear}
      />

      {searchOpen && <GlobalSearchPanel onSelect={jumpTo} onClose={() => setSearchOpen(false)} />}

      {warning && (
        <div role="status" className="flex items-center gap-2 border-b border-border-subtle bg-status-warning/10 px-3 py-1.5 text-xs text-status-warning">
          <span className="flex-1">{peerName}'s encryption key has changed</span>
          <button type="button" onClick={() => setPeerInfoOpen(true)} className="rounded px-1.5 hover:bg-surface-2">
            verify
          </button>
          <button type="button" onClick={() => void net.dismissKeyWarning(peerId)} className="rounded px-1.5 hover:bg-surface-2">
            acknowledge
          </button>
        </div>
      )}
      {rotations.map((notice, i) => (
        <div key={`${notice.newPeerId}-${i}`} role="status" className="flex items-center gap-2 border-b border-border-subtle bg-primary/10 px-3 py-1.5 text-xs text-primary">
          <span className="flex-1">
            {peerName} rotated their identity keys (new ID: {notice.newPeerId.slice(0, 8)}...)
          </span>
          <button type="button" onClick={() => net.dismissKeyRotation(notice.oldPeerId)} className="rounded px-1.5 hover:bg-surface-2">
            acknowledge
          </button>
        </div>
      ))}

      <ConversationCall peerId={peerId} peerName={peerName} />

      <div className="relative min-h-0 flex-1">
        {/* Opaque and on a layer of its own, the list scrolls in the compositor: a
            jump to a new row at the bottom repaints that row, not the whole list. */}
        <div ref={containerRef} data-testid="message-list" className="h-full overflow-y-auto bg-surface-0 py-[calc(var(--density-row)*2)] will-change-scroll">
          {messages.length === 0 && dirOffers.length === 0 && (
            <p className="p-6 text-center text-sm text-text-subtle">No messages yet. Say something.</p>
          )}
          {range.topPad > 0 && <div aria-hidden="true" style={{ height: range.topPad }} />}
          {rows}
          {range.bottomPad > 0 && <div aria-hidden="true" style={{ height: range.bottomPad }} />}
          {dirOffers.map((offer) => (
            <DirOfferCard
              key={`${offer.fromPeerId}:${offer.dirId}`}
              offer={offer}
              label={offer.fromPeerId === "" ? "you shared" : `${peerName} shares`}
              transfers={offer.requested ? transfers : undefined}
              onRequest={offer.fromPeerId === "" ? undefined : onRequestFile}
            />
          ))}
          {orphanTransfers.map((transfer: TransferView) => (
            <div key={transfer.fileId} className="px-3 py-row">
              <div className="rounded border border-border-subtle bg-surface-1 p-2 text-sm">
                <p className="text-xs text-text-subtle">{transfer.direction === "send" ? "sending" : "receiving"}</p>
                <p>
                  <span className="font-bold">{transfer.fileName}</span>{" "}
                  <span className="text-xs text-text-subtle">{formatFileSize(transfer.fileSize)}</span>
                </p>
                <TransferProgress transfer={transfer} />
              </div>
            </div>
          ))}
        </div>
        {showScrollDown && <ScrollToBottomButton onClick={scrollToBottom} />}
      </div>

      <TypingLine peerId={peerId} peerName={peerName} ownId={ownId} shownLastId={messages.at(-1)?.id} />

      {offerRefusals.length > 0 && (
        <div role="alert" data-testid="offer-refusals" className="flex items-start gap-2 border-t border-border-subtle px-3 py-1.5 text-xs text-status-danger">
          <div className="min-w-0 flex-1">
            {offerRefusals.map((text, i) => (
              <p key={i}>{text}</p>
            ))}
          </div>
          <button type="button" aria-label="Dismiss" onClick={() => setOfferRefusals([])} className="rounded-full hover:text-foreground">
            <X className="size-3" />
          </button>
        </div>
      )}

      {staged.length > 0 && (
        <div className="flex flex-wrap items-center gap-1 border-t border-border-subtle px-3 py-1.5">
          {staged.map((file, i) => (
            <span key={`${file.path}-${i}`} className="flex items-center gap-1 rounded-full border border-border-subtle px-2 text-xs">
              <span className="max-w-[200px] truncate">{file.name}</span>
              <button
                type="button"
                aria-label={`Remove ${file.name}`}
                onClick={() => setStaged((list) => list.filter((entry) => entry.path !== file.path))}
                className="rounded-full hover:text-status-danger"
              >
                <X className="size-3" />
              </button>
            </span>
          ))}
          <button type="button" onClick={() => void sendStaged()} className="ml-auto flex items-center gap-1 rounded px-2 py-0.5 text-xs text-primary hover:bg-surface-2">
            <Check className="size-3" />
            send {staged.length} file{staged.length > 1 ? "s" : ""}
          </button>
        </div>
      )}

      {replyTo && (
        <ReplyBar name={replyTo.senderPeerId === ownId ? "yourself" : replyTo.senderName} body={replyTo.body} onCancel={() => setReplyTo(null)} />
      )}

      <Composer ref={composer} peerId={peerId} peerName={peerName} onSend={onSend} onTyping={sendTypingIndicator} onAttach={attachFiles} onShareFolder={onShareFolder} />
      {peerInfoOpen && ownId && (
        <PeerInfoDialog
          peerId={peerId}
          peerName={peerName}
          isConnected={connected}
          presence={shownPresence(net.getPeerPresence(peerId), net.connected, connected)}
          localKey={ownId}
          onClose={() => setPeerInfoOpen(false)}
        />
      )}
    </section>
  );
});

type BubbleActions = Pick<
  MessageBubbleProps,
  "onStartEdit" | "onCancelEdit" | "onChangeEdit" | "onSaveEdit" | "onReply" | "onDelete" | "onRetry" | "onToggleEmoji" | "onReact"
>;

interface DirectBubbleProps {
  message: HeldMessage;
  ownId: string | null;
  ownName: string;
  /** The name a quote of the user's own message shows. */
  ownLabel: string;
  quoted: HeldMessage | undefined;
  editingId: string | null;
  editInput: string;
  pickerFor: string | null;
  reactions: ReactionEntries | undefined;
  actions: BubbleActions;
}

// A row reads its own delivery level and whether it is the user's, so a
// receipt redraws the row it names and not the conversation.
const DirectBubble = memo(function DirectBubble({ message, ownId, ownName, ownLabel, quoted, editingId, editInput, pickerFor, reactions, actions }: DirectBubbleProps) {
  const own = useMessagesSelection(
    () => ownId !== null && message.senderPeerId === ownId && (message.recipientPeerId !== message.senderPeerId || isSent(message.id)),
  );
  const status = useMessagesSelection(() => (ownId ? getDeliveryStatus(message, ownId) : undefined));
  return (
    <MessageBubble
      msg={message}
      isOwn={own}
      senderDisplayName={own ? ownName : message.senderName}
      localPeerId={ownId ?? ""}
      status={status}
      quoted={quoted}
      quotedLabel={quoted ? (quoted.senderPeerId === ownId ? ownLabel : quoted.senderName) : undefined}
      highlight=""
      editingId={editingId}
      editInput={editInput}
      emojiPickerFor={pickerFor}
      msgReactions={reactions}
      {...actions}
    />
  );
});

interface DirectChatHeaderProps {
  peerId: string;
  peerName: string;
  connected: boolean;
  hasKey: boolean;
  version: string | undefined;
  canAddContact: boolean;
  requested: boolean;
  confirmClear: boolean;
  onToggleSidebar?: () => void;
  onClose?: () => void;
  onPeerInfo: () => void;
  onToggleSearch: () => void;
  onAddContact: () => void;
  onAskClear: () => void;
  onConfirmClear: () => void;
  onCancelClear: () => void;
}

// Its own component, so a typing mark redraws this line and not the conversation.
function TypingLine({ peerId, peerName, ownId, shownLastId }: { peerId: string; peerName: string; ownId: string | null; shownLastId: string | undefined }) {
  const typing = usePeerTyping(peerId);
  const wasShown = useRef(false);
  const [holdEnded, setHoldEnded] = useState<string | null>(null);
  // The peer stops typing as it sends, and the stop comes in before its
  // message is opened and shown: the line stays until the row is there, so
  // the two change in one redraw and the list does not move twice.
  const waitingFor = !typing && wasShown.current && ownId !== null ? awaitedRowOf(MessageStore.getConversation(ownId, peerId), peerId, shownLastId) : null;
  const show = typing || (waitingFor !== null && waitingFor !== holdEnded);
  useLayoutEffect(() => {
    wasShown.current = show;
  });
  useEffect(() => {
    if (typing || waitingFor === null || waitingFor === holdEnded) return;
    const timer = setTimeout(() => setHoldEnded(waitingFor), TYPING_HOLD_MS);
    return () => clearTimeout(timer);
  }, [typing, waitingFor, holdEnded]);
  // The line keeps its place when empty: a line that came and went resized
  // the list at each mark, and the list then jumped back to its end and
  // laid out again, twice per message.
  return <p className="h-5 shrink-0 truncate px-3 py-0.5 text-xs italic text-text-subtle">{show && <>{peerName} is typing...</>}</p>;
}

// Apart from the list, so that a new message or a receipt, which redraws the
// list, leaves the header as it was.
const DirectChatHeader = memo(function DirectChatHeader({
  peerId,
  peerName,
  connected,
  hasKey,
  version,
  canAddContact,
  requested,
  confirmClear,
  onToggleSidebar,
  onClose,
  onPeerInfo,
  onToggleSearch,
  onAddContact,
  onAskClear,
  onConfirmClear,
  onCancelClear,
}: DirectChatHeaderProps) {
  const bot = isBotPeer(peerId);
  return (
    <header className="@container flex min-w-0 items-center gap-2 border-b border-border-subtle bg-surface-1 px-3 py-2">
      {onToggleSidebar && (
        <HeaderButton label="Open sidebar" onClick={onToggleSidebar}>
          <Menu className="size-4" />
        </HeaderButton>
      )}
      <button type="button" aria-label={`View peer info for ${peerName}`} onClick={onPeerInfo} className="relative shrink-0">
        <Identicon publicKey={peerId} size={24} />
        <span
          aria-hidden="true"
          data-connected={connected}
          className={cn("absolute -bottom-0.5 -right-0.5 size-2 rounded-full", connected ? "bg-status-success" : "bg-status-warning")}
        />
      </button>
      <span data-testid="peer-name" title={peerName} className="min-w-[8ch] shrink truncate font-bold">
        {peerName}
      </span>
      {bot && <Bot aria-label="Bot" className="size-4 shrink-0 text-text-subtle" />}
      {hasKey && (
        <span title={ENCRYPTED_TOOLTIP} className="hidden shrink-0 text-xs text-status-success @sm:inline">
          encrypted
        </span>
      )}
      {version !== undefined && <span className="hidden shrink-0 text-xs text-text-subtle @2xl:inline">v{version}</span>}
      {!connected && <span className="hidden shrink-0 text-xs text-text-subtle @sm:inline">offline</span>}
      <div className="ml-auto flex shrink-0 items-center gap-1">
        {canAddContact && (
          <button
            type="button"
            onClick={onAddContact}
            aria-label="Add contact"
            title="Add contact"
            className="flex items-center gap-1 rounded px-2 py-1 text-xs text-text-subtle hover:bg-surface-2"
          >
            <UserPlus className="size-3.5" /> <span className="hidden @3xl:inline">Add contact</span>
          </button>
        )}
        {requested && (
          <span className="shrink-0 text-xs text-status-warning">requested</span>
        )}
        <CallButtons peerId={peerId} connected={connected} />
        <HeaderButton label="Search messages" onClick={onToggleSearch}>
          <Search className="size-4" />
        </HeaderButton>
        {confirmClear ? (
          <span className="flex items-center gap-1 text-xs">
            delete?
            <button
              type="button"
              onClick={onConfirmClear}
              className="rounded px-1.5 py-0.5 text-status-danger hover:bg-surface-2"
            >
              yes
            </button>
            <button type="button" onClick={onCancelClear} className="rounded px-1.5 py-0.5 hover:bg-surface-2">
              no
            </button>
          </span>
        ) : (
          <HeaderButton label="Clear chat" onClick={onAskClear}>
            <Trash2 className="size-4" />
          </HeaderButton>
        )}
        {onClose && (
          <HeaderButton label="Close conversation" onClick={onClose}>
            <X className="size-4" />
          </HeaderButton>
        )}
      </div>
    </header>
  );
});
