// One message row: quote, header with actions, body or edit form, delivery
// mark, quick reactions and reaction chips. It holds no state; the embedding
// view owns which message is edited and which picker is open.

import { Pencil, RefreshCw, Reply, Smile, Trash2 } from "lucide-react";
import { memo, type FormEvent, type ReactNode } from "react";
import { cn } from "../../base/cn";
import { MAX_BODY_LENGTH } from "../../services/protocol/limits";
import type { DeliveryStatus, HeldMessage } from "../../stores/messages";
import { DeliveryMark } from "./DeliveryMark";
import { formatTime } from "./format";
import { Identicon } from "./Identicon";
import { MessageText } from "./MessageText";

export const QUICK_REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🎉"] as const;

const QUOTE_CHARS = 80;

/** Emoji to the peers that reacted with it, in the reaction store's order. */
export type ReactionEntries = readonly (readonly [emoji: string, peerIds: readonly string[]])[];

export interface MessageBubbleProps {
  msg: HeldMessage;
  isOwn: boolean;
  senderDisplayName: string;
  localPeerId: string;
  status: DeliveryStatus | undefined;
  quoted?: HeldMessage;
  quotedLabel?: string;
  highlight?: string;
  editingId: string | null;
  editInput: string;
  emojiPickerFor: string | null;
  msgReactions?: ReactionEntries;
  onStartEdit: (message: HeldMessage) => void;
  onCancelEdit: () => void;
  onChangeEdit: (text: string) => void;
  onSaveEdit: (messageId: string, newBody: string) => void;
  onReply: (message: HeldMessage) => void;
  onDelete: (messageId: string) => void;
  onRetry?: (messageId: string) => void;
  onToggleEmoji: (messageId: string) => void;
  onReact: (messageId: string, emoji: string) => void;
}

function ActionButton({ label, onClick, danger, children }: { label: string; onClick: () => void; danger?: boolean; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className={cn(
        "rounded p-1 text-text-subtle hover:bg-surface-2 hover:text-foreground focus-visible:opacity-100",
        danger && "hover:text-status-danger",
      )}
    >
      {children}
    </button>
  );
}

function quoteText(body: string): string {
  return body.length > QUOTE_CHARS ? `${body.slice(0, QUOTE_CHARS)}...` : body;
}

export const MessageBubble = memo(function MessageBubble(props: MessageBubbleProps) {
  const { msg, isOwn, status, editingId, emojiPickerFor, msgReactions, localPeerId } = props;
  const editing = editingId === msg.id;

  const submitEdit = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = props.editInput.trim();
    if (trimmed !== "") props.onSaveEdit(msg.id, trimmed);
    props.onCancelEdit();
  };

  const editedTitle = msg.edited ? (msg.editedAt ? `Edited ${new Date(msg.editedAt).toLocaleString()}` : "Edited") : "";

  return (
    <div id={`msg-${msg.id}`} data-message-id={msg.id} className={cn("group px-3 py-row", status === "queued" && "opacity-50")}>
      {props.quoted && props.quotedLabel !== undefined && (
        <div data-testid="reply-quote" className="mb-0.5 ml-7 truncate border-l-2 border-border-subtle pl-2 text-xs text-text-subtle">
          {props.quotedLabel}: {quoteText(props.quoted.body)}
        </div>
      )}
      <div className="flex items-center gap-2">
        <Identicon publicKey={msg.senderPeerId} size={20} className="shrink-0" />
        <span className={cn("truncate text-sm font-semibold", isOwn ? "text-primary" : "text-accent-foreground")}>
          {props.senderDisplayName}
        </span>
        <span className="shrink-0 text-xs text-text-subtle">{formatTime(msg.timestamp)}</span>
        <div
          className={cn(
            "ml-auto flex shrink-0 items-center gap-0.5",
            "md:[@media(hover:hover)]:opacity-0 md:[@media(hover:hover)]:group-hover:opacity-100 md:focus-within:opacity-100",
          )}
        >
          <ActionButton label="React to message" onClick={() => props.onToggleEmoji(msg.id)}>
            <Smile className="size-3.5" />
          </ActionButton>
          <ActionButton label="Reply to message" onClick={() => props.onReply(msg)}>
            <Reply className="size-3.5" />
          </ActionButton>
          {isOwn && msg.messageType !== "file-offer" && (
            <ActionButton label="Edit message" onClick={() => props.onStartEdit(msg)}>
              <Pencil className="size-3.5" />
            </ActionButton>
          )}
          {isOwn && (
            <ActionButton label="Delete message" danger onClick={() => props.onDelete(msg.id)}>
              <Trash2 className="size-3.5" />
            </ActionButton>
          )}
        </div>
      </div>
      <div className="ml-7 text-sm">
        {editing ? (
          <form onSubmit={submitEdit} className="flex items-center gap-2">
            <input
              autoFocus
              aria-label="Edit message"
              // As in the composer: a longer text would be refused when saved, and lost.
              maxLength={MAX_BODY_LENGTH}
              value={props.editInput}
              onChange={(event) => props.onChangeEdit(event.target.value)}
              className="min-w-0 flex-1 rounded border border-input bg-surface-0 px-2 py-1 text-sm"
            />
            <button type="submit" className="rounded px-2 py-1 text-xs text-primary hover:bg-surface-2">
              save
            </button>
            <button type="button" onClick={props.onCancelEdit} className="rounded px-2 py-1 text-xs text-text-subtle hover:bg-surface-2">
              cancel
            </button>
          </form>
        ) : (
          <div data-testid="message-body">
            <MessageText text={msg.body} highlight={props.highlight} />
            {msg.edited && (
              <span title={editedTitle} className="ml-1 text-xs text-text-subtle">
                (edited)
              </span>
            )}
          </div>
        )}
      </div>
      {status && (
        <div className="ml-7 flex items-center gap-1">
          <DeliveryMark status={status} />
          {status === "failed" && props.onRetry && (
            <button
              type="button"
              aria-label="Retry sending message"
              title="Retry sending message"
              onClick={() => props.onRetry?.(msg.id)}
              className="rounded p-0.5 text-status-danger hover:bg-surface-2"
            >
              <RefreshCw className="size-3" />
            </button>
          )}
        </div>
      )}
      {emojiPickerFor === msg.id && (
        <div className="ml-7 mt-1 flex gap-1">
          {QUICK_REACTIONS.map((emoji) => (
            <button
              key={emoji}
              type="button"
              aria-label={`React with ${emoji}`}
              onClick={() => props.onReact(msg.id, emoji)}
              className="rounded px-1 text-base hover:bg-surface-2"
            >
              {emoji}
            </button>
          ))}
        </div>
      )}
      {msgReactions && msgReactions.length > 0 && (
        <div className="ml-7 mt-1 flex flex-wrap gap-1">
          {msgReactions.map(([emoji, peerIds]) => {
            const mine = localPeerId !== "" && peerIds.includes(localPeerId);
            return (
              <button
                key={emoji}
                type="button"
                aria-label={`${emoji} reaction (${peerIds.length})`}
                aria-pressed={mine}
                onClick={() => props.onReact(msg.id, emoji)}
                className={cn(
                  "flex items-center gap-1 rounded-full border px-1.5 text-xs",
                  mine ? "border-primary/60 bg-primary/15" : "border-border-subtle hover:bg-surface-2",
                )}
              >
                <span>{emoji}</span>
                <span>{peerIds.length}</span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
});
