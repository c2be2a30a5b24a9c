// The calls area of a session: one call controller for as long as the
// session lives, publishing to the page's call store, with its bridge in the
// session's slot so received call messages, remote tracks and closed
// channels reach it.

import { metaSetting } from "../../base/config";
import { callStore } from "../../stores/calls/callStore";
import type { CallStore } from "../../stores/calls/callStore";
import { getIceServers } from "../peer/iceServers";
import { CallController } from "./callController";
import type { CallConnection, CallControllerDeps } from "./callController";

/** The STUN server for a bot's voice connection; unset by default, so no outside party is asked. */
export function configuredVoiceStunServer(doc?: Pick<Document, "querySelector">): string | null {
  const url = metaSetting("corvalin-voice-stun-url", doc);
  return url !== null && /^stuns?:/i.test(url) ? url : null;
}

export interface CallAreaParts {
  bridgeRef: CallControllerDeps["bridgeRef"];
  getConnection: (peerId: string) => CallConnection | undefined;
  wire: (message: object) => string;
  isBotPeer: (peerId: string) => boolean;
  isRelayConnected: () => boolean;
  localPeerId: () => string | null;
  store?: CallStore;
  media?: CallControllerDeps["media"];
}

export interface CallAreaHandle {
  controller: CallController;
  /** The session ended: the call is cleaned up and the views see no call. */
  end(): void;
}

export function createCallArea(parts: CallAreaParts): CallAreaHandle {
  const store = parts.store ?? callStore;
  const owner = {};
  store.claim(owner);
  const controller = new CallController({
    getConnection: parts.getConnection,
    wire: parts.wire,
    bridgeRef: parts.bridgeRef,
    onChange: (value) => store.publish(owner, value),
    isBotPeer: parts.isBotPeer,
    isRelayConnected: parts.isRelayConnected,
    localPeerId: parts.localPeerId,
    getIceServers,
    voiceStunServer: () => configuredVoiceStunServer(),
    media: parts.media,
  });
  store.publish(owner, controller.getContext());
  return {
    controller,
    end() {
      controller.dispose();
      store.release(owner);
    },
  };
}
