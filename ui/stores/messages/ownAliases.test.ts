// The user's messages sent under an id retired by a rotation: held under
// the current id, in the same conversation as the new ones.
import { describe, expect, it } from "vitest";
import { createMessageStore } from "./messageStore";
import { createReactionStore } from "./reactionStore";
import { BOB, CAROL, ME, chat, fakeMessageCommands, fakeReactionCommands, row } from "./testSupport";

const OLD = "d".repeat(64);
const GROUP = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";

function setup(stored: ReturnType<typeof row>[] = []) {
  const commands = fakeMessageCommands({ dbGetAllMessages: async () => stored });
  const store = createMessageStore({ commands, reactions: createReactionStore(fakeReactionCommands()), isGroup: (id) => id === GROUP });
  return { store, commands };
}

describe("retired own ids", () => {
  it("files stored and received messages of the retired id under the current id, the rows left as stored", async () => {
    const stored = [row("m1", { senderPeerId: OLD, recipientPeerId: BOB }), row("m2", { senderPeerId: BOB, recipientPeerId: OLD }), row("m3", { senderPeerId: CAROL, recipientPeerId: BOB })];
    const { store } = setup(stored);
    store.setOwnAliases([OLD], ME);
    await store.loadMessages();
    store.addMessage(chat("m4", { senderPeerId: BOB, recipientPeerId: OLD }));
    store.addMessage(chat("m5"));
    expect(store.getConversation(ME, BOB).map((m) => [m.id, m.senderPeerId === ME])).toEqual([
      ["m1", true],
      ["m2", false],
      ["m4", false],
      ["m5", true],
    ]);
    expect(store.getConversation(OLD, BOB)).toEqual([]);
    expect(store.getConversation(CAROL, BOB).map((m) => m.id)).toEqual(["m3"]);
    expect(stored[0].senderPeerId).toBe(OLD);
  });

  it("makes the user the sender of group messages sent under the retired id", async () => {
    const { store } = setup([row("g1", { senderPeerId: OLD, recipientPeerId: GROUP })]);
    store.setOwnAliases([OLD], ME);
    await store.loadMessages();
    expect(store.getGroupConversation(GROUP).map((m) => m.senderPeerId)).toEqual([ME]);
  });

  it("changes nothing without retired ids, and never aliases the current id", async () => {
    const { store } = setup([row("m1", { senderPeerId: OLD, recipientPeerId: BOB })]);
    store.setOwnAliases([ME], ME);
    await store.loadMessages();
    expect(store.getConversation(OLD, BOB).map((m) => m.id)).toEqual(["m1"]);
    expect(store.getConversation(ME, BOB)).toEqual([]);
  });
});
