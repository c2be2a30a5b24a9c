import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { groupsStore } from "../../stores/groups";
import { MessageStore } from "../../stores/messages";
import type { HandlerContext } from "../../stores/session/contexts";
import { FakeConnections, handlerContext } from "../messaging/testSupport";
import { captureLogs } from "../protocol/testSupport";
import { installBridge } from "./testSupport";
import type { NetworkSession } from "./session";
import { pageAreas } from "./wiring";

const ME = "a".repeat(64);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);
const G = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";

beforeEach(() => {
  const bridge = installBridge([]);
  bridge.on("db_add_message", () => null);
  bridge.on("db_index_message", () => null);
  captureLogs();
});

afterEach(() => {
  setTransportForTests(null);
  vi.restoreAllMocks();
});

describe("the page's areas", () => {
  it("drive the page's groups store: messages are filed under a held group and only its members post", () => {
    const areas = pageAreas({ client: null } as unknown as NetworkSession);
    expect(Object.keys(areas.groups?.peerHandlers ?? {})).toEqual(["group-invite", "group-member-removed", "group-leave", "group-invite-request"]);
    groupsStore.addGroup({ id: G, name: "Friends", members: [ME, BOB], creatorPeerId: ME });

    const chat = areas.messaging!.peerHandlers.chat!;
    const ctx = handlerContext(new FakeConnections()) as unknown as HandlerContext;
    const message = (id: string, sender: string) => ({
      type: "chat",
      message: { id, senderPeerId: sender, senderName: "", recipientPeerId: G, body: "hi", timestamp: 1, encrypted: false, messageType: "text" },
    });
    void chat(ctx, BOB, message("01HZX3K8Q9M2N4P6R8T0V2W4Z1", BOB));
    void chat(ctx, CAROL, message("01HZX3K8Q9M2N4P6R8T0V2W4Z2", CAROL));
    expect(MessageStore.getGroupConversation(G).map((m) => m.senderPeerId)).toEqual([BOB]);
  });
});
