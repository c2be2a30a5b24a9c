// Folder offers: a peer offers the plain files of one folder, and the other
// side asks for them one by one; each request is answered with an ordinary
// file offer. A repeated request for the same file is the same offer again,
// and requests count against the asking peer's own budget only.

import { log } from "../../base/log";
import { errorText } from "../../base/shell";
import type { PeerSender } from "../network/areas";
import { peer8 } from "../protocol/limits";
import { MAX_DIR_FILES, MAX_DIR_OFFERS_PER_PEER } from "./limits";
import { lastComponent } from "./names";
import { checkOffer, offerAs, sendOfferText } from "./sending";
import type { FileState } from "./state";
import type { DirOffer, SharedFile } from "./types";

function isSharedFileList(value: unknown): value is SharedFile[] {
  return (
    Array.isArray(value) &&
    value.every(
      (f) => typeof f === "object" && f !== null && typeof f.name === "string" && typeof f.path === "string" && typeof f.size === "number",
    )
  );
}

const requestKey = (peerId: string, dirId: string, fileName: string) => `${peerId}\n${dirId}\n${fileName}`;

/** Offers the files of a folder to a peer; false when nothing went out. */
export function sendDirOffer(s: FileState, peerId: string, dirPath: string, files: unknown, send: PeerSender): boolean {
  if (!isSharedFileList(files)) {
    log.file.warn("dir offer without a list of files");
    return false;
  }
  if (files.length > MAX_DIR_FILES) {
    log.file.warn(`dir offer too large (${files.length} files)`);
    return false;
  }
  const dirId = s.deps.newUuid();
  const trimmed = dirPath.replace(/[/\\]+$/, "");
  const dirName = lastComponent(trimmed) || trimmed;
  const listed = files.map((f) => ({ name: f.name, size: f.size }));
  const text = JSON.stringify({ type: "dir-offer", dirId, dirName, files: listed });
  const limit = s.deps.channels.maxMessageSize(peerId);
  const bytes = new TextEncoder().encode(text).length;
  if (limit !== null && bytes > limit) {
    log.file.warn(`dir offer too large for one message (${bytes} bytes, the channel carries ${limit})`);
    return false;
  }
  const byName = new Map<string, string>();
  for (const f of files) byName.set(f.name, f.path);
  s.dirPaths.set(dirId, { peerId, files: byName });
  if (!send(text)) return false;
  // The sender's own conversation shows what it shared.
  s.dirOffersList = [...s.dirOffersList, { dirId, dirName, files: listed, fromPeerId: "", toPeerId: peerId }];
  s.changed();
  return true;
}

export function handleIncomingDirOffer(s: FileState, peerId: string, dirId: string, dirName: string, files: { name: string; size: number }[]): void {
  if (files.length > MAX_DIR_FILES) {
    log.file.warn(`rejected dir offer (${files.length} files)`);
    return;
  }
  const entry: DirOffer = { dirId, dirName, files: files.map((f) => ({ name: f.name, size: f.size })), fromPeerId: peerId };
  const at = s.dirOffersList.findIndex((o) => o.dirId === dirId && o.fromPeerId === peerId);
  if (at >= 0) {
    s.dirOffersList = s.dirOffersList.map((o, i) => (i === at ? { ...entry, requested: o.requested } : o));
  } else {
    if (s.dirOffersList.filter((o) => o.fromPeerId === peerId).length >= MAX_DIR_OFFERS_PER_PEER) {
      log.file.warn(`too many directory offers from ${peer8(peerId)}... — rejecting dir offer`);
      return;
    }
    s.dirOffersList = [...s.dirOffersList, entry];
  }
  s.changed();
}

/** Replaces the folder offer at `at` with one whose file `name` is marked `fileId` (the empty text: asked, not yet offered). */
function markRequested(s: FileState, at: number, name: string, fileId: string): void {
  const offer = s.dirOffersList[at];
  const next: DirOffer = { ...offer, requested: { ...offer.requested, [name]: fileId } };
  s.dirOffersList = s.dirOffersList.map((o, i) => (i === at ? next : o));
}

export function requestFromDir(s: FileState, dirId: string, fileName: string, send: PeerSender): void {
  const sent = send(JSON.stringify({ type: "file-request", dirId, fileName }));
  const at = s.dirOffersList.findIndex((o) => o.dirId === dirId && o.fromPeerId !== "");
  if (!sent || at < 0) return;
  const offer = s.dirOffersList[at];
  s.dirRequests.set(requestKey(offer.fromPeerId, dirId, fileName), dirId);
  if (offer.requested?.[fileName] !== "") markRequested(s, at, fileName, "");
  s.changed();
}

/** An offer from a peer that answers a request of ours: the folder card learns the file's id. */
export function answerDirRequest(s: FileState, peerId: string, fileName: string, fileId: string): boolean {
  for (const [key, dirId] of s.dirRequests) {
    if (key !== requestKey(peerId, dirId, fileName)) continue;
    s.dirRequests.delete(key);
    const at = s.dirOffersList.findIndex((o) => o.dirId === dirId && o.fromPeerId === peerId);
    if (at >= 0) markRequested(s, at, fileName, fileId);
    return true;
  }
  return false;
}

/** A file asked for from a folder offer: offered like any other, with progress, limits and resume. */
export async function handleFileRequest(s: FileState, peerId: string, dirId: string, fileName: string, send: PeerSender): Promise<void> {
  const dir = s.dirPaths.get(dirId);
  const path = dir?.peerId === peerId ? dir.files.get(fileName) : undefined;
  if (path === undefined) return;
  const key = requestKey(peerId, dirId, fileName);
  for (const [fileId, pending] of s.pendingPaths) {
    if (pending.dirKey !== key) continue;
    const status = s.transfers.get(fileId)?.status;
    // Asked again: the same offer again, never a second send.
    if (status === "pending" || status === "interrupted") sendOfferText(s, fileId, send);
    if (status === "pending" || status === "interrupted" || status === "transferring") return;
  }
  try {
    const checked = await checkOffer(s, path, peerId, { tooLarge: "requested file too large", tooMany: "too many in-flight transfers — rejecting request" });
    if ("refusal" in checked) return;
    await offerAs(s, s.deps.newUuid(), peerId, path, checked.entry, send, key);
  } catch (err) {
    log.file.warn("file request failed:", errorText(err));
  }
}
