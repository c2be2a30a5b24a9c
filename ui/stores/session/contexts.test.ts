import { describe, expect, it } from "vitest";
import { makeHandlerContext, peersFromTopology, syncContextOf } from "./contexts";
import type { HandlerContext } from "./contexts";

const fn = () => {};

describe("contexts", () => {
  it("builds the handler context with its keys in the fixed order", () => {
    const scrambled = {
      onKeyRotated: fn,
      onOwnIdentityMoved: fn,
      peers: [],
      localPeerId: "me",
      connMgr: {},
      onPeerVersion: fn,
      fileMgr: {},
      onCallSignal: fn,
      typingMgr: {},
      onKeyWarning: fn,
      identityRef: { current: null },
      onKeyVerified: fn,
      peerX25519Ref: { current: new Map() },
      localSiteId: null,
      crSyncMap: new Map(),
    } as unknown as HandlerContext;
    expect(Object.keys(makeHandlerContext(scrambled))).toEqual([
      "connMgr",
      "fileMgr",
      "typingMgr",
      "identityRef",
      "peerX25519Ref",
      "crSyncMap",
      "localSiteId",
      "localPeerId",
      "peers",
      "onKeyVerified",
      "onKeyWarning",
      "onCallSignal",
      "onPeerVersion",
      "onKeyRotated",
      "onOwnIdentityMoved",
    ]);
    expect(Object.keys(syncContextOf(scrambled))).toEqual(["connMgr", "crSyncMap", "localSiteId", "localPeerId"]);
  });

  it("takes the peers from the network map, one entry per peer id", () => {
    const map = {
      servers: [],
      peers: [
        { peerId: "a", displayName: "Ann", fingerprint: "x", serverUrl: "ws://s1", geo: null },
        { peerId: "b", displayName: "Bo", fingerprint: "y", serverUrl: "ws://s1", geo: null },
        { peerId: "a", displayName: "Ann (laptop)", fingerprint: "x", serverUrl: "ws://s2", geo: null },
      ],
    };
    expect(peersFromTopology(map)).toEqual([
      { peerId: "a", displayName: "Ann" },
      { peerId: "b", displayName: "Bo" },
    ]);
    expect(peersFromTopology(null)).toEqual([]);
  });
});
