// The back end's file commands as the manager calls them. A received file
// goes to the disk in pieces: one command holding a whole file as a list of
// byte values cannot even be built in the page past about 128 MiB, and one
// huge binary request is not reliable either; each piece is the binary body
// of its own request.

import * as commands from "../../base/commands";
import { CommandError, invokeBytes, invokeCommand } from "../../base/shell";
import type { FileCommands } from "./fileTransferManager";

async function appendPiece(token: string, piece: Blob): Promise<void> {
  const response = await fetch(`/invoke/save_file_append?token=${encodeURIComponent(token)}`, {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream" },
    body: piece,
    credentials: "same-origin",
  });
  let answer: unknown;
  try {
    answer = await response.json();
  } catch {
    throw new CommandError("save_file_append", `bridge answered ${response.status} without a result`);
  }
  const { ok, error } = (answer ?? {}) as { ok?: unknown; error?: unknown };
  if (ok !== true) throw new CommandError("save_file_append", typeof error === "string" ? error : `bridge answered ${response.status}`);
}

export const backEndFileCommands: FileCommands = {
  listDirectory: (path) => commands.listDirectory(path),
  readFileChunk: (path, offset, length) => commands.readFileChunk(path, offset, length),
  // The host's binary read route: the page gets the bytes without a JSON text of their base64 to parse.
  readFileBytes: (path, offset, length) => invokeBytes("read_file_bytes", { path, offset, length }),
  getDownloadsDir: () => commands.getDownloadsDir(),
  saveBegin: (path) => invokeCommand<string>("save_file_begin", { path }),
  saveAppend: appendPiece,
  saveCommit: (token) => invokeCommand<string>("save_file_commit", { token }),
  saveAbort: async (token) => {
    await invokeCommand("save_file_abort", { token });
  },
};
