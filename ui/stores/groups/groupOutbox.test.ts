import { describe, expect, it } from "vitest";
import { GROUP_OUTBOX_KEY, GroupOutbox } from "./groupOutbox";
import type { GroupOutboxEntry, GroupOutboxStorage } from "./groupOutbox";

const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);
const G = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";
const H = "01HZX3K8Q9M2N4P6R8T0V2W4Y7";

function memory(): GroupOutboxStorage & { data: Map<string, string> } {
  const data = new Map<string, string>();
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
}

const entry = (fields: Partial<GroupOutboxEntry>): GroupOutboxEntry => ({
  peerId: BOB,
  groupId: G,
  kind: "chat",
  messageId: "m1",
  text: "t",
  ...fields,
});

const slots = (box: GroupOutbox, peerId = BOB) => box.pendingFor(peerId).map((e) => `${e.kind}:${e.messageId}${e.detail ? `:${e.detail}` : ""}=${e.text}`);

describe("the group outbox", () => {
  it.each([
    {
      name: "a post waits until the member took it, whatever went out on channels",
      run: (box: GroupOutbox) => {
        box.record(entry({}));
        box.sent(BOB, box.pendingFor(BOB));
        box.taken(CAROL, ["m1"]);
      },
      left: ["chat:m1=t"],
    },
    {
      name: "the member's receipt drops the post",
      run: (box: GroupOutbox) => {
        box.record(entry({}));
        box.taken(BOB, ["m1"]);
      },
      left: [],
    },
    {
      name: "a reaction, edit and deletion go once at the next channel",
      run: (box: GroupOutbox) => {
        box.record(entry({ kind: "reaction", detail: "👍" }));
        box.record(entry({ kind: "edit", messageId: "m2" }));
        box.sent(BOB, box.pendingFor(BOB));
      },
      left: [],
    },
    {
      name: "the newest edit and the latest reaction toggle replace earlier ones; other emojis stay",
      run: (box: GroupOutbox) => {
        box.record(entry({ kind: "edit", text: "e1" }));
        box.record(entry({ kind: "reaction", detail: "👍", text: "add" }));
        box.record(entry({ kind: "reaction", detail: "🎉", text: "add" }));
        box.record(entry({ kind: "edit", text: "e2" }));
        box.record(entry({ kind: "reaction", detail: "👍", text: "remove" }));
      },
      left: ["reaction:m1:🎉=add", "edit:m1=e2", "reaction:m1:👍=remove"],
    },
    {
      name: "a deletion makes the waiting post and edits of that message moot",
      run: (box: GroupOutbox) => {
        box.record(entry({}));
        box.record(entry({ kind: "edit" }));
        box.record(entry({ kind: "reaction", detail: "👍" }));
        box.record(entry({ kind: "chat", messageId: "m2" }));
        box.record(entry({ kind: "delete", text: "d" }));
      },
      left: ["reaction:m1:👍=t", "chat:m2=t", "delete:m1=d"],
    },
    {
      name: "a member that left or was removed is waited for no more, in that group only",
      run: (box: GroupOutbox) => {
        box.record(entry({}));
        box.record(entry({ groupId: H, messageId: "m9" }));
        box.dropMember(G, BOB);
      },
      left: ["chat:m9=t"],
    },
    {
      name: "a group gone here drops all of it",
      run: (box: GroupOutbox) => {
        box.record(entry({}));
        box.record(entry({ peerId: CAROL }));
        box.dropGroup(G);
      },
      left: [],
    },
  ])("$name", ({ run, left }) => {
    const box = new GroupOutbox(null);
    run(box);
    expect(slots(box)).toEqual(left);
  });

  it("keeps what waits across restarts and ignores entries it cannot read", async () => {
    const storage = memory();
    const first = new GroupOutbox(storage);
    first.record(entry({ text: "sealed post" }));
    first.record(entry({ peerId: CAROL, kind: "delete", messageId: "m3" }));
    // Written once, at the end of the task that changed it.
    expect(storage.data.has(GROUP_OUTBOX_KEY)).toBe(false);
    await Promise.resolve();
    const stored = JSON.parse(storage.data.get(GROUP_OUTBOX_KEY)!) as unknown[];
    storage.data.set(GROUP_OUTBOX_KEY, JSON.stringify([...stored, { peerId: BOB, kind: "spam" }, 7, null]));
    const again = new GroupOutbox(storage);
    expect(again.size).toBe(2);
    expect(slots(again)).toEqual(["chat:m1=sealed post"]);
    expect(slots(again, CAROL)).toEqual(["delete:m3=t"]);
    storage.data.set(GROUP_OUTBOX_KEY, "{not json");
    expect(new GroupOutbox(storage).size).toBe(0);
  });
});
