// The back end's file commands as the manager calls them. A received file
// goes to the disk in pieces: one command holding a whole file as a list of
// byte values cannot even be built in the page past about 128 MiB, and one
// huge binary request is not reliable either; each piece is the bytes of its
// own command. Over the bridge socket a piece costs the browser far less
// than as a Blob posted: a Blob's bytes go through the browser's blob store
// before the request can read them.

import * as commands from "../../base/commands";
import { invokeBytes, invokeCommand, invokeWithBytes } from "../../base/shell";
import type { FileCommands } from "./fileTransferManager";

export const backEndFileCommands: FileCommands = {
  listDirectory: (path) => commands.listDirectory(path),
  readFileChunk: (path, offset, length) => commands.readFileChunk(path, offset, length),
  // The host's binary read route: the page gets the bytes without a JSON text of their base64 to parse.
  readFileBytes: (path, offset, length) => invokeBytes("read_file_bytes", { path, offset, length }),
  getDownloadsDir: () => commands.getDownloadsDir(),
  saveBegin: (path) => invokeCommand<string>("save_file_begin", { path }),
  // One binary message over a bytes socket; its body is the piece's chunks as they came.
  saveAppend: async (token, chunks) => {
    await invokeWithBytes("save_file_append", { token }, chunks);
  },
  saveCommit: (token) => invokeCommand<string>("save_file_commit", { token }),
  saveAbort: async (token) => {
    await invokeCommand("save_file_abort", { token });
  },
};
