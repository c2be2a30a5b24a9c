import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { HeldMessage } from "../../stores/messages";
import { DeliveryMark } from "./DeliveryMark";
import { MessageBubble, type MessageBubbleProps } from "./MessageBubble";
import { MessageText } from "./MessageText";

const html = (text: string, highlight?: string) => renderToStaticMarkup(createElement(MessageText, { text, highlight }));

describe("MessageText on the page", () => {
  it.each([
    ['<img src=x onerror="alert(1)">', "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;"],
    ["<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ["a & b", "a &amp; b"],
  ])("shows %s as text", (body, escaped) => {
    const out = html(body);
    expect(out).toContain(escaped);
    expect(out).not.toMatch(/<(img|script)\b/);
  });

  it("links only http(s), in a new window, without opener or referrer, titled with the real address", () => {
    const out = html("[docs](https://e.org/x) [bad](javascript:alert(1)) http://plain.org.");
    expect(out.match(/<a /g)).toHaveLength(2);
    expect(out).toContain('<a href="https://e.org/x" title="https://e.org/x" target="_blank" rel="noopener noreferrer"');
    expect(out).toContain('<a href="http://plain.org" title="http://plain.org" target="_blank" rel="noopener noreferrer"');
    expect(out).not.toContain('href="javascript');
    expect(out).toContain("[bad](javascript:alert(1))");
  });

  it("highlights in text, bold and italic but not in code, struck text, links or blocks", () => {
    const out = html("cat **cat** *cat* `cat` ~~cat~~ https://cat.org\n```\ncat\n```", "CAT");
    expect(out.match(/<mark/g)).toHaveLength(3);
    expect(out).toContain("<code");
    expect(out).toContain("<pre");
  });
});

const OWN = "a".repeat(64);
const message: HeldMessage = { id: "01X", senderPeerId: OWN, senderName: "me", recipientPeerId: "b".repeat(64), body: "hi", timestamp: 0 };
const noop = () => {};
const props = (over: Partial<MessageBubbleProps>): MessageBubbleProps => ({
  msg: message,
  isOwn: true,
  senderDisplayName: "me",
  localPeerId: OWN,
  status: "sent",
  editingId: null,
  editInput: "",
  emojiPickerFor: null,
  onStartEdit: noop,
  onCancelEdit: noop,
  onChangeEdit: noop,
  onSaveEdit: noop,
  onReply: noop,
  onDelete: noop,
  onToggleEmoji: noop,
  onReact: noop,
  ...over,
});
const bubble = (over: Partial<MessageBubbleProps>) => renderToStaticMarkup(createElement(MessageBubble, props(over)));

describe("MessageBubble", () => {
  it.each([
    { name: "own text message", over: {}, labels: ["React to message", "Reply to message", "Edit message", "Delete message"] },
    { name: "own file offer", over: { msg: { ...message, messageType: "file-offer" } }, labels: ["React to message", "Reply to message", "Delete message"] },
    { name: "someone else's", over: { isOwn: false, status: undefined }, labels: ["React to message", "Reply to message"] },
  ])("offers the actions of an $name", ({ over, labels }) => {
    const found = [...bubble(over).matchAll(/aria-label="([^"]+)"/g)].map((m) => m[1]).filter((l) => l.endsWith("message"));
    expect(found).toEqual(labels);
  });

  it("offers a retry only for a failed message when the view gives one", () => {
    expect(bubble({ status: "failed", onRetry: noop })).toContain('aria-label="Retry sending message"');
    expect(bubble({ status: "failed" })).not.toContain("Retry sending message");
    expect(bubble({ status: "failed" })).toContain("✗");
  });

  it("labels reaction chips with their counts and marks the own one", () => {
    const out = bubble({ msgReactions: [["👍", [OWN, "x"]], ["🎉", ["y"]]] });
    expect(out).toContain('aria-label="👍 reaction (2)" aria-pressed="true"');
    expect(out).toContain('aria-label="🎉 reaction (1)" aria-pressed="false"');
  });

  it("quotes the first 80 characters of a long reply target", () => {
    const out = bubble({ quoted: { ...message, body: "q".repeat(81) }, quotedLabel: "bob" });
    expect(out).toContain(`bob: ${"q".repeat(80)}...`);
  });

  it("carries the anchor and dims a queued message", () => {
    const out = bubble({ status: "queued" });
    expect(out).toMatch(/^<div id="msg-01X"[^>]*class="[^"]*opacity-50/);
  });

  it.each([
    ["read", "✓✓", "Read by recipient"],
    ["delivered", "✓✓", "Delivered to peer"],
    ["sent", "✓", "Sent to network"],
    ["queued", "●", "Queued — peer is offline"],
    ["failed", "✗", "Failed to send"],
  ] as const)("delivery mark %s", (status, mark, tooltip) => {
    const out = renderToStaticMarkup(createElement(DeliveryMark, { status }));
    expect(out).toContain(`title="${tooltip}"`);
    expect(out).toContain(`>${mark}</span>`);
  });
});
