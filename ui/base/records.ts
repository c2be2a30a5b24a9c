// Records that cross the command bridge, with the back end's JSON keys:
// identity and file records in snake case, database records in camel case.
// Back-end times are whole seconds; message times are milliseconds.

export interface IdentityInfo {
  public_key: string;
  fingerprint: string;
  display_name: string;
}

export interface RotationResult {
  old_public_key: string;
  new_public_key: string;
  signature: string;
}

export interface ChatMessagePayload {
  id: string;
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  body: string;
  timestamp: number;
  encrypted?: boolean;
  messageType?: string;
  replyTo?: string;
  expiresAt?: number;
  /** The author's signature of the message (of its last edit once edited), hex; absent when it came unsigned. */
  signature?: string;
}

/** Delivery levels as stored: a level never goes down. */
export type DeliveryLevel = 0 | 1 | 2 | 3;

export interface MessageRecord {
  id: string;
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  body: string;
  timestamp: number;
  encrypted: boolean;
  messageType: string;
  replyTo: string;
  edited: boolean;
  editedAt: number;
  deliveryStatus: DeliveryLevel;
  expiresAt: number;
  signature?: string;
}

export interface IndexMessagePayload {
  messageId: string;
  plaintextBody: string;
  senderName: string;
  timestamp: number;
}

export interface SearchResult {
  messageId: string;
  /** Matches come wrapped in "<mark>"/"</mark>": render as text, never as markup. */
  snippet: string;
  senderName: string;
  timestamp: number;
}

export interface ReactionRecord {
  messageId: string;
  peerId: string;
  emoji: string;
}

export interface KnownKeyRecord {
  peerId: string;
  x25519Public: string;
  firstSeen: number;
  lastSeen: number;
  displayName: string;
}

export type ContactStatus = "accepted" | "pending";
export type ContactDirection = "outgoing" | "incoming";

export interface ContactRecord {
  peerId: string;
  displayName: string;
  addedAt: number;
  status: ContactStatus;
  direction: ContactDirection;
}

export interface GroupRecord {
  id: string;
  name: string;
  createdAt: number;
  members: string[];
  creatorPeerId: string;
}

export interface GroupKeyRecord {
  groupId: string;
  symmetricKey: string;
}

export interface CrChange {
  table: string;
  pk: string;
  cid: string;
  val: string | null;
  colVersion: number;
  dbVersion: number;
  siteId: string;
  cl: number;
  seq: number;
}

export interface CrSyncStateRecord {
  peerId: string;
  siteId: string;
  lastSeenVersion: number;
}

export interface CrashReportPayload {
  id: string;
  timestamp: number;
  error: string;
  stack: string;
  appVersion: string;
  os: string;
  source: string;
}

export interface DirEntry {
  name: string;
  size: number;
  is_dir: boolean;
  path: string;
}
