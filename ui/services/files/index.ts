// File transfer as one area of the session: a manager per session, fed the
// back end's file commands, the peer channels' queues and the conversation
// entries of offers.

import { newUlid } from "../../base/ids";
import type { FileArea, FileManagerLike } from "../network/areas";
import { backEndFileCommands } from "./backEnd";
import { FileTransferManager, type ChannelProbe, type ConversationEntries, type FileCommands } from "./fileTransferManager";
import { filePeerHandlers } from "./handlers";
import { storageMemory } from "./memory";

export { FileTransferManager } from "./fileTransferManager";
export type { DirOffer, FileOffer, FileTransfer, SharedFile } from "./fileTransferManager";
export { WAITING_FOR_PEER } from "./receiving";
export { safeReceivedName } from "./names";
export * from "./limits";

export interface FileAreaParts {
  channels: ChannelProbe;
  entries?: ConversationEntries;
  commands?: FileCommands;
}

export function fileArea(parts: FileAreaParts): FileArea {
  return {
    createManager(onChanged: () => void): FileManagerLike {
      return new FileTransferManager({
        commands: parts.commands ?? backEndFileCommands,
        channels: parts.channels,
        entries: parts.entries,
        memory: storageMemory(typeof localStorage === "undefined" ? undefined : localStorage),
        newFileId: () => newUlid(),
        newUuid: () => globalThis.crypto.randomUUID(),
        onChanged,
      });
    },
    peerHandlers: filePeerHandlers,
  };
}
