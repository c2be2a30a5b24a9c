// The one object every view reads of the session: its state and operations.
// A view outside a session reads `DEFAULT_NETWORK_CONTEXT`: nothing
// connected, nothing known, operations that do nothing.

import type { IdentityInfo } from "../../base/records";
import type { PresenceStatus, Topology } from "../discovery/types";
import type { KeyWarning } from "../protocol/keyExchange";
import type { KeyRotationNotice, SessionPeer } from "../../stores/session/contexts";
import type { GroupInfo } from "./areas";

export interface NetworkContextValue {
  connected: boolean;
  reconnectAttempt: number;
  hopping: boolean;
  peers: SessionPeer[];
  identity: IdentityInfo | null;
  connectedPeerIds: ReadonlySet<string>;
  getPeerPresence: (peerId: string) => PresenceStatus;
  /** Settles once the message is on the channel, held as queued, or given up (never rejects). */
  sendChatMessage: (peerId: string, body: string, replyTo?: string | null) => Promise<void> | void;
  sendTypingIndicator: (peerId: string, isTyping: boolean) => void;
  getPeerX25519Key: (peerId: string) => string | null;
  peerKeyVersion: number;
  /** Null when the offer went out; otherwise why not, in the user's words. */
  sendFileOffer: (peerId: string, filePath: string) => Promise<string | null | void>;
  sendDirOffer: (peerId: string, dirPath: string, files: unknown) => void;
  acceptFileOffer: (peerId: string, fileId: string) => void;
  requestFileFromDir: (peerId: string, dirId: string, fileName: string) => void;
  fileOffers: readonly unknown[];
  dirOffers: readonly unknown[];
  fileTransfers: readonly unknown[];
  keyWarnings: ReadonlyMap<string, KeyWarning>;
  dismissKeyWarning: (peerId: string) => Promise<void>;
  sendReadReceipts: (peerId: string) => void;
  sendGroupReadReceipts: (groupId: string) => void;
  createGroup: (name: string, memberIds: string[]) => Promise<GroupInfo>;
  /** Resolves once the post has left or waits for its members (the composer holds the text until then). */
  sendGroupMessage: (groupId: string, body: string, replyTo?: string | null) => Promise<void> | void;
  retryMessage: (peerId: string, messageId: string) => void;
  sendReaction: (peerId: string, messageId: string, emoji: string) => void;
  sendEditMessage: (peerId: string, messageId: string, newBody: string) => void;
  sendDeleteMessage: (peerId: string, messageId: string) => void;
  sendGroupReaction: (groupId: string, messageId: string, emoji: string) => void;
  sendGroupEditMessage: (groupId: string, messageId: string, newBody: string) => void;
  sendGroupDeleteMessage: (groupId: string, messageId: string) => void;
  removeGroupMember: (groupId: string, peerId: string) => void;
  leaveGroup: (groupId: string) => Promise<void>;
  sendContactRequest: (peerId: string) => void;
  respondToContactRequest: (peerId: string, accepted: boolean) => void;
  peerVersions: ReadonlyMap<string, string>;
  topology: Topology | null;
  connectedServerUrl: string | null;
  switchNode: (serverUrl: string) => void;
  keyRotations: readonly KeyRotationNotice[];
  dismissKeyRotation: (oldPeerId: string) => void;
  /** Resolves once the notices have left (at most about 2 s). */
  broadcastKeyRotation: (oldPublicKey: string, newPublicKey: string, signature: string) => Promise<void> | void;
  reconnectingPeerIds: ReadonlySet<string>;
  /** The id this identity moved to on another device (this device then sends nothing), or null. */
  identityMoved: string | null;
  /** Stores the display name and uses it at once (footer, messages, the next announcement). */
  updateDisplayName: (name: string) => Promise<void>;
}

/** The keys in their fixed order; the value objects are built in this order too. */
export const NETWORK_CONTEXT_KEYS = [
  "connected",
  "reconnectAttempt",
  "hopping",
  "peers",
  "identity",
  "connectedPeerIds",
  "getPeerPresence",
  "sendChatMessage",
  "sendTypingIndicator",
  "getPeerX25519Key",
  "peerKeyVersion",
  "sendFileOffer",
  "sendDirOffer",
  "acceptFileOffer",
  "requestFileFromDir",
  "fileOffers",
  "dirOffers",
  "fileTransfers",
  "keyWarnings",
  "dismissKeyWarning",
  "sendReadReceipts",
  "sendGroupReadReceipts",
  "createGroup",
  "sendGroupMessage",
  "retryMessage",
  "sendReaction",
  "sendEditMessage",
  "sendDeleteMessage",
  "sendGroupReaction",
  "sendGroupEditMessage",
  "sendGroupDeleteMessage",
  "removeGroupMember",
  "leaveGroup",
  "sendContactRequest",
  "respondToContactRequest",
  "peerVersions",
  "topology",
  "connectedServerUrl",
  "switchNode",
  "keyRotations",
  "dismissKeyRotation",
  "broadcastKeyRotation",
  "reconnectingPeerIds",
  "identityMoved",
  "updateDisplayName",
] as const satisfies readonly (keyof NetworkContextValue)[];

// Fails to compile when the list and the interface stop naming the same keys.
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : never) : never;
const keysMatch: Same<(typeof NETWORK_CONTEXT_KEYS)[number], keyof NetworkContextValue> = true;
void keysMatch;

/** Puts the fields into the fixed key order. */
export function orderNetworkContext(value: NetworkContextValue): NetworkContextValue {
  const out = {} as Record<string, unknown>;
  for (const key of NETWORK_CONTEXT_KEYS) out[key] = value[key];
  return out as unknown as NetworkContextValue;
}

/** The group a `createGroup` yields where no group could be made. */
export function emptyGroup(): GroupInfo {
  return { id: "", name: "", members: [] };
}

const nothing = () => {};
const nothingAsync = async () => {};

export const DEFAULT_NETWORK_CONTEXT: NetworkContextValue = Object.freeze(
  orderNetworkContext({
    connected: false,
    reconnectAttempt: 0,
    hopping: false,
    peers: [],
    identity: null,
    connectedPeerIds: new Set<string>(),
    getPeerPresence: () => "offline",
    sendChatMessage: nothing,
    sendTypingIndicator: nothing,
    getPeerX25519Key: () => null,
    peerKeyVersion: 0,
    sendFileOffer: nothingAsync,
    sendDirOffer: nothing,
    acceptFileOffer: nothing,
    requestFileFromDir: nothing,
    fileOffers: [],
    dirOffers: [],
    fileTransfers: [],
    keyWarnings: new Map(),
    dismissKeyWarning: nothingAsync,
    sendReadReceipts: nothing,
    sendGroupReadReceipts: nothing,
    createGroup: async () => emptyGroup(),
    sendGroupMessage: nothing,
    retryMessage: nothing,
    sendReaction: nothing,
    sendEditMessage: nothing,
    sendDeleteMessage: nothing,
    sendGroupReaction: nothing,
    sendGroupEditMessage: nothing,
    sendGroupDeleteMessage: nothing,
    removeGroupMember: nothing,
    leaveGroup: nothingAsync,
    sendContactRequest: nothing,
    respondToContactRequest: nothing,
    peerVersions: new Map(),
    topology: null,
    connectedServerUrl: null,
    switchNode: nothing,
    keyRotations: [],
    dismissKeyRotation: nothing,
    broadcastKeyRotation: nothing,
    reconnectingPeerIds: new Set<string>(),
    identityMoved: null,
    updateDisplayName: nothingAsync,
  }),
);
