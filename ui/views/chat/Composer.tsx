// The composer row: attach, the growing text field and send. Its text lives
// here, so typing redraws only this row and not the conversation; the
// instance stays when the selected peer changes, and so does the text. A
// group's composer has neither attach nor typing reports: `peerId` and
// `peerName` then name the group.

import { FolderUp, Paperclip, SendHorizontal } from "lucide-react";
import { forwardRef, memo, useCallback, useEffect, useImperativeHandle, useRef, useState, type KeyboardEvent } from "react";
import { flushSync } from "react-dom";
import { cn } from "../../base/cn";
import { inViewTask } from "../common/useStores";
import { createSendHold, type SendHold } from "./sendHold";

export const MAX_COMPOSER_LENGTH = 5000;
export const COUNTER_FROM = 4500;
export const TYPING_IDLE_MS = 2000;
/** Longest the sent text stays in the field while its message is being encrypted and handed to the channel. */
export const CLEAR_WAIT_MS = 100;
/** A message entered within this long of the field's last emptying is not held: messages are coming faster than a person types. */
export const RAPID_SEND_MS = 50;
const MAX_FIELD_HEIGHT_PX = 150;

const noTyping = () => {};

export interface ComposerHandle {
  focus(): void;
}

export interface ComposerProps {
  peerId: string;
  peerName: string;
  /** A returned promise holds the text in the field until it settles (at most `CLEAR_WAIT_MS`). */
  onSend: (body: string) => Promise<void> | void;
  onTyping?: (peerId: string, typing: boolean) => void;
  onAttach?: () => void;
  onShareFolder?: () => void;
}

export const Composer = memo(
  forwardRef<ComposerHandle, ComposerProps>(function Composer({ peerId, peerName, onSend, onTyping = noTyping, onAttach, onShareFolder }, ref) {
    const [text, setText] = useState("");
    const field = useRef<HTMLTextAreaElement>(null);
    const typingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
    const peerRef = useRef(peerId);
    // A sent text stays in the field until its message has left, and goes
    // then only if the field still holds it.
    const sendHold = useRef<SendHold | null>(null);
    sendHold.current ??= createSendHold(
      CLEAR_WAIT_MS,
      (body, held) => {
        const emptyIfSame = () => {
          if (field.current?.value.trim() === body) emptyField();
        };
        // A held text goes in the views' redraw that shows its message (the
        // store's change of the hand-over is taken there), so the new row and
        // the emptied field are one redraw, and the hand-over's task, which
        // sends the message, does not wait for it. One entered right after
        // the last is emptied within its Enter.
        if (held) inViewTask(emptyIfSame);
        else flushSync(emptyIfSame);
      },
      RAPID_SEND_MS,
    );
    peerRef.current = peerId;

    useImperativeHandle(ref, () => ({ focus: () => field.current?.focus() }), []);

    const stopTypingTimer = useCallback(() => {
      if (typingTimer.current) clearTimeout(typingTimer.current);
      typingTimer.current = null;
    }, []);

    useEffect(() => stopTypingTimer, [stopTypingTimer]);

    // The length the field was last fitted to: a text that grew and still
    // fits its lines needs no new height, and leaving the height alone spares
    // the frame a second layout (it is measured after a reset to "auto").
    const fittedLength = useRef(0);
    const fit = () => {
      const element = field.current;
      if (!element) return;
      const length = element.value.length;
      const grewWithin = length >= fittedLength.current && element.scrollHeight <= element.clientHeight;
      fittedLength.current = length;
      if (grewWithin) return;
      element.style.height = "auto";
      // The height set includes the border while scrollHeight does not: without
      // it a line with a taller glyph (an emoji) comes out short and scrolls.
      const border = element.offsetHeight - element.clientHeight;
      const wanted = element.scrollHeight + border;
      element.style.height = `${Math.min(wanted, MAX_FIELD_HEIGHT_PX)}px`;
      element.style.overflowY = wanted > MAX_FIELD_HEIGHT_PX ? "auto" : "hidden";
    };

    const change = (next: string) => {
      setText(next);
      sendHold.current?.release();
      const current = peerRef.current;
      if (next.trim() === "") {
        onTyping(current, false);
        stopTypingTimer();
      } else {
        onTyping(current, true);
        stopTypingTimer();
        // The stop goes to the peer that was shown when typing started.
        typingTimer.current = setTimeout(() => {
          typingTimer.current = null;
          onTyping(current, false);
        }, TYPING_IDLE_MS);
      }
      requestAnimationFrame(fit);
    };

    const emptyField = () => {
      setText("");
      fittedLength.current = 0;
      const element = field.current;
      if (element) {
        element.style.height = "auto";
        element.style.overflowY = "hidden";
      }
    };

    const submit = () => {
      const body = text.trim();
      if (body === "" || body.length > MAX_COMPOSER_LENGTH) return;
      const hold = sendHold.current!;
      if (hold.isHanding(body)) return;
      const handed = onSend(body);
      onTyping(peerRef.current, false);
      stopTypingTimer();
      if (handed) hold.hold(body, handed);
      else emptyField();
    };

    const keyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
      if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
        event.preventDefault();
        submit();
      }
    };

    return (
      <form
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
        className="border-t border-border-subtle bg-surface-1 px-3 py-input"
      >
        <div className="flex items-end gap-2">
          {onAttach && (
            <button
              type="button"
              aria-label="Attach files"
              title="Attach files"
              onClick={onAttach}
              className="rounded p-2 text-text-subtle hover:bg-surface-2 hover:text-foreground"
            >
              <Paperclip className="size-4" />
            </button>
          )}
          {onShareFolder && (
            <button
              type="button"
              aria-label="Share folder"
              title="Share folder"
              onClick={onShareFolder}
              className="rounded p-2 text-text-subtle hover:bg-surface-2 hover:text-foreground"
            >
              <FolderUp className="size-4" />
            </button>
          )}
          <textarea
            ref={field}
            rows={1}
            value={text}
            maxLength={MAX_COMPOSER_LENGTH}
            placeholder={`Message ${peerName}...`}
            aria-label={`Message ${peerName}`}
            onChange={(event) => change(event.target.value)}
            onKeyDown={keyDown}
            className="max-h-[150px] min-w-0 flex-1 resize-none overflow-y-hidden rounded border border-input bg-surface-0 px-2 py-1.5 text-sm"
          />
          <button
            type="submit"
            aria-label="Send message"
            title="Send message"
            className="rounded p-2 text-primary hover:bg-surface-2"
          >
            <SendHorizontal className="size-4" />
          </button>
        </div>
        {text.length > COUNTER_FROM && (
          <p
            data-testid="composer-counter"
            className={cn("mt-1 text-right text-xs", text.length >= MAX_COMPOSER_LENGTH ? "text-status-danger" : "text-text-subtle")}
          >
            {text.length}/{MAX_COMPOSER_LENGTH}
          </p>
        )}
      </form>
    );
  }),
);
