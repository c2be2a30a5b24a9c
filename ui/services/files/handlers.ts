// The receive handlers of the file messages: each checks its message, then
// hands it to the session's manager. None waits for a send loop (the accept
// and resume handlers start one and return), so a file on its way never
// holds back the peer's other messages.

import { log } from "../../base/log";
import { incrementMetric } from "../../base/metrics";
import type { HandlerContext } from "../../stores/session/contexts";
import type { PeerHandlerTable, PeerSender } from "../network/areas";
import { peer8 } from "../protocol/limits";
import { isFiniteNumber, isInteger, isNonEmptyString, isRecord, isString } from "../protocol/validators";
import type { PeerMessage } from "../protocol/dispatcher";
import type { FileTransferManager, ResumeRejectReason } from "./fileTransferManager";

type Ctx = HandlerContext;

function managerOf(ctx: Ctx): FileTransferManager | null {
  return (ctx.fileMgr as FileTransferManager | null) ?? null;
}

function senderFor(ctx: Ctx, peerId: string): PeerSender {
  return (text) => ctx.connMgr.sendTo(peerId, text);
}

function rejected(type: string, peerId: string): void {
  log.webrtc.warn(`rejected invalid ${type} from`, `${peer8(peerId)}...`);
  incrementMetric("webrtc.rejected");
}

function displayNameOf(ctx: Ctx, peerId: string): string {
  const peer = ctx.peers.find((p) => p.peerId === peerId) as { displayName?: unknown } | undefined;
  return typeof peer?.displayName === "string" && peer.displayName !== "" ? peer.displayName : peer8(peerId);
}

function isFileList(v: unknown): v is { name: string; size: number }[] {
  return (
    Array.isArray(v) &&
    v.every((f) => isRecord(f) && isNonEmptyString(f.name) && isFiniteNumber(f.size) && f.size >= 0)
  );
}

export function receiveFileOffer(ctx: Ctx, peerId: string, m: PeerMessage): void {
  if (!isNonEmptyString(m.fileId) || !isNonEmptyString(m.fileName) || !isFiniteNumber(m.fileSize) || m.fileSize <= 0)
    return rejected("file-offer", peerId);
  managerOf(ctx)?.handleIncomingOffer(peerId, m.fileId, m.fileName, m.fileSize, ctx.identityRef.current, displayNameOf(ctx, peerId));
}

export function receiveFileAccept(ctx: Ctx, peerId: string, m: PeerMessage): void {
  if (!isNonEmptyString(m.fileId)) return rejected("file-accept", peerId);
  managerOf(ctx)?.handleAccept(peerId, m.fileId, senderFor(ctx, peerId));
}

export function receiveFileChunk(ctx: Ctx, peerId: string, m: PeerMessage): void {
  if (!isNonEmptyString(m.fileId) || !isInteger(m.chunkIndex) || !isInteger(m.totalChunks) || !isString(m.data))
    return rejected("file-chunk", peerId);
  managerOf(ctx)?.handleChunk(peerId, m.fileId, m.chunkIndex, m.totalChunks, m.data);
}

export function receiveResumeTransfer(ctx: Ctx, peerId: string, m: PeerMessage): Promise<void> | void {
  const ok =
    isNonEmptyString(m.fileId) &&
    isNonEmptyString(m.fileName) &&
    isFiniteNumber(m.fileSize) &&
    m.fileSize > 0 &&
    isString(m.fileHash) &&
    isInteger(m.receivedChunks) &&
    isInteger(m.totalChunks) &&
    m.receivedChunks >= 0 &&
    m.totalChunks > 0;
  if (!ok) return rejected("resume-transfer", peerId);
  // Only the answer is awaited; the chunks go out from a loop of their own.
  return managerOf(ctx)?.handleResumeRequest(
    peerId,
    m.fileId as string,
    m.fileName as string,
    m.fileSize as number,
    m.fileHash as string,
    m.receivedChunks as number,
    m.totalChunks as number,
    senderFor(ctx, peerId),
  );
}

export function receiveResumeAccept(ctx: Ctx, peerId: string, m: PeerMessage): void {
  if (!isNonEmptyString(m.fileId) || !isInteger(m.startChunk)) return rejected("resume-accept", peerId);
  managerOf(ctx)?.handleResumeAccept(peerId, m.fileId, m.startChunk);
}

export function receiveResumeReject(ctx: Ctx, peerId: string, m: PeerMessage): void {
  if (!isNonEmptyString(m.fileId)) return rejected("resume-reject", peerId);
  const reason: ResumeRejectReason = m.reason === "file-modified" || m.reason === "no-state" ? m.reason : "unknown";
  managerOf(ctx)?.handleResumeReject(peerId, m.fileId, reason);
}

export function receiveDirOffer(ctx: Ctx, peerId: string, m: PeerMessage): void {
  if (!isNonEmptyString(m.dirId) || !isNonEmptyString(m.dirName) || !isFileList(m.files)) return rejected("dir-offer", peerId);
  managerOf(ctx)?.handleIncomingDirOffer(peerId, m.dirId, m.dirName, m.files);
}

export function receiveFileRequest(ctx: Ctx, peerId: string, m: PeerMessage): Promise<void> | void {
  if (!isNonEmptyString(m.dirId) || !isNonEmptyString(m.fileName)) return rejected("file-request", peerId);
  return managerOf(ctx)?.handleFileRequest(peerId, m.dirId, m.fileName, senderFor(ctx, peerId));
}

export const filePeerHandlers: PeerHandlerTable = {
  "file-offer": receiveFileOffer,
  "file-accept": receiveFileAccept,
  "file-chunk": receiveFileChunk,
  "resume-transfer": receiveResumeTransfer,
  "resume-accept": receiveResumeAccept,
  "resume-reject": receiveResumeReject,
  "dir-offer": receiveDirOffer,
  "file-request": receiveFileRequest,
};
