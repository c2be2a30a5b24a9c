import { describe, expect, it } from "vitest";
import type { CrChange } from "../../base/records";
import { withoutRemovedMembersPosts } from "./removedPosts";

const GROUP = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";
const CAROL = "c".repeat(64);
const BOB = "b".repeat(64);
const REMOVED_AT = 1_700_000_100_000;

function row(id: string, sender: string, recipient: string, timestamp: number, table = "messages"): CrChange[] {
  const base = { table, pk: `'${id}'`, colVersion: 1, dbVersion: 7, siteId: "AB".repeat(16), cl: 1, seq: 0 };
  return [
    { ...base, cid: "sender_peer_id", val: sender },
    { ...base, cid: "recipient_peer_id", val: recipient },
    { ...base, cid: "timestamp", val: String(timestamp) },
    { ...base, cid: "body", val: "sealed" },
  ];
}

const removedAt = (groupId: string, peerId: string) => (groupId === GROUP && peerId === CAROL ? REMOVED_AT : undefined);

describe("posts of removed group members in a change set", () => {
  it.each([
    ["a post made after the removal is left out", row("m1", CAROL, GROUP, REMOVED_AT + 1), 0],
    ["a post made at the removal is left out", row("m1", CAROL, GROUP, REMOVED_AT), 0],
    ["a post made before the removal stays", row("m1", CAROL, GROUP, REMOVED_AT - 1), 4],
    ["another member's post stays", row("m1", BOB, GROUP, REMOVED_AT + 1), 4],
    ["the removed member's direct message stays", row("m1", CAROL, BOB, REMOVED_AT + 1), 4],
    ["another table's row of the same shape stays", row("m1", CAROL, GROUP, REMOVED_AT + 1, "message_reactions"), 4],
  ])("%s", (_name, changes, kept) => {
    expect(withoutRemovedMembersPosts(changes, removedAt).kept).toHaveLength(kept);
  });

  it("leaves out every change of a refused row and nothing of the others, in order", () => {
    const page = [...row("m1", BOB, GROUP, REMOVED_AT + 5), ...row("m2", CAROL, GROUP, REMOVED_AT + 5), ...row("m3", CAROL, GROUP, 1)];
    const { kept, dropped } = withoutRemovedMembersPosts(page, removedAt);
    expect(dropped).toBe(1);
    expect(kept.map((c) => c.pk)).toEqual([...Array(4).fill("'m1'"), ...Array(4).fill("'m3'")]);
  });

  it("a later change of a row (no sender in the page) is judged by nothing and kept", () => {
    const edit = row("m2", CAROL, GROUP, REMOVED_AT + 5).filter((c) => c.cid === "body");
    expect(withoutRemovedMembersPosts(edit, removedAt).kept).toEqual(edit);
  });
});
