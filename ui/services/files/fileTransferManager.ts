// Moving files between two peers over their data channel. The sender offers
// a file, the receiver's user accepts, the sender reads it in 64 KiB chunks
// through the back end and sends each as base64 text, paced on what the
// channel still holds; the receiver saves as the chunks come. A cut channel
// leaves a transfer waiting: a receive holding chunks asks for the rest
// when a channel opens again, a send goes on when the peer accepts or asks.
// A peer may also offer the plain files of a folder, from which the other
// side requests files one by one.
//
// The manager composes the sections, each in its own file over one shared
// state: local files, sending, receiving, saving, resume and folder offers.
// Send loops are started, never awaited, by the handlers: the per-peer
// dispatcher handles one message at a time, and a file's worth of chunks
// would hold back everything else that peer sends.

import type { IdentityInfo } from "../../base/records";
import type { PeerSender } from "../network/areas";
import * as dirs from "./dirOffers";
import { fileFingerprint, readChunk } from "./localFiles";
import * as receiving from "./receiving";
import * as resume from "./resume";
import * as sending from "./sending";
import { FileState } from "./state";
import type { DirOffer, FileManagerDeps, FileOffer, FileTransfer, OfferOutcome, ResumeRejectReason } from "./types";

export type {
  ChannelProbe,
  ConversationEntries,
  DirOffer,
  FileCommands,
  FileManagerDeps,
  FileOffer,
  FileTransfer,
  OfferOutcome,
  ResumeRejectReason,
  SharedFile,
  TransferMemory,
  TransferStatus,
} from "./types";
export { expectedChunkBytes } from "./receiving";

export class FileTransferManager {
  private readonly s: FileState;
  /** The copies views get, made again only after a change (so an unchanged list is the same list). */
  private shown: { transfers: FileTransfer[]; offers: FileOffer[] } | null = null;

  constructor(deps: FileManagerDeps) {
    this.s = new FileState({
      ...deps,
      onChanged: () => {
        this.shown = null;
        deps.onChanged();
      },
    });
  }

  // ---- views ---------------------------------------------------------------

  getTransfers(): FileTransfer[] {
    return this.views().transfers;
  }

  getOffers(): FileOffer[] {
    return this.views().offers;
  }

  /** The folder offers as kept: each entry is replaced on a change, so a card compares its offer by identity. */
  getDirOffers(): DirOffer[] {
    return this.s.dirOffersList;
  }

  getTransfer(fileId: string): FileTransfer | undefined {
    const t = this.s.transfers.get(fileId);
    return t ? { ...t } : undefined;
  }

  private views(): { transfers: FileTransfer[]; offers: FileOffer[] } {
    this.shown ??= {
      transfers: [...this.s.transfers.values()].map((t) => ({ ...t })),
      offers: this.s.offers.map((o) => ({ ...o })),
    };
    return this.shown;
  }

  getInflightTotals(forPeer?: string): { count: number; bytes: number } {
    return this.s.inflightTotals(forPeer);
  }

  /** Bytes of received chunks this page holds: those no receive has handed to its save yet. */
  getHeldBytes(): number {
    let bytes = 0;
    for (const buffer of this.s.chunkBuffers.values()) for (const slot of buffer.slots) bytes += slot?.length ?? 0;
    return bytes;
  }

  withinInflightLimits(size: number, forPeer?: string): boolean {
    return this.s.withinInflightLimits(size, forPeer);
  }

  updateTransfer(fileId: string, fields: Partial<FileTransfer>): void {
    this.s.updateTransfer(fileId, fields);
  }

  // ---- files of this device ------------------------------------------------

  fileFingerprint(path: string, size: number): Promise<string> {
    return fileFingerprint(this.s, path, size);
  }

  readChunk(path: string, index: number, size: number): Promise<string> {
    return readChunk(this.s, path, index, size);
  }

  // ---- sending -------------------------------------------------------------

  /** Null when the offer went out; otherwise what the composer tells the user. */
  sendOffer(peerId: string, path: string, send: PeerSender, identity: IdentityInfo | null): Promise<OfferOutcome> {
    return sending.sendOffer(this.s, peerId, path, send, identity);
  }

  handleAccept(peerId: string, fileId: string, send: PeerSender): void {
    sending.handleAccept(this.s, peerId, fileId, send);
  }

  startSending(fileId: string, path: string, peerId: string, send: PeerSender, start: number): Promise<void> {
    return sending.startSending(this.s, fileId, path, peerId, send, start);
  }

  // ---- receiving -----------------------------------------------------------

  handleIncomingOffer(peerId: string, fileId: string, fileName: string, fileSize: number, identity: IdentityInfo | null, displayName: string): void {
    receiving.handleIncomingOffer(this.s, peerId, fileId, fileName, fileSize, identity, displayName);
  }

  acceptOffer(peerId: string, fileId: string, send: PeerSender): void {
    receiving.acceptOffer(this.s, peerId, fileId, send);
  }

  /** The channel to the peer opened: accepts that waited for it go out. */
  sendWaitingAccepts(peerId: string, send: PeerSender): void {
    receiving.sendWaitingAccepts(this.s, peerId, send);
  }

  resetStallTimer(fileId: string): void {
    receiving.resetStallTimer(this.s, fileId);
  }

  handleChunk(peerId: string, fileId: string, index: number, total: number, data: string): void {
    receiving.handleChunk(this.s, peerId, fileId, index, total, data);
  }

  /** The peer's data channel closed: what was on its way with it stops and waits. */
  markErrorForPeer(peerId: string): void {
    receiving.markForPeer(this.s, peerId, true);
  }

  /** The peer left the network map: its files to this device stop waiting for the stall timer. */
  peerLeftMap(peerId: string): void {
    receiving.markForPeer(this.s, peerId, false);
  }

  // ---- resume --------------------------------------------------------------

  getResumableTransfers(peerId: string): FileTransfer[] {
    return resume.getResumableTransfers(this.s, peerId);
  }

  firstMissingChunk(fileId: string): number {
    return resume.firstMissingChunk(this.s, fileId);
  }

  requestResume(fileId: string, send: PeerSender): Promise<void> {
    return resume.requestResume(this.s, fileId, send);
  }

  handleResumeRequest(
    peerId: string,
    fileId: string,
    fileName: string,
    fileSize: number,
    _fileHash: string,
    received: number,
    total: number,
    send: PeerSender,
  ): Promise<void> {
    return resume.handleResumeRequest(this.s, peerId, fileId, fileName, fileSize, received, total, send);
  }

  handleResumeAccept(peerId: string, fileId: string, start: number): void {
    resume.handleResumeAccept(this.s, peerId, fileId, start);
  }

  handleResumeReject(peerId: string, fileId: string, reason: ResumeRejectReason): void {
    resume.handleResumeReject(this.s, peerId, fileId, reason);
  }

  // ---- directory offers ----------------------------------------------------

  sendDirOffer(peerId: string, dirPath: string, files: unknown, send: PeerSender): boolean {
    return dirs.sendDirOffer(this.s, peerId, dirPath, files, send);
  }

  handleIncomingDirOffer(peerId: string, dirId: string, dirName: string, files: { name: string; size: number }[]): void {
    dirs.handleIncomingDirOffer(this.s, peerId, dirId, dirName, files);
  }

  requestFromDir(dirId: string, fileName: string, send: PeerSender): void {
    dirs.requestFromDir(this.s, dirId, fileName, send);
  }

  handleFileRequest(peerId: string, dirId: string, fileName: string, send: PeerSender): Promise<void> {
    return dirs.handleFileRequest(this.s, peerId, dirId, fileName, send);
  }
}
