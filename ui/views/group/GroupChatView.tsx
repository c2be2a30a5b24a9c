// The screen of a group conversation. It sends nothing itself: every action
// goes to the network context, every message, reaction and status comes from
// the message store, and the list, its decryption, scrolling and windowing
// are the direct view's own pieces, given the group's list and keys.

import { Lock, LogOut, PanelLeftOpen, Trash2, Users } from "lucide-react";
import { Fragment, memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { cn } from "../../base/cn";
import { log } from "../../base/log";
import { useNetwork } from "../../services/network/NetworkProvider";
import { contactsStore } from "../../stores/contacts";
import { groupsStore } from "../../stores/groups";
import {
  clearUnread,
  displayNameOrUnknown,
  getDeliveryStatus,
  getGroupConversation,
  getUnreadCounts,
  hasOlderGroupMessages,
  loadOlderGroupMessages,
  type HeldMessage,
} from "../../stores/messages";
import { sameLocalDay } from "../common/format";
import { HeaderButton } from "../common/HeaderButton";
import { Identicon } from "../common/Identicon";
import { MessageBubble, type MessageBubbleProps, type ReactionEntries } from "../common/MessageBubble";
import { useContactsVersion, useMessagesSelection } from "../common/useStores";
import { Composer, type ComposerHandle } from "../chat/Composer";
import { useDecryptedSource, useListWindow, useReactionEntries, useRowActions, useStickToBottom, useWantedRows } from "../chat/conversationHooks";
import { DaySeparator, ReplyBar, ScrollToBottomButton } from "../chat/ConversationParts";
import { useOlderPages } from "../chat/olderPages";
import {
  groupSource,
  isOwnMessage,
  memberCountLabel,
  memberLines,
  resolveMemberName,
  showEmptyText,
  WAITING_FOR_KEY,
  REMOVED_FROM_GROUP,
  isRemovedFrom,
  shownMessage,
  type GroupView,
} from "./groupView";

const ENCRYPTED_LINES = [
  "Shared group key · ChaCha20-Poly1305 AEAD",
  "Only group members can read these messages. Key is rotated when members are removed.",
];

export interface GroupChatViewProps {
  group: GroupView;
  onBack: () => void;
  onToggleSidebar?: () => void;
  sidebarOpen: boolean;
}

/**
 * Whether the group has a key, and a number that rises whenever its keys
 * change (setting a key notifies the store), so a key that arrives after
 * the messages starts a new decryption run.
 */
function useGroupKeys(groupId: string): { hasKey: boolean; keyVersion: number } {
  const storeVersion = useSyncExternalStore(groupsStore.subscribe, groupsStore.getVersion, groupsStore.getVersion);
  const joined = useMemo(() => {
    void storeVersion;
    return groupsStore.getGroupKeys(groupId).join(" ");
  }, [groupId, storeVersion]);
  const seen = useRef({ joined, version: 0 });
  if (seen.current.joined !== joined) seen.current = { joined, version: seen.current.version + 1 };
  return { hasKey: groupsStore.getGroupKey(groupId) !== undefined, keyVersion: seen.current.version };
}

function EncryptedBadge() {
  return (
    <span className="group/badge relative flex shrink-0 items-center gap-1 text-[0.65rem] font-bold uppercase tracking-wide text-status-success">
      <Lock className="size-3" aria-hidden="true" />
      <span>encrypted</span>
      <span
        role="tooltip"
        className="pointer-events-none absolute left-0 top-full z-20 mt-1 hidden w-64 rounded border border-border-subtle bg-surface-2 p-2 text-xs font-normal normal-case tracking-normal text-foreground shadow group-hover/badge:block"
      >
        <span className="block font-semibold">End-to-end encrypted</span>
        {ENCRYPTED_LINES.map((line) => (
          <span key={line} className="block text-text-subtle">
            {line}
          </span>
        ))}
      </span>
    </span>
  );
}

export const GroupChatView = memo(function GroupChatView({ group, onBack, onToggleSidebar, sidebarOpen }: GroupChatViewProps) {
  const net = useNetwork();
  const { sendGroupMessage, sendGroupReaction, sendGroupEditMessage, sendGroupDeleteMessage, sendGroupReadReceipts, removeGroupMember, leaveGroup } = net;
  const ownId = net.identity?.public_key ?? null;
  const groupId = group.id;

  useContactsVersion();
  const reactionsOf = useReactionEntries();
  const { hasKey, keyVersion } = useGroupKeys(groupId);

  const [membersOpen, setMembersOpen] = useState(false);
  const [confirmLeave, setConfirmLeave] = useState(false);
  const composer = useRef<ComposerHandle>(null);
  // The operations handed to the rows keep their identity between redraws.
  const actions = useRowActions(
    {
      edit: (messageId, newBody) => sendGroupEditMessage(groupId, messageId, newBody),
      remove: (messageId) => sendGroupDeleteMessage(groupId, messageId),
      react: (messageId, emoji) => sendGroupReaction(groupId, messageId, emoji),
      send: (body, replyTo) => sendGroupMessage(groupId, body, replyTo),
    },
    () => composer.current?.focus(),
  );
  const { replyTo, setReplyTo, editingId, editInput, setEditInput, pickerFor } = actions;
  const { onStartEdit, onCancelEdit, onSaveEdit, onReply, onDelete, onToggleEmoji, onReact, onSend } = actions;
  const bubbleActions = useMemo(
    () => ({ onStartEdit, onCancelEdit, onChangeEdit: setEditInput, onSaveEdit, onReply, onDelete, onToggleEmoji, onReact }),
    [onStartEdit, onCancelEdit, setEditInput, onSaveEdit, onReply, onDelete, onToggleEmoji, onReact],
  );

  const keyed = groupsStore.getGroupKeys(groupId).length > 0;
  const source = useMemo(() => groupSource(groupId, keyed, getGroupConversation, groupsStore.decryptGroupBody), [groupId, keyed]);
  const decrypted = useDecryptedSource(`group:${groupId}`, source, keyVersion);
  const { messages, settled } = decrypted;

  const peerNames = useMemo(() => new Map(net.peers.map((peer) => [peer.peerId, peer.displayName])), [net.peers]);
  const nameOf = useCallback(
    (peerId: string) =>
      resolveMemberName(peerId, {
        ownPeerId: ownId,
        ownDisplayName: net.identity?.display_name,
        peerNames,
        contactName: (id) => contactsStore.getContact(id)?.displayName,
        displayNameOrUnknown,
      }),
    [ownId, net.identity?.display_name, peerNames],
  );

  const markRead = useCallback(() => {
    clearUnread(groupId);
    sendGroupReadReceipts(groupId);
  }, [groupId, sendGroupReadReceipts]);
  // At the bottom of the open list, what arrived counts as read, as in a
  // direct conversation; the receipts (every id of every sender) go out only
  // when something unread came in, not at every change of the list.
  const markReadAtBottom = useCallback(() => {
    if ((getUnreadCounts().get(groupId) ?? 0) > 0) markRead();
  }, [groupId, markRead]);

  const { containerRef, showScrollDown, scrollToBottom } = useStickToBottom(messages, groupId, ownId, markReadAtBottom);
  const range = useListWindow(containerRef, messages.length);
  // Rows scrolled into view are opened before the background batches reach them.
  useWantedRows(decrypted, range);
  useOlderPages(
    containerRef,
    groupId,
    () => hasOlderGroupMessages(groupId),
    () => loadOlderGroupMessages(groupId),
  );

  // Another group shown in the same pane starts afresh, but for the
  // composer's text (as in a direct conversation): a reply target or an
  // open edit belongs to the group it was started in.
  useEffect(() => {
    markRead();
    actions.reset();
    setMembersOpen(false);
    setConfirmLeave(false);
  }, [groupId]);

  useEffect(() => {
    window.addEventListener("focus", markRead);
    return () => window.removeEventListener("focus", markRead);
  }, [markRead]);

  const leave = async () => {
    try {
      await leaveGroup(groupId);
    } catch (err) {
      log.app.warn("failed to leave group", err);
      return;
    }
    onBack();
  };

  // ---- what the list shows --------------------------------------------------

  const byId = useMemo(() => new Map(messages.map((message) => [message.id, message])), [messages]);
  // The stored records: a shown row that is still one of them was not opened.
  const heldById = useMemo(() => new Map(getGroupConversation(groupId).map((message) => [message.id, message])), [groupId, messages]);
  const removed = isRemovedFrom(group, ownId);
  const rows: ReactNode[] = [];
  for (let i = range.startIndex; i < range.endIndex; i++) {
    const row = messages[i];
    if (!row) break;
    const message = shownMessage(row, heldById);
    const own = isOwnMessage(message, ownId);
    const quoted = message.replyTo ? byId.get(message.replyTo) : undefined;
    const previous = i > 0 ? messages[i - 1] : undefined;
    const newDay = !previous || !sameLocalDay(previous.timestamp, message.timestamp);
    rows.push(
      <Fragment key={message.id}>
        {newDay && <DaySeparator timestamp={message.timestamp} />}
        {/* Contained, as a direct conversation's rows: a new row or a changed mark leaves the others as they were. */}
        <div className="contain-content" data-row>
          <GroupBubble
            message={message}
            own={own}
            ownId={ownId}
            senderName={nameOf(message.senderPeerId)}
            quoted={quoted}
            quotedLabel={quoted ? nameOf(quoted.senderPeerId) : undefined}
            editingId={editingId}
            editInput={editingId === message.id ? editInput : ""}
            pickerFor={pickerFor}
            reactions={reactionsOf(message.id)}
            actions={bubbleActions}
          />
        </div>
      </Fragment>,
    );
  }

  const lines = membersOpen ? memberLines(group, ownId, nameOf) : [];
  const toggleMembers = useCallback(() => setMembersOpen((open) => !open), []);

  return (
    <section data-testid="group-chat" className="flex h-full min-w-0 flex-1 flex-col bg-surface-0">
      <GroupChatHeader
        name={group.name}
        memberCount={group.members.length}
        membersOpen={membersOpen}
        hasKey={hasKey}
        onToggleSidebar={onToggleSidebar && !sidebarOpen ? onToggleSidebar : undefined}
        onToggleMembers={toggleMembers}
      />

      {membersOpen && (
        <div data-testid="member-list" className="border-b border-border-subtle bg-surface-1 px-3 py-1.5 text-xs">
          {lines.map((line) => (
            <div key={line.peerId} data-testid="member-row" className="flex min-w-0 items-center gap-2 py-0.5">
              <Identicon publicKey={line.peerId} size={16} className="shrink-0" />
              <span className="min-w-0 flex-1 truncate">{line.name}</span>
              {line.removable && (
                <button
                  type="button"
                  aria-label={`Remove ${line.name}`}
                  title={`Remove ${line.name}`}
                  onClick={() => removeGroupMember(groupId, line.peerId)}
                  className="shrink-0 rounded p-0.5 text-status-danger hover:bg-surface-2"
                >
                  <Trash2 className="size-3.5" />
                </button>
              )}
            </div>
          ))}
          <div className="my-1 h-px bg-border-subtle" />
          {confirmLeave ? (
            <div className="flex items-center gap-2">
              <span className="text-status-danger">Leave this group?</span>
              <button type="button" onClick={() => void leave()} className="rounded px-1.5 py-0.5 text-status-danger hover:bg-surface-2">
                yes
              </button>
              <button type="button" onClick={() => setConfirmLeave(false)} className="rounded px-1.5 py-0.5 hover:bg-surface-2">
                no
              </button>
            </div>
          ) : (
            <button
              type="button"
              aria-label="Leave group"
              onClick={() => setConfirmLeave(true)}
              className="flex items-center gap-1 rounded px-1.5 py-0.5 text-status-danger hover:bg-surface-2"
            >
              <LogOut className="size-3.5" aria-hidden="true" /> Leave group
            </button>
          )}
        </div>
      )}

      <div className="relative min-h-0 flex-1">
        {/* Opaque and on a layer of its own, the list scrolls in the compositor: a
            jump to a new row at the bottom repaints that row, not the whole list. */}
        <div ref={containerRef} data-testid="message-list" className="h-full overflow-y-auto bg-surface-0 py-[calc(var(--density-row)*2)] will-change-scroll">
          {showEmptyText(messages.length, settled) && (
            <p className="p-6 text-center text-sm text-text-subtle">No messages yet. Say something to the group.</p>
          )}
          {range.topPad > 0 && <div aria-hidden="true" style={{ height: range.topPad }} />}
          {rows}
          {range.bottomPad > 0 && <div aria-hidden="true" style={{ height: range.bottomPad }} />}
        </div>
        {showScrollDown && <ScrollToBottomButton onClick={scrollToBottom} />}
      </div>

      {replyTo && (
        <ReplyBar name={isOwnMessage(replyTo, ownId) ? "yourself" : nameOf(replyTo.senderPeerId)} body={replyTo.body} onCancel={() => setReplyTo(null)} />
      )}

      {removed ? (
        <p data-testid="removed-from-group" className="border-t border-border-subtle bg-surface-1 px-3 py-input text-center text-xs text-text-subtle">
          {REMOVED_FROM_GROUP}
        </p>
      ) : hasKey ? (
        <Composer ref={composer} peerId={groupId} peerName={group.name} onSend={onSend} />
      ) : (
        <p data-testid="waiting-for-key" className={cn("border-t border-border-subtle bg-surface-1 px-3 py-input text-center text-xs text-text-subtle")}>
          {WAITING_FOR_KEY}
        </p>
      )}
    </section>
  );
});

type BubbleActions = Pick<
  MessageBubbleProps,
  "onStartEdit" | "onCancelEdit" | "onChangeEdit" | "onSaveEdit" | "onReply" | "onDelete" | "onToggleEmoji" | "onReact"
>;

interface GroupBubbleProps {
  message: HeldMessage;
  own: boolean;
  ownId: string | null;
  senderName: string;
  quoted: HeldMessage | undefined;
  quotedLabel: string | undefined;
  editingId: string | null;
  editInput: string;
  pickerFor: string | null;
  reactions: ReactionEntries | undefined;
  actions: BubbleActions;
}

// A row reads its own delivery level: the members' receipts of a post (one
// from each) redraw the row they name, not the conversation.
const GroupBubble = memo(function GroupBubble({ message, own, ownId, senderName, quoted, quotedLabel, editingId, editInput, pickerFor, reactions, actions }: GroupBubbleProps) {
  const status = useMessagesSelection(() => (ownId ? getDeliveryStatus(message, ownId) : undefined));
  return (
    <MessageBubble
      msg={message}
      isOwn={own}
      senderDisplayName={senderName}
      localPeerId={ownId ?? ""}
      status={status}
      quoted={quoted}
      quotedLabel={quotedLabel}
      highlight=""
      editingId={editingId}
      editInput={editInput}
      emojiPickerFor={pickerFor}
      msgReactions={reactions}
      {...actions}
    />
  );
});

interface GroupChatHeaderProps {
  name: string;
  memberCount: number;
  membersOpen: boolean;
  hasKey: boolean;
  onToggleSidebar?: () => void;
  onToggleMembers: () => void;
}

// Apart from the list, so that a new message, which redraws the list, leaves the header as it was.
const GroupChatHeader = memo(function GroupChatHeader({ name, memberCount, membersOpen, hasKey, onToggleSidebar, onToggleMembers }: GroupChatHeaderProps) {
  return (
    <header className="flex items-center gap-2 border-b border-border-subtle bg-surface-1 px-3 py-2">
      {onToggleSidebar && (
        <HeaderButton label="Open sidebar" onClick={onToggleSidebar}>
          <PanelLeftOpen className="size-4" />
        </HeaderButton>
      )}
      <Users className="size-4 shrink-0 text-text-subtle" aria-hidden="true" />
      <span data-testid="group-name" title={name} className="min-w-[8ch] shrink truncate font-bold">
        {name}
      </span>
      <button
        type="button"
        aria-label="Toggle member list"
        aria-expanded={membersOpen}
        onClick={onToggleMembers}
        className="shrink-0 rounded px-1.5 py-0.5 text-xs text-text-subtle hover:bg-surface-2 hover:text-foreground"
      >
        {memberCountLabel(memberCount)}
      </button>
      {hasKey && <EncryptedBadge />}
    </header>
  );
});
