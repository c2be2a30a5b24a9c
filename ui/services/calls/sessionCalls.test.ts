// The call as the session's fixed sequences reach it: received call messages
// through the dispatcher, and every way a connection with the call's peer
// goes away, whichever side closed it.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { clearPeerHandlersForTests } from "../protocol/dispatcher";
import { captureLogs } from "../protocol/testSupport";
import { CallStore } from "../../stores/calls/callStore";
import { wire } from "../../stores/session/wire";
import { contact, flush, makeSession, PEER, OTHER } from "../network/testSupport";
import type { SessionFixture } from "../network/testSupport";
import { createCallArea } from "./callArea";
import type { CallConnection } from "./callController";
import { FakeMedia } from "./testSupport";

const running: SessionFixture[] = [];

beforeEach(() => {
  captureLogs();
});

afterEach(() => {
  for (const t of running.splice(0)) t.session.end();
  clearPeerHandlersForTests();
  setTransportForTests(null);
});

async function ringing() {
  const t = makeSession({ contacts: [contact(PEER), contact(OTHER)] });
  running.push(t);
  const store = new CallStore();
  const area = createCallArea({
    bridgeRef: t.session.callBridge,
    getConnection: (peerId) => t.session.connMgr.get(peerId) as CallConnection | undefined,
    wire,
    isBotPeer: () => false,
    isRelayConnected: () => t.session.getContext().connected,
    localPeerId: () => t.session.localPeerId,
    store,
    media: new FakeMedia(),
  });
  await t.session.start();
  await t.connectDiscovery(PEER, OTHER);
  const { channel } = await t.openFrom(PEER);
  const other = await t.openFrom(OTHER, "DD:EE");
  channel.receive(wire({ type: "call-offer", mediaType: "audio" }));
  await flush();
  expect(store.getContext().activeCall).toMatchObject({ peerId: PEER, state: "ringing", direction: "incoming" });
  return { t, store, area, channel, otherChannel: other.channel };
}

describe("the call and the session's connections", () => {
  it.each([
    { name: "the peer closes the channel", close: (f: Awaited<ReturnType<typeof ringing>>) => f.channel.closeFromRemote() },
    { name: "this side switches to another server", close: (f: Awaited<ReturnType<typeof ringing>>) => f.t.session.getContext().switchNode("wss://node.example.org") },
    { name: "this side ends the session", close: (f: Awaited<ReturnType<typeof ringing>>) => f.t.session.end() },
  ])("the call ends when $name", async ({ close }) => {
    const f = await ringing();
    close(f);
    await flush();
    expect(f.store.getContext().activeCall).toBeNull();
  });

  it("another peer's closed channel leaves the call alone", async () => {
    const f = await ringing();
    f.otherChannel.closeFromRemote();
    await flush();
    expect(f.t.session.connMgr.get(OTHER)).toBeUndefined();
    expect(f.store.getContext().activeCall).toMatchObject({ peerId: PEER });
  });

  it("the area's end leaves the views the defaults and the session's slot empty", async () => {
    const f = await ringing();
    const before = f.store.getContext();
    f.area.end();
    expect(f.store.getContext()).not.toBe(before);
    expect(f.store.getContext().activeCall).toBeNull();
    expect(f.t.session.callBridge.current).toBeNull();
    // A later message finds no controller.
    f.channel.receive(wire({ type: "call-offer", mediaType: "audio" }));
    await flush();
    expect(f.store.getContext().activeCall).toBeNull();
  });
});
