// A peer's messages under an id it retired by a rotation we took: one
// conversation with its new id, the old bodies still opened with the old key.
import { describe, expect, it, vi } from "vitest";
import { createMessageStore } from "./messageStore";
import { createReactionStore } from "./reactionStore";
import { BOB, CAROL, ME, chat, fakeMessageCommands, fakeReactionCommands, row } from "./testSupport";

const NEW = "e".repeat(64);
const X_OLD = "1".repeat(64);
const X_NEW = "2".repeat(64);

function setup(stored: ReturnType<typeof row>[] = []) {
  // The fake opens a body only with the key and id it was sealed with: "sealed:<x25519>:<peer>:<text>".
  const decryptFromPeer = vi.fn(async (x: string, peer: string, body: string) => {
    const [tag, key, who, text] = body.split(":");
    if (tag !== "sealed" || key !== x || who !== peer) throw new Error("decrypt failed: wrong key");
    return text;
  });
  const commands = fakeMessageCommands({ dbGetAllMessages: async () => stored, decryptFromPeer });
  const store = createMessageStore({ commands, reactions: createReactionStore(fakeReactionCommands()), isGroup: () => false });
  return { store, commands, decryptFromPeer };
}

const keys: Record<string, string> = { [BOB]: X_OLD, [NEW]: X_NEW };

describe("a rotated peer's earlier messages", () => {
  it("are filed with the new id's, loaded or held already, and the stored rows stay as sent", async () => {
    const stored = [
      row("m1", { senderPeerId: BOB, recipientPeerId: ME }),
      row("m2", { senderPeerId: ME, recipientPeerId: BOB }),
      row("m3", { senderPeerId: CAROL, recipientPeerId: ME }),
    ];
    const { store, commands } = setup(stored);
    await store.loadMessages();
    store.addMessage(chat("m4", { senderPeerId: BOB, recipientPeerId: ME }));
    store.setPeerAliases(new Map([[BOB, NEW]]));
    store.addMessage(chat("m5", { senderPeerId: NEW, recipientPeerId: ME }));
    expect(store.getConversation(ME, NEW).map((m) => m.id)).toEqual(["m1", "m2", "m4", "m5"]);
    expect(store.getConversation(ME, BOB)).toEqual([]);
    expect(store.getConversation(ME, CAROL).map((m) => m.id)).toEqual(["m3"]);
    expect(stored[0].senderPeerId).toBe(BOB);
    // A message that reaches us under the old id (by sync) is stored as it came.
    store.addMessage(chat("m6", { senderPeerId: BOB, recipientPeerId: ME }));
    const persisted = commands.dbAddMessage.mock.calls.map((c: unknown[]) => c[0] as { id: string; senderPeerId: string });
    expect(persisted.find((m) => m.id === "m6")?.senderPeerId).toBe(BOB);
    expect(store.getConversation(ME, NEW).map((m) => m.id)).toContain("m6");
  });

  it("open with the key they were sealed with: the old id's, or the new id's once edited after the rotation", async () => {
    const { store } = setup([
      row("m1", { senderPeerId: BOB, recipientPeerId: ME, encrypted: true, body: `sealed:${X_OLD}:${BOB}:before` }),
      row("m2", { senderPeerId: NEW, recipientPeerId: ME, encrypted: true, body: `sealed:${X_NEW}:${NEW}:after` }),
      row("m3", { senderPeerId: BOB, recipientPeerId: ME, encrypted: true, edited: true, editedAt: 5, body: `sealed:${X_NEW}:${NEW}:edited` }),
    ]);
    store.setPeerAliases(new Map([[BOB, NEW]]));
    await store.loadMessages();
    const opened = await store.decryptConversation(ME, NEW, (peer) => keys[peer]);
    expect(opened.map((m) => [m.id, m.body])).toEqual([
      ["m1", "before"],
      ["m2", "after"],
      ["m3", "edited"],
    ]);
  });

  it("the held copy names the new id, which the edit and deletion checks compare with the editor", async () => {
    const { store } = setup([row("m1", { senderPeerId: BOB, recipientPeerId: ME })]);
    store.setPeerAliases(new Map([[BOB, NEW]]));
    await store.loadMessages();
    expect(store.getConversation(ME, NEW).map((m) => m.senderPeerId)).toEqual([NEW]);
  });
});
