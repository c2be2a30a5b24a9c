// "Share folder": the user picks a folder in the dialog (which lets the page
// list it and read its direct plain files, nothing deeper), and its files
// are offered to the peer as one folder offer.

import type { DirEntry } from "../../base/records";
import type { SharedFile } from "./fileTransferManager";

export interface ShareFolderDeps {
  pickFolder(): Promise<string | string[] | null>;
  listDirectory(path: string): Promise<DirEntry[]>;
  sendDirOffer(peerId: string, dirPath: string, files: SharedFile[]): unknown;
}

/** The folder offered, or null when the user picked none. */
export async function shareFolder(deps: ShareFolderDeps, peerId: string): Promise<string | null> {
  const picked = await deps.pickFolder();
  const dir = Array.isArray(picked) ? picked[0] : picked;
  if (typeof dir !== "string" || dir === "") return null;
  const entries = await deps.listDirectory(dir);
  const files = entries.filter((e) => !e.is_dir).map((e) => ({ name: e.name, path: e.path, size: e.size }));
  deps.sendDirOffer(peerId, dir, files);
  return dir;
}
