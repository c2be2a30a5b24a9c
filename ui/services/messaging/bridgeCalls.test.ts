// Bridge calls per sent and per received message, counted by command name at
// the bridge itself: the page's own message store, the messaging operations
// wired to it as the session wires them, and the direct conversation view's
// decryptor running on every store change, as when the chat is open. Each
// bridge answer comes back after a short delay, so calls overlap as they do
// in the window.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../base/shell";
import type { ChatMessagePayload } from "../../base/records";
import { MessageStore, ReactionStore, UnreadStore } from "../../stores/messages";
import { storeDecryption } from "../../views/chat/conversationHooks";
import { ConversationDecryptor } from "../../views/chat/decryptedConversation";
import { createDirectMessaging } from "./directMessaging";
import { BOB, BOB_KEY, FakeConnections, ME, handlerContext, sendContext } from "./testSupport";

const ME_KEY = "0a".repeat(32);

/** Stands in for the host: a call count per command and a small table of stored rows. */
class FakeBridge {
  readonly calls = new Map<string, number>();
  readonly rows = new Map<string, { level: number }>();
  /** Milliseconds before a command answers; the insert can be made the slowest. */
  delay: (command: string) => number = () => 1;

  count(command: string): number {
    return this.calls.get(command) ?? 0;
  }

  readonly transport = (command: string, args: object | undefined): Promise<unknown> => {
    this.calls.set(command, this.count(command) + 1);
    const a = (args ?? {}) as Record<string, unknown>;
    return new Promise((resolve) =>
      setTimeout(() => {
        // The database applies a command when it reaches it, not when it was sent.
        switch (command) {
          case "encrypt_for_peer":
            return resolve(`enc(${a.plaintext as string})`);
          case "decrypt_from_peer":
          case "decrypt_group_message":
            return resolve((a.ciphertextHex as string).replace(/^enc\((.*)\)$/, "$1"));
          case "db_add_message": {
            const id = (a.message as ChatMessagePayload).id;
            if (!this.rows.has(id)) this.rows.set(id, { level: 0 });
            return resolve(null);
          }
          case "db_mark_delivered": {
            const row = this.rows.get(a.id as string);
            if (row) row.level = Math.max(row.level, a.status as number);
            return resolve(null);
          }
          case "db_get_all_messages":
          case "db_get_deleted_message_ids":
          case "db_get_all_reactions":
            return resolve([]);
          case "db_prune_deleted_ids":
            return resolve(0);
          default:
            return resolve(null);
        }
      }, this.delay(command)),
    );
  };
}

let bridge: FakeBridge;

function messaging() {
  const notified: string[] = [];
  const api = createDirectMessaging({
    store: MessageStore,
    reactions: ReactionStore,
    unread: UnreadStore,
    groups: { hasGroup: () => false, getGroupKey: () => undefined, getGroup: () => undefined },
    notifications: {
      notifyMessage: (_title: string, body: string) => {
        notified.push(body);
      },
      playNotificationSound: () => {},
    },
  });
  return { api, notified };
}

/** The open conversation: the view's decryptor and its read receipts, run on every store change. */
function openConversation(onChange: () => void = () => {}) {
  const decryptor = new ConversationDecryptor(storeDecryption);
  const keys = new Map([
    [BOB, BOB_KEY],
    [ME, ME_KEY],
  ]);
  const run = () => {
    decryptor.run(BOB, ME, (peer) => keys.get(peer), 1);
    onChange();
  };
  run();
  const unsubscribe = MessageStore.subscribeMessages(run);
  return {
    shown: () => decryptor.getMessages().map((m) => m.body),
    close: () => {
      unsubscribe();
      decryptor.stop();
    },
  };
}

async function quiet(ms = 60): Promise<void> {
  await new Promise((resolve) => setTimeout(resolve, ms));
}

beforeEach(async () => {
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
  bridge = new FakeBridge();
  setTransportForTests(bridge.transport);
  await MessageStore.clearAllMessages();
  bridge.calls.clear();
});

afterEach(() => {
  setTransportForTests(null);
  vi.restoreAllMocks();
});

const N = 40;

describe("bridge calls per received message", () => {
  it("decrypts, stores and indexes each once, writes the sender's name once, and reports each read once", async () => {
    const conns = new FakeConnections();
    const conn = conns.open(BOB);
    const { api, notified } = messaging();
    const view = openConversation(() => api.sendReadReceipts(sendContext(conns), BOB));
    const ctx = handlerContext(conns, { [BOB]: BOB_KEY });

    // A burst: each message arrives while the earlier ones are still being decrypted.
    for (let i = 0; i < N; i++) {
      const message: ChatMessagePayload = {
        id: `01RECV${String(i).padStart(20, "0")}`,
        senderPeerId: BOB,
        senderName: "Bob",
        recipientPeerId: ME,
        body: `enc(hello ${i})`,
        timestamp: 1_700_000_000_000 + i,
        encrypted: true,
        messageType: "text",
      };
      api.handleChat(ctx, BOB, { type: "chat", message });
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await quiet();
    view.close();

    expect(view.shown()).toEqual(Array.from({ length: N }, (_, i) => `hello ${i}`));
    expect(notified).toEqual(Array.from({ length: N }, (_, i) => `hello ${i}`));
    expect({
      db_add_message: bridge.count("db_add_message"),
      decrypt_from_peer: bridge.count("decrypt_from_peer"),
      db_index_message: bridge.count("db_index_message"),
      db_update_known_key_display_name: bridge.count("db_update_known_key_display_name"),
      encrypt_for_peer: bridge.count("encrypt_for_peer"),
    }).toEqual({
      db_add_message: N,
      decrypt_from_peer: N,
      db_index_message: N,
      db_update_known_key_display_name: 1,
      encrypt_for_peer: 0,
    });
    const reported = conn
      .messages()
      .filter((m) => m.type === "message-read")
      .flatMap((m) => m.messageIds as string[]);
    expect(reported).toHaveLength(N);
    expect(new Set(reported).size).toBe(N);
  });
});

describe("a received group message", () => {
  it("is decrypted once for its notification, and cached and indexed for the group view", async () => {
    const GROUP = "01GROUPGROUPGROUPGROUPGRP0";
    const notified: string[] = [];
    const api = createDirectMessaging({
      store: MessageStore,
      reactions: ReactionStore,
      unread: UnreadStore,
      groups: { hasGroup: (id) => id === GROUP, getGroupKey: () => "9f".repeat(32), getGroup: () => ({ members: [ME, BOB] }) },
      notifications: { notifyMessage: (_title: string, body: string) => void notified.push(body), playNotificationSound: () => {} },
    });
    const conns = new FakeConnections();
    conns.open(BOB);
    const message: ChatMessagePayload = {
      id: "01GMSG00000000000000000001",
      senderPeerId: BOB,
      senderName: "Bob",
      recipientPeerId: GROUP,
      body: "enc(to the group)",
      timestamp: 1_700_000_000_000,
      encrypted: true,
      messageType: "text",
    };
    api.handleChat(handlerContext(conns, { [BOB]: BOB_KEY }), BOB, { type: "chat", message });
    await quiet(20);
    expect(notified).toEqual(["to the group"]);
    expect(MessageStore.getCachedPlaintext(MessageStore.getMessage(message.id)!)).toBe("to the group");
    expect([bridge.count("decrypt_group_message"), bridge.count("db_index_message")]).toEqual([1, 1]);
  });
});

describe("bridge calls per sent message", () => {
  it("encrypts, stores, indexes and marks each once, and never decrypts the user's own text", async () => {
    const conns = new FakeConnections();
    const conn = conns.open(BOB);
    const { api } = messaging();
    const view = openConversation();
    const ctx = sendContext(conns, { [BOB]: BOB_KEY });

    for (let i = 0; i < N; i++) await api.sendChatMessage(ctx, BOB, `note ${i}`);
    await quiet();
    view.close();

    expect(conn.messages().filter((m) => m.type === "chat")).toHaveLength(N);
    expect(view.shown()).toEqual(Array.from({ length: N }, (_, i) => `note ${i}`));
    expect({
      encrypt_for_peer: bridge.count("encrypt_for_peer"),
      db_add_message: bridge.count("db_add_message"),
      db_index_message: bridge.count("db_index_message"),
      db_mark_delivered: bridge.count("db_mark_delivered"),
      decrypt_from_peer: bridge.count("decrypt_from_peer"),
    }).toEqual({ encrypt_for_peer: N, db_add_message: N, db_index_message: N, db_mark_delivered: N, decrypt_from_peer: 0 });
  });

  it("hands the message to the channel before any bridge call of its storing is made", async () => {
    const conns = new FakeConnections();
    const conn = conns.open(BOB);
    const { api } = messaging();
    const seenAtSend: number[] = [];
    const send = conn.send.bind(conn);
    conn.send = (text: string) => {
      seenAtSend.push(bridge.count("db_add_message") + bridge.count("db_index_message") + bridge.count("db_mark_delivered"));
      return send(text);
    };
    await api.sendChatMessage(sendContext(conns, { [BOB]: BOB_KEY }), BOB, "first");
    expect(seenAtSend).toEqual([0]);
    expect(bridge.count("db_add_message")).toBe(1);
  });

  it("leaves every row at level sent when each insert answers after its sent mark was issued", async () => {
    bridge.delay = (command) => (command === "db_add_message" ? 25 : 0);
    const conns = new FakeConnections();
    conns.open(BOB);
    const { api } = messaging();
    const ctx = sendContext(conns, { [BOB]: BOB_KEY });
    for (let i = 0; i < 10; i++) await api.sendChatMessage(ctx, BOB, `m${i}`);
    await quiet(80);
    expect(bridge.rows.size).toBe(10);
    expect([...bridge.rows.values()].map((row) => row.level)).toEqual(Array(10).fill(1));
  });
});

describe("a peer's disappearing timer", () => {
  it("leaves the user's own messages on screen and in the database after the sweep", async () => {
    const conns = new FakeConnections();
    conns.open(BOB);
    const { api } = messaging();
    api.handleSetDisappearingTimer(BOB, { type: "set-disappearing-timer", duration: 1 });
    await api.sendChatMessage(sendContext(conns, { [BOB]: BOB_KEY }), BOB, "stays");
    await quiet(20);
    expect(MessageStore.sweepExpiredMessages()).toBe(0);
    expect(MessageStore.getConversation(ME, BOB)).toHaveLength(1);
    expect(bridge.count("db_delete_single_message")).toBe(0);
    MessageStore.setDisappearingTimer(BOB, 0);
  });
});
