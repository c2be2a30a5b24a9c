// The records file transfer keeps and shows, and what it needs of the rest
// of the interface (the back end's file commands, the peers' channels, the
// conversation entries of offers).

import type { DirEntry } from "../../base/records";

export type TransferStatus = "pending" | "transferring" | "complete" | "error" | "interrupted";

/**
 * One file on its way, by file id.
 *
 * `status` of a send: "pending" offered and not yet accepted (also while the
 * channel is down: the offer stands until its keep time ends);
 * "transferring" its loop runs; "interrupted" the channel closed under it
 * (an accept or a resume starts it again); "complete"; "error".
 *
 * `status` of a receive: "pending" accepted while the peer was offline (the
 * accept waits for the channel); "transferring" the accept went out or
 * chunks come; "interrupted" cut with chunks held (a resume goes on);
 * "complete" saved; "error".
 */
export interface FileTransfer {
  fileId: string;
  fileName: string;
  fileSize: number;
  peerId: string;
  direction: "send" | "receive";
  progress: number;
  status: TransferStatus;
  /** A send: the local source path; a receive: the path written. */
  savedPath?: string;
  fileHash?: string;
  receivedChunks?: number;
  totalChunks?: number;
  /** Why a transfer ended or waits, in the user's words ("offer expired", "waiting for the peer"). */
  note?: string;
}

export interface FileOffer {
  fileId: string;
  fileName: string;
  fileSize: number;
  fromPeerId: string;
}

export interface DirOffer {
  dirId: string;
  dirName: string;
  files: { name: string; size: number }[];
  /** The offering peer; the empty text for an offer this device made. */
  fromPeerId: string;
  /** Set on an offer this device made: the peer it went to. */
  toPeerId?: string;
  /** Files asked for, by name, with the id of the file offer that answered (the empty text while none has). */
  requested?: Record<string, string>;
}

export interface SharedFile {
  name: string;
  path: string;
  size: number;
}

export type ResumeRejectReason = "no-state" | "file-modified" | "unknown";

/** The back end as file transfer uses it. */
export interface FileCommands {
  listDirectory(path: string): Promise<DirEntry[]>;
  readFileChunk(path: string, offset: number, length: number): Promise<string>;
  /** The same read, its bytes as they are (what a send reads its chunks with). */
  readFileBytes(path: string, offset: number, length: number): Promise<Uint8Array>;
  getDownloadsDir(): Promise<string>;
  /** A save in pieces: a token, pieces in order, then the path written (never over an existing file). */
  saveBegin(path: string): Promise<string>;
  /** Appends the chunks, one after the other, to the open save. */
  saveAppend(token: string, chunks: readonly Uint8Array[]): Promise<void>;
  saveCommit(token: string): Promise<string>;
  saveAbort(token: string): Promise<void>;
}

/** What the sender may know of a peer's channel; null when there is none. */
export interface ChannelProbe {
  bufferedAmount(peerId: string): number | null;
  maxMessageSize(peerId: string): number | null;
  /** Resolves once the peer's queue is at most `limit` bytes (true) or its channel is gone (false). */
  whenBufferedAtMost?(peerId: string, limit: number): Promise<boolean>;
}

export interface ConversationEntries {
  createFileOfferEntry(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    fileId: string,
    fileName: string,
    fileSize: number,
  ): unknown;
  addMessage(message: never): unknown;
}

/** Where ended transfers are remembered across restarts (the cards' last word). */
export interface TransferMemory {
  load(): FileTransfer[];
  save(transfers: FileTransfer[]): void;
}

export interface FileManagerDeps {
  commands: FileCommands;
  channels: ChannelProbe;
  entries?: ConversationEntries;
  memory?: TransferMemory;
  newFileId: () => string;
  newUuid: () => string;
  onChanged: () => void;
  /** A pause of the send loop; the default is a timer. */
  sleep?: (ms: number) => Promise<void>;
}

/** What an offer of the user's came to: null when it went out, else the text the composer shows. */
export type OfferOutcome = string | null;
