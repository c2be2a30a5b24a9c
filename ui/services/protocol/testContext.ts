// A handler context for tests, with every callback recorded.

import { vi } from "vitest";
import { ConnectionManager } from "../peer/connectionManager";
import { makeHandlerContext } from "../../stores/session/contexts";
import type { HandlerContext, SessionPeer } from "../../stores/session/contexts";
import { TypingManager } from "../../stores/session/typingManager";

export function testContext(options: { keys?: Record<string, string>; peers?: SessionPeer[]; localPeerId?: string } = {}) {
  const calls = {
    onKeyVerified: vi.fn(),
    onKeyWarning: vi.fn(),
    onCallSignal: vi.fn(),
    onPeerVersion: vi.fn(),
    onKeyRotated: vi.fn(),
    onOwnIdentityMoved: vi.fn(),
  };
  const ctx: HandlerContext = makeHandlerContext({
    connMgr: new ConnectionManager(() => {}),
    fileMgr: null,
    typingMgr: new TypingManager(() => {}),
    identityRef: { current: null },
    peerX25519Ref: { current: new Map(Object.entries(options.keys ?? {})) },
    crSyncMap: new Map(),
    localSiteId: null,
    localPeerId: options.localPeerId ?? null,
    peers: options.peers ?? [],
    ...calls,
  });
  return { ctx, calls };
}
