// The protocol areas the session drives, each as the few operations it calls.
// An area the interface does not have (yet) is simply absent: its steps are
// skipped and its operations in the network context do nothing, so a missing
// area is visible as a missing feature, never as a stand-in.

import type { ContactRecord, IdentityInfo, KnownKeyRecord } from "../../base/records";
import type { PeerMessageHandler, RegisteredMessageType } from "../protocol/dispatcher";
import type { Ref, SendContext, SyncContext } from "../../stores/session/contexts";

export type PeerHandlerTable = Partial<Record<RegisteredMessageType, PeerMessageHandler>>;

/** Sends one text to the peer the sender was made for; false when nothing went out. */
export type PeerSender = (text: string) => boolean;

export interface NotificationArea {
  initNotificationPermission(): Promise<unknown> | unknown;
  prepareNotificationSound(): Promise<unknown> | unknown;
}

/** What the start-up hands the message area when it reads the other stores beside it. */
export interface MessageLoadStart {
  /** The own peer id, read once by the start-up; "" when it could not be read. */
  ownPeerId: Promise<string>;
  /** Settles once the groups and the peers' rotations are in memory: the messages are filed by them. */
  after: Promise<unknown>;
  /** Called once the newest messages are in memory; the area's other loads (reactions, housekeeping) may go on. */
  onShown?: () => void;
}

export interface MessageArea {
  /** Issues its reads at once; takes no record into memory before `start.after` settles. */
  loadMessages(start?: MessageLoadStart): Promise<unknown>;
  /**
   * Holds back the reading of older pages of the history until the returned
   * release is called: the start-up keeps its own reads and the first paint
   * ahead of them.
   */
  holdOlderPages?(): () => void;
  loadDisplayNames(records: readonly KnownKeyRecord[]): void;
  setDisplayName(peerId: string, name: string): void;
  groupReceivedMessageIds(groupId: string, ownPeerId: string): Map<string, string[]>;
  /** Peers' old ids to their current ids: the old ids' messages are filed under the current ones. */
  setPeerAliases?(aliases: ReadonlyMap<string, string>): void;
}

export interface ContactArea {
  loadContacts(): Promise<unknown>;
  migrateKnownKeysToContacts(): Promise<unknown>;
  getContact(peerId: string): ContactRecord | undefined;
  getAcceptedContacts(): readonly ContactRecord[];
  /** Calls back on every change of the contact list; returns the unsubscribe. */
  subscribeContacts(callback: () => void): () => void;
  setContactRequestSender(sender: ((targetPeerId: string, displayName: string) => void) | null): void;
  clearContactRequestQueue(): void;
  /** Peers a request went to in this session (the flows own the set). */
  readonly contactRequestsSent: ReadonlySet<string>;
  sendContactRequest(ctx: { identityRef: Ref<IdentityInfo | null> }, peerId: string): Promise<unknown>;
  respondToContactRequest(ctx: SendContext, peerId: string, accepted: boolean): Promise<unknown>;
  receiveRelayedContactRequest(fromPeerId: string, displayName: string): Promise<unknown>;
  /** A peer's identity rotated: its record moves to the new id (name, order, added time). */
  moveContact?(oldPeerId: string, newPeerId: string): Promise<unknown>;
  contactStepsOnChannelOpen(ctx: SendContext, peerId: string): void;
  peerHandlers: PeerHandlerTable;
}

export interface MessagingArea {
  sendChatMessage(ctx: SendContext, peerId: string, body: string, replyTo?: string | null): Promise<unknown>;
  sendTypingIndicator(ctx: SendContext, peerId: string, isTyping: boolean): unknown;
  sendReadReceipts(ctx: SendContext, peerId: string): unknown;
  retryMessage(ctx: SendContext, peerId: string, messageId: string): unknown;
  sendReaction(ctx: SendContext, peerId: string, messageId: string, emoji: string): unknown;
  sendEditMessage(ctx: SendContext, peerId: string, messageId: string, newBody: string): Promise<unknown> | unknown;
  sendDeleteMessage(ctx: SendContext, peerId: string, messageId: string): unknown;
  flushQueuedMessages(ctx: SendContext, peerId: string): unknown;
  peerHandlers: PeerHandlerTable;
}

/** A group as the views receive it. */
export interface GroupInfo {
  id: string;
  name: string;
  members: string[];
}

export interface GroupArea {
  loadGroups(): Promise<unknown>;
  redistributeGroupKeys(ctx: SendContext, peerId: string): Promise<unknown>;
  createGroup(ctx: SendContext, name: string, memberIds: string[]): Promise<GroupInfo>;
  sendGroupMessage(ctx: SendContext, groupId: string, body: string, replyTo?: string | null): Promise<unknown> | unknown;
  sendGroupReaction(ctx: SendContext, groupId: string, messageId: string, emoji: string): unknown;
  sendGroupEditMessage(ctx: SendContext, groupId: string, messageId: string, newBody: string): unknown;
  sendGroupDeleteMessage(ctx: SendContext, groupId: string, messageId: string): unknown;
  removeGroupMember(ctx: SendContext, groupId: string, peerId: string): unknown;
  leaveGroup(ctx: SendContext, groupId: string): Promise<unknown>;
  /** The peers the user shares a group with: dialled like contacts. */
  coMemberIds?(ownId: string): string[];
  /** Calls back at every change of the groups; returns the unsubscribe. */
  subscribeGroups?(listener: () => void): () => void;
  /** A peer rotated its identity keys (or the user did): the new id takes the old one's place in every group. */
  replaceMember?(oldPeerId: string, newPeerId: string): Promise<unknown>;
  peerHandlers?: PeerHandlerTable;
}

/** Identity rotations: the user's own, presented to peers, and those taken from peers. */
export interface RotationArea {
  load(): Promise<unknown>;
  /** Old peer id to the id it is known under now. */
  peerAliases(): ReadonlyMap<string, string>;
  isRetiredPeer(peerId: string): boolean;
  /** The id a peer is known under now (itself when it never rotated). */
  currentId?(peerId: string): string;
  /** False when this rotation was taken before. */
  takePeerRotation(oldPeerId: string, newPeerId: string, record?: RotationRecordLike): boolean;
  /** Whether this device made the rotation to `newPeerId` (a peer may hand it back). */
  madeHere?(newPeerId: string): boolean;
  /** Hands a device still under a retired peer id the signed rotation we took from that id. */
  tellRetiredDevice?(peerId: string, send: PeerSender): boolean;
  recordOwnRotation(record: RotationRecordLike, presentedTo?: readonly string[]): Promise<unknown>;
  presentTo(peerId: string, ownId: string, send: PeerSender): number;
}

export interface RotationRecordLike {
  oldPublicKey: string;
  newPublicKey: string;
  signature: string;
  x25519PublicKey?: string;
  x25519Signature?: string;
}

export interface SyncArea {
  loadBookmarks(map: Map<string, unknown>): Promise<unknown>;
  startSync(ctx: SyncContext, peerId: string): unknown;
  schedulePush(ctx: SyncContext): unknown;
  /** A gap showed in what the peer shares with the user: ask it again (rate-limited). */
  requestOnGap?(ctx: SyncContext, peerId: string): unknown;
  peerHandlers?: PeerHandlerTable;
}

export interface FileManagerLike {
  sendOffer(peerId: string, path: string, send: PeerSender, identity: IdentityInfo | null): Promise<unknown>;
  sendDirOffer(peerId: string, dirPath: string, files: unknown, send: PeerSender): unknown;
  acceptOffer(peerId: string, fileId: string, send: PeerSender): unknown;
  requestFromDir(dirId: string, fileName: string, send: PeerSender): unknown;
  getOffers(): unknown[];
  getDirOffers(): unknown[];
  getTransfers(): unknown[];
  getResumableTransfers(peerId: string): Array<{ fileId: string }>;
  requestResume(fileId: string, send: PeerSender): unknown;
  markErrorForPeer(peerId: string): void;
  /** The channel to the peer opened: accepts the user gave while it was away go out. */
  sendWaitingAccepts?(peerId: string, send: PeerSender): void;
  /** The peer left the network map. */
  peerLeftMap?(peerId: string): void;
}

export interface FileArea {
  /** One manager per session; `onChanged` runs after every change the views show. */
  createManager(onChanged: () => void): FileManagerLike;
  peerHandlers?: PeerHandlerTable;
}

export interface CallArea {
  /** The session ended: its call is cleaned up and the views see no call. */
  end(): void;
}

/** Every area the session can drive; the wiring fills in those that exist. */
export interface SessionAreas {
  notifications?: NotificationArea;
  messages?: MessageArea;
  contacts?: ContactArea;
  messaging?: MessagingArea;
  groups?: GroupArea;
  sync?: SyncArea;
  files?: FileArea;
  calls?: CallArea;
  rotations?: RotationArea;
  /** Receive handlers of areas without operations here ("known-servers"). */
  extraPeerHandlers?: PeerHandlerTable;
  /** The settings the areas read while they load, read ahead in one call. */
  startSettings?: readonly string[];
}
