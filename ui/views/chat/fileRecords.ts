// The file-transfer records the session hands the views, read defensively:
// the session types them loosely, and a record that does not have the shape
// a card needs is left out rather than drawn half.

import type { FileOfferBody } from "../../stores/messages";
import type { TransferStatus } from "../common/files";

export interface TransferView {
  fileId: string;
  fileName: string;
  fileSize: number;
  peerId: string;
  direction: "send" | "receive";
  progress: number;
  status: TransferStatus;
  savedPath?: string;
}

export interface FileOfferView {
  fileId: string;
  fileName: string;
  fileSize: number;
  fromPeerId: string;
}

export interface DirOfferView {
  dirId: string;
  dirName: string;
  files: { name: string; size: number }[];
  fromPeerId: string;
}

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => typeof value === "object" && value !== null;
const isText = (value: unknown): value is string => typeof value === "string";
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function asTransfer(value: unknown): TransferView | null {
  if (!isObject(value)) return null;
  const { fileId, fileName, fileSize, peerId, direction, progress, status, savedPath } = value;
  if (!isText(fileId) || !isText(fileName) || !isNumber(fileSize) || !isText(peerId) || !isText(status)) return null;
  if (direction !== "send" && direction !== "receive") return null;
  return {
    fileId,
    fileName,
    fileSize,
    peerId,
    direction,
    progress: isNumber(progress) ? progress : 0,
    status,
    savedPath: isText(savedPath) ? savedPath : undefined,
  };
}

/** The transfers by file id, whether the session gives a map, a list or an object. */
export function readTransfers(value: unknown): Map<string, TransferView> {
  const out = new Map<string, TransferView>();
  const entries: unknown[] =
    value instanceof Map ? [...value.values()] : Array.isArray(value) ? value : isObject(value) ? Object.values(value) : [];
  for (const entry of entries) {
    const transfer = asTransfer(entry);
    if (transfer) out.set(transfer.fileId, transfer);
  }
  return out;
}

export function readFileOffers(value: readonly unknown[]): FileOfferView[] {
  return value.filter(
    (entry): entry is FileOfferView =>
      isObject(entry) && isText(entry.fileId) && isText(entry.fileName) && isNumber(entry.fileSize) && isText(entry.fromPeerId),
  );
}

export function readDirOffers(value: readonly unknown[]): DirOfferView[] {
  const out: DirOfferView[] = [];
  for (const entry of value) {
    if (!isObject(entry) || !isText(entry.dirId) || !isText(entry.dirName) || !isText(entry.fromPeerId) || !Array.isArray(entry.files)) continue;
    const files = entry.files.filter((file): file is { name: string; size: number } => isObject(file) && isText(file.name) && isNumber(file.size));
    out.push({ dirId: entry.dirId, dirName: entry.dirName, fromPeerId: entry.fromPeerId, files });
  }
  return out;
}

/** The body of a file-offer entry, or null when it is not one. */
export function parseFileOfferBody(body: string): FileOfferBody | null {
  try {
    const value: unknown = JSON.parse(body);
    if (!isObject(value) || !isText(value.fileId) || !isText(value.fileName) || !isNumber(value.fileSize)) return null;
    return { fileId: value.fileId, fileName: value.fileName, fileSize: value.fileSize };
  } catch {
    return null;
  }
}
