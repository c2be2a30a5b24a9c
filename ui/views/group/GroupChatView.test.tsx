import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { groupsStore } from "../../stores/groups";
import { NetworkContext } from "../../services/network/NetworkProvider";
import { DEFAULT_NETWORK_CONTEXT } from "../../services/network/networkContext";
import { GroupChatView } from "./GroupChatView";

const OWN = "a".repeat(64);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);

// The page's store has no back end here: the key is held in memory at once,
// and its storing fails and is logged, which the view does not wait for.
function render(groupId: string, members = [OWN, BOB, CAROL]) {
  const group = { id: groupId, name: "Friends", members, creatorPeerId: BOB };
  groupsStore.addGroup(group);
  const value = { ...DEFAULT_NETWORK_CONTEXT, identity: { public_key: OWN, fingerprint: "", display_name: "alice" } };
  return renderToStaticMarkup(createElement(NetworkContext.Provider, { value }, createElement(GroupChatView, { group, onBack: () => {}, sidebarOpen: true })));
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

  // The creator's newest list no longer names the user: the group stays to
  // read, says so, and offers nothing to write with.
  it.each([
    { name: "with the key of before", keyed: true },
    { name: "without any key", keyed: false },
  ])("a removed member's view, $name: it says it was removed and has no composer", ({ keyed }) => {
    const id = keyed ? "01JVIEWREMOVEDKEYED0000000" : "01JVIEWREMOVEDPLAIN0000000";
    if (keyed) void groupsStore.setGroupKey(id, "3".repeat(64));
    const out = render(id, [BOB, CAROL]);
    expect(out).toContain("You were removed from this group.");
    expect(out).toContain("2 members");
    expect(out).not.toContain("<textarea");
    expect(out).not.toContain("Waiting for the group key...");
  });
});
