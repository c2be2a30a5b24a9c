// Connections this side closes report no channel close of their own; the
// session ends their transfers all the same, as a closed channel would.
import { afterEach, describe, expect, it } from "vitest";
import type { FileArea, FileManagerLike } from "../network/areas";
import { makeSession, OTHER, PEER, type SessionFixture } from "../network/testSupport";

const running: SessionFixture[] = [];
afterEach(() => {
  for (const t of running.splice(0)) t.session.end();
});

function recordingFiles(marked: string[]): FileArea {
  const manager = {
    sendOffer: async () => {},
    sendDirOffer: () => false,
    acceptOffer: () => {},
    requestFromDir: () => {},
    getOffers: () => [],
    getDirOffers: () => [],
    getTransfers: () => [],
    getResumableTransfers: () => [],
    requestResume: () => {},
    markErrorForPeer: (peerId: string) => marked.push(peerId),
  } satisfies FileManagerLike;
  return { createManager: () => manager };
}

describe("transfers on connections closed from this side", () => {
  it.each([
    ["switching to another node", (t: SessionFixture) => t.session.getContext().switchNode("wss://node.example.org")],
    ["ending the session", (t: SessionFixture) => t.session.end()],
  ])("are ended when %s", async (_what, close) => {
    const marked: string[] = [];
    const t = makeSession({ session: { areas: () => ({ files: recordingFiles(marked) }) } });
    running.push(t);
    await t.session.start();
    await t.connectDiscovery();
    await t.openFrom(PEER);
    await t.openFrom(OTHER);
    expect(marked).toEqual([]);
    close(t);
    expect(marked.sort()).toEqual([OTHER, PEER].sort());
  });
});
