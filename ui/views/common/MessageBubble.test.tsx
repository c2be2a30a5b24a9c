import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { HeldMessage } from "../../stores/messages";
import { MAX_BODY_LENGTH } from "../../services/protocol/limits";
import { MessageBubble, type MessageBubbleProps } from "./MessageBubble";

const OWN = "a".repeat(64);
const message: HeldMessage = { id: "01X", senderPeerId: OWN, senderName: "me", recipientPeerId: "b".repeat(64), body: "hi", timestamp: 0 };
const noop = () => {};

describe("the in-place edit field", () => {
  it("stops at the length a message may have, as the composer does", () => {
    const props: MessageBubbleProps = {
      msg: message,
      isOwn: true,
      senderDisplayName: "me",
      localPeerId: OWN,
      status: "sent",
      editingId: message.id,
      editInput: "hi",
      emojiPickerFor: null,
      onStartEdit: noop,
      onCancelEdit: noop,
      onChangeEdit: noop,
      onSaveEdit: noop,
      onReply: noop,
      onDelete: noop,
      onToggleEmoji: noop,
      onReact: noop,
    };
    const html = renderToStaticMarkup(createElement(MessageBubble, props));
    expect(html).toMatch(new RegExp(`<input[^>]*aria-label="Edit message"[^>]*maxLength="${MAX_BODY_LENGTH}"`, "i"));
    expect(MAX_BODY_LENGTH).toBe(5000);
  });
});
