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
  /** Why it waits or how it ended, in the user's words. */
  note?: string;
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
  /** The empty text for a folder this device shared. */
  fromPeerId: string;
  toPeerId?: string;
  /** Files asked for, by name: the file offer's id that answered, or the empty text while none has. */
  requested?: Readonly<Record<string, string>>;
}

type Loose = Record<string, unknown>;
const isObject = (value: unknown): value is Loose => typeof value === "object" && value !== null;
const isText = (value: unknown): value is string => typeof value === "string";
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function asTransfer(value: unknown): TransferView | null {
  if (!isObject(value)) return null;
  const { fileId, fileName, fileSize, peerId, direction, progress, status, savedPath, note } = value;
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
    note: isText(note) ? note : undefined,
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

// A folder offer's view per session record: the session replaces a record
// when it changes, so an unchanged record keeps its view, and its card is
// not drawn again.
const dirViews = new WeakMap<object, DirOfferView | null>();

function asDirOffer(entry: unknown): DirOfferView | null {
  if (!isObject(entry)) return null;
  const known = dirViews.get(entry);
  if (known !== undefined) return known;
  let view: DirOfferView | null = null;
  if (isText(entry.dirId) && isText(entry.dirName) && isText(entry.fromPeerId) && Array.isArray(entry.files)) {
    const files = entry.files.filter((file): file is { name: string; size: number } => isObject(file) && isText(file.name) && isNumber(file.size));
    view = { dirId: entry.dirId, dirName: entry.dirName, fromPeerId: entry.fromPeerId, files };
    if (isText(entry.toPeerId)) view.toPeerId = entry.toPeerId;
    if (isObject(entry.requested)) {
      const requested: Record<string, string> = {};
      for (const [name, id] of Object.entries(entry.requested)) if (isText(id)) requested[name] = id;
      view.requested = requested;
    }
  }
  dirViews.set(entry, view);
  return view;
}

export function readDirOffers(value: readonly unknown[]): DirOfferView[] {
  const out: DirOfferView[] = [];
  for (const entry of value) {
    const view = asDirOffer(entry);
    if (view) out.push(view);
  }
  return out;
}

/** The folder offers of one conversation: those the peer made and those made to it. */
export function dirOffersWith(offers: readonly DirOfferView[], peerId: string): DirOfferView[] {
  return offers.filter((offer) => offer.fromPeerId === peerId || (offer.fromPeerId === "" && offer.toPeerId === peerId));
}

/** What a folder card's line for one file says and whether it can still be asked for. */
export function dirFileState(
  offer: DirOfferView,
  name: string,
  transfers: ReadonlyMap<string, TransferView>,
): { label: string; canRequest: boolean } {
  const requested = offer.requested?.[name];
  if (requested === undefined) return { label: "download", canRequest: true };
  if (requested === "") return { label: "requested", canRequest: false };
  const transfer = transfers.get(requested);
  if (!transfer) return { label: "offered: accept it below", canRequest: false };
  if (transfer.status === "complete") return { label: "received", canRequest: false };
  if (transfer.status === "error") return { label: "failed: download again", canRequest: true };
  if (transfer.status === "interrupted") return { label: "paused", canRequest: false };
  return { label: "receiving", canRequest: false };
}

/** Where a received file went: its saved name and the folder it is in. */
export function savedPlace(savedPath: string): { name: string; folder: string } {
  const cut = Math.max(savedPath.lastIndexOf("/"), savedPath.lastIndexOf("\\"));
  return cut < 0 ? { name: savedPath, folder: "" } : { name: savedPath.slice(cut + 1), folder: savedPath.slice(0, cut) || "/" };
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
