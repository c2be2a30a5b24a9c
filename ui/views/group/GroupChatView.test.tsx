import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { groupsStore } from "../../stores/groups";
import { GroupChatView } from "./GroupChatView";

const OWN = "a".repeat(64);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);

// The page's store has no back end here: the key is held in memory at once,
// and its storing fails and is logged, which the view does not wait for.
function render(groupId: string) {
  const group = { id: groupId, name: "Friends", members: [OWN, BOB, CAROL], creatorPeerId: OWN };
  groupsStore.addGroup(group);
  return renderToStaticMarkup(createElement(GroupChatView, { group, onBack: () => {}, sidebarOpen: true }));
}

describe("the group view's first paint", () => {
  it("without a key: no encrypted badge and the wait for the key in place of the composer", () => {
    const out = render("01JVIEWKEYLESS000000000000");
    expect(out).toContain("3 members");
    expect(out).not.toContain(">encrypted<");
    expect(out).toContain("Waiting for the group key...");
    expect(out).not.toContain("<textarea");
  });

  it("with a key: the badge with its tooltip and the composer named after the group", () => {
    const id = "01JVIEWKEYED00000000000000";
    void groupsStore.setGroupKey(id, "1".repeat(64));
    const out = render(id);
    expect(out).toContain("encrypted");
    expect(out).toContain("End-to-end encrypted");
    expect(out).toContain("Shared group key · ChaCha20-Poly1305 AEAD");
    expect(out).toContain("Only group members can read these messages. Key is rotated when members are removed.");
    expect(out).toContain('aria-label="Message Friends"');
    expect(out).toContain('placeholder="Message Friends..."');
    expect(out).not.toContain("Waiting for the group key...");
  });

  it("does not claim the group is empty before its first decryption run has finished", () => {
    const id = "01JVIEWPENDING000000000000";
    void groupsStore.setGroupKey(id, "2".repeat(64));
    expect(render(id)).not.toContain("No messages yet");
  });
});
