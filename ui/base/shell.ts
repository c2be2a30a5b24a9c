// The one gateway to the back end. The host serves this page and the command
// bridge from the same loopback origin: a command is a same-origin POST to
// /invoke/<name>, so the browser itself sends the session cookie and the
// Origin header the host checks.

export class CommandError extends Error {
  constructor(readonly command: string, text: string) {
    super(text);
    this.name = "CommandError";
  }
}

/**
 * The bridge socket closed with the command on its way: no host answered it.
 * Still a command's failure to its callers; the back-end watch tells it
 * apart from an answer, which proves the host alive. (Declared here, not
 * beside the socket: the socket's module is loaded while this one is, and
 * a class cannot extend one not yet made.)
 */
export class BridgeConnectionLost extends CommandError {}

/** The text of a failure as the user or a log line should see it. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (err === undefined || err === null) return "unknown error";
  return String(err);
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

function detectBridge(): boolean {
  const loc = globalThis.location;
  if (typeof globalThis.fetch !== "function" || !loc) return false;
  return (loc.protocol === "http:" || loc.protocol === "https:") && LOOPBACK_HOSTS.has(loc.hostname);
}

/** Whether this page runs inside the shell; decided once, at load. */
export const shellBridgeAvailable: boolean = detectBridge();

export function missingBridgeError(command: string): Error {
  return new Error(`the shell bridge is not available ("${command}")`);
}

import {
  connectPageSocket,
  createSocketTransport,
  type BytesTransport,
  type SocketTransport,
  type Transport,
  type WithBytesTransport,
} from "./bridgeSocket";

export async function bridgeTransport(command: string, args: object | undefined, body?: string): Promise<unknown> {
  const response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: body ?? (args === undefined ? "" : JSON.stringify(args)),
    credentials: "same-origin",
  });
  const answer = await answerOf(command, response);
  if (typeof answer !== "object" || answer === null || typeof answer.ok !== "boolean") {
    throw new CommandError(command, `bridge answered ${response.status} without a result`);
  }
  if (!answer.ok) throw new CommandError(command, typeof answer.error === "string" ? answer.error : String(answer.error));
  return answer.value === undefined ? null : answer.value;
}

interface Answer {
  ok?: unknown;
  value?: unknown;
  error?: unknown;
}

/** The JSON answer of a POST; one that is not JSON is refused as having no result. */
async function answerOf(command: string, response: Response): Promise<Answer | null> {
  try {
    return (await response.json()) as Answer | null;
  } catch {
    throw new CommandError(command, `bridge answered ${response.status} without a result`);
  }
}

/** A command that answers bytes, over POST: the bytes are the answer's body; a failure is the usual JSON answer. */
export async function bridgeBytesTransport(command: string, args: object | undefined, body?: string): Promise<Uint8Array> {
  const response = await fetch(`/invoke/${encodeURIComponent(command)}`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: body ?? (args === undefined ? "" : JSON.stringify(args)),
    credentials: "same-origin",
  });
  if (response.ok && response.headers.get("Content-Type") === "application/octet-stream") {
    return new Uint8Array(await response.arrayBuffer());
  }
  const { ok, error } = (await answerOf(command, response)) ?? {};
  if (ok === false) throw new CommandError(command, typeof error === "string" ? error : String(error));
  throw new CommandError(command, `bridge answered ${response.status} without bytes`);
}

/**
 * A command that carries bytes, over POST: the bytes are the body and the
 * arguments (texts only) the query, as the host's route for them takes it.
 */
export async function bridgeWithBytesTransport(command: string, args: object, parts: readonly Uint8Array[]): Promise<unknown> {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(args)) {
    if (typeof value !== "string") throw new CommandError(command, `invalid args \`${key}\` for command \`${command}\`: expected text`);
    query.set(key, value);
  }
  const response = await fetch(`/invoke/${encodeURIComponent(command)}?${query}`, {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream" },
    body: new Blob([...parts] as BlobPart[]),
    credentials: "same-origin",
  });
  const { ok, value, error } = (await answerOf(command, response)) ?? {};
  if (ok !== true) throw new CommandError(command, typeof error === "string" ? error : `bridge answered ${response.status}`);
  return value === undefined ? null : value;
}

const openSocket = () =>
  createSocketTransport({
    connect: connectPageSocket,
    fallback: bridgeTransport,
    fallbackBytes: bridgeBytesTransport,
    fallbackWithBytes: bridgeWithBytesTransport,
  });

let pageSocket: SocketTransport | null = null;

/** The kept-open socket, made on the first command; POST where it cannot connect. */
function pageTransport(command: string, args: object | undefined): Promise<unknown> {
  pageSocket ??= openSocket();
  return pageSocket(command, args);
}

/**
 * Commands that answer bytes (a file's chunks, megabytes at a time) ride
 * sockets of their own: behind them on the commands' socket a message
 * would wait for the file, and the browser moves each socket's answers
 * through a pipe of its own, so more sockets carry more while the data
 * channel keeps the browser's network thread busy. With two, a send's
 * reads came at about 30 MiB/s whatever was asked, below what the channel
 * drains, and its queue ran dry; with four they keep ahead of it.
 */
const BYTES_SOCKETS = 4;
const bytesSockets: SocketTransport[] = [];
let nextBytesSocket = 0;

function nextBytesTransport(): SocketTransport {
  const at = nextBytesSocket++ % BYTES_SOCKETS;
  return (bytesSockets[at] ??= openSocket());
}

const pageBytesTransport: BytesTransport = (command, args) => nextBytesTransport().bytes(command, args);
// A received file's pieces ride the same sockets as a sent file's reads, away from the commands.
const pageWithBytesTransport: WithBytesTransport = (command, args, parts) => nextBytesTransport().withBytes(command, args, parts);

let transport: Transport | null = shellBridgeAvailable ? pageTransport : null;
const bytesTransport: BytesTransport | null = shellBridgeAvailable ? pageBytesTransport : null;
const withBytesTransport: WithBytesTransport | null = shellBridgeAvailable ? pageWithBytesTransport : null;

/** Replaces the bridge (null: no bridge), so pure tests can run without a host. */
export function setTransportForTests(next: Transport | null): void {
  transport = next;
}

/**
 * Calls a back-end or shell plug-in command with its camel-case arguments and
 * yields its result; fails with the command's own error text.
 */
export function invokeCommand<T = unknown>(command: string, args?: object): Promise<T> {
  if (!transport) return Promise.reject(missingBridgeError(command));
  return transport(command, args) as Promise<T>;
}

/** Calls a host command whose result is bytes (a file read), carried as they are rather than as JSON. */
export function invokeBytes(command: string, args?: object): Promise<Uint8Array> {
  if (!bytesTransport) return Promise.reject(missingBridgeError(command));
  return bytesTransport(command, args);
}

/** Calls a host command that carries bytes (a piece of a received file): `parts`, one after the other, are its body. */
export function invokeWithBytes<T = unknown>(command: string, args: object, parts: readonly Uint8Array[]): Promise<T> {
  if (!withBytesTransport) return Promise.reject(missingBridgeError(command));
  return withBytesTransport(command, args, parts) as Promise<T>;
}

// Shell plug-ins the interface may call; everything else is refused by the host.
export const PLUGIN_COMMAND_NAMES = [
  "plugin:dialog|open",
  "plugin:notification|is_permission_granted",
  "plugin:resources|close",
  "plugin:updater|check",
  "plugin:updater|download_and_install",
  "plugin:process|restart",
  "plugin:opener|open_path",
] as const;

export type PluginCommandName = (typeof PLUGIN_COMMAND_NAMES)[number];

export function invokePlugin<T = unknown>(command: PluginCommandName, args?: object): Promise<T> {
  return invokeCommand<T>(command, args);
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The native open-file dialog: the chosen path, several with `multiple`, or null when cancelled. */
export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokePlugin("plugin:dialog|open", { options: Object.freeze({ ...options }) });
}

/** Opens a folder in the desktop's file manager; the host opens only the Desktop folder and folders inside it. */
export async function openFolder(path: string): Promise<void> {
  await invokePlugin("plugin:opener|open_path", { path });
}

export async function isNotificationPermissionGranted(): Promise<boolean> {
  return (await invokePlugin<boolean | null>("plugin:notification|is_permission_granted")) === true;
}

export async function closeResource(rid: number): Promise<void> {
  await invokePlugin("plugin:resources|close", { rid });
}

/** The URL under which the host serves a local image the user picked or saved. */
export function assetUrl(path: string): string {
  return `/asset?path=${encodeURIComponent(path)}`;
}

/** The updater and process clients are their own chunks, fetched on first use. */
export async function loadUpdaterClient() {
  const { createUpdaterClient } = await import("./updater-client");
  return createUpdaterClient((command, args) => invokePlugin(command, args));
}

export async function loadProcessClient() {
  const { createProcessClient } = await import("./process-client");
  return createProcessClient((command) => invokePlugin(command));
}
