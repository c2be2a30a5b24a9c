import { createElement, isValidElement, type ReactElement, type ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it, vi } from "vitest";
import type { OutgoingRequest } from "../../stores/contacts";
import { AddContactDialog, INVALID_PEER_ID_TEXT, OWN_PEER_ID_TEXT, peerIdInputProblem } from "./AddContactDialog";
import { OutgoingRequestList, outgoingRequestLabel, requestNameOf } from "./OutgoingRequests";

const OWN = "a1".repeat(32);
const BOB = "b2".repeat(32);
const CAROL = "c3".repeat(32);

describe("the Add Contact dialog", () => {
  it.each([
    ["nothing typed", "", null],
    ["a short id", "abc", INVALID_PEER_ID_TEXT],
    ["another peer's id", BOB, null],
    ["the user's own id", OWN, OWN_PEER_ID_TEXT],
    ["the user's own id in capitals with spaces", `  ${OWN.toUpperCase()} `, OWN_PEER_ID_TEXT],
  ])("for %s", (_label, value, problem) => {
    expect(peerIdInputProblem(value, OWN)).toBe(problem);
  });

  it("shows the own-id refusal and keeps the request button disabled", () => {
    const html = renderToStaticMarkup(
      createElement(AddContactDialog, { ownPeerId: OWN, value: OWN, onChange: () => {}, onSend: () => {}, onClose: () => {} }),
    );
    expect(html).toContain(OWN_PEER_ID_TEXT);
    expect(html).toMatch(/<button[^>]*disabled=""[^>]*>Send Request<\/button>/);
    const other = renderToStaticMarkup(
      createElement(AddContactDialog, { ownPeerId: OWN, value: BOB, onChange: () => {}, onSend: () => {}, onClose: () => {} }),
    );
    expect(other).not.toMatch(/disabled=""[^>]*>Send Request/);
  });
});

/** The elements of a rendered tree, depth first. */
function elements(node: ReactNode): ReactElement<Record<string, unknown>>[] {
  if (Array.isArray(node)) return node.flatMap(elements);
  if (!isValidElement(node)) return [];
  const props = node.props as { children?: ReactNode };
  return [node as ReactElement<Record<string, unknown>>, ...elements(props.children)];
}

describe("the sidebar's sent requests", () => {
  const requests: OutgoingRequest[] = [
    { peerId: BOB, displayName: "", attempts: 3, state: "connecting... (3)" },
    { peerId: CAROL, displayName: "Carol", attempts: null, state: "requested" },
  ];

  it("lists every pending request with its state and a cancel, and nothing when there is none", () => {
    const html = renderToStaticMarkup(
      createElement(OutgoingRequestList, { requests, onCancel: () => {}, nameOf: (id: string) => `Unknown (${id.slice(-6)})` }),
    );
    expect(html.match(/data-testid="outgoing-request-row"/g)).toHaveLength(2);
    expect(html).toContain(`Unknown (${BOB.slice(-6)})`);
    expect(html).toContain("connecting... (3)");
    expect(html).toContain("Carol");
    expect(html).toContain("requested");
    expect(html.match(/>cancel</g)).toHaveLength(2);
    expect(renderToStaticMarkup(createElement(OutgoingRequestList, { requests: [], onCancel: () => {}, nameOf: String }))).toBe("");
  });

  it.each([
    { name: "a name the peer announced in the map", announced: "Bob", known: undefined, out: "Bob" },
    { name: "a name known from its messages first", announced: "Bob (map)", known: "Bob", out: "Bob" },
    { name: "no name anywhere", announced: undefined, known: undefined, out: `Unknown (${BOB.slice(-6)})` },
  ])("labels a request without a stored name by $name", ({ announced, known, out }) => {
    const nameOf = requestNameOf(
      (id) => (id === BOB ? known : undefined),
      announced === undefined ? [] : [{ peerId: BOB, displayName: announced }],
      (id) => `Unknown (${id.slice(-6)})`,
    );
    expect(outgoingRequestLabel({ peerId: BOB, displayName: "" }, nameOf)).toBe(out);
    expect(outgoingRequestLabel({ peerId: BOB, displayName: "Stored" }, nameOf)).toBe("Stored");
  });

  it("cancels the request of the row whose button is pressed", () => {
    const onCancel = vi.fn();
    const render = (OutgoingRequestList as unknown as { type: (props: object) => ReactNode }).type;
    const tree = render({ requests, onCancel, nameOf: String });
    const buttons = elements(tree).filter((el) => el.type === "button");
    (buttons[1].props.onClick as () => void)();
    expect(onCancel.mock.calls).toEqual([[CAROL]]);
  });
});
