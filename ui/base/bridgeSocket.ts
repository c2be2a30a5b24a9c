// The command bridge over one kept-open WebSocket at /bridge. A request per
// command costs the page far more than the command itself (a fetch to the
// loopback host is about ten times a socket round trip), so the messaging
// path rides this socket; the POST route stays as the fallback.
//
// Frames: {"id":n,"name":"<command>","args":{...}} answered, in any order, by
// {"id":n,"ok":true,"value":...} or {"id":n,"ok":false,"error":"..."}. A
// command that answers bytes (a file read) succeeds with one binary message
// instead: the request's id as 8 bytes, little-endian, then the bytes; its
// failures are answered as text like any other's. A command that carries
// bytes (a piece of a received file) goes as one binary message: the id as 8
// bytes, little-endian, the length of its JSON head {"name":...,"args":...}
// as 4 bytes, little-endian, the head, then the bytes; it is answered as text.

import { BridgeConnectionLost, CommandError } from "./shell";

/** `body`, when given, is `args` already written as JSON (a large one is not written twice). */
export type Transport = (command: string, args: object | undefined, body?: string) => Promise<unknown>;
/** A command whose result is bytes. */
export type BytesTransport = (command: string, args: object | undefined, body?: string) => Promise<Uint8Array>;

/** A command that carries bytes: `parts` go one after the other as its body. */
export type WithBytesTransport = (command: string, args: object, parts: readonly Uint8Array[]) => Promise<unknown>;

/** The socket transport, with its routes for commands that answer bytes and that carry them. */
export interface SocketTransport extends Transport {
  bytes: BytesTransport;
  withBytes: WithBytesTransport;
}

/** The header of a binary answer: its request's id. */
export const BYTES_HEADER = 8;

/** The id and the bytes of a binary answer; null for a message too short to hold an id. */
export function decodeBytesAnswer(data: ArrayBuffer): { id: number; bytes: Uint8Array } | null {
  if (data.byteLength < BYTES_HEADER) return null;
  const view = new DataView(data, 0, BYTES_HEADER);
  const id = view.getUint32(0, true) + view.getUint32(4, true) * 2 ** 32;
  return { id, bytes: new Uint8Array(data, BYTES_HEADER) };
}

/** The binary message of a command that carries bytes. */
export function encodeWithBytes(id: number, command: string, args: object, parts: readonly Uint8Array[]): Uint8Array {
  const head = new TextEncoder().encode(JSON.stringify({ name: command, args }));
  const size = parts.reduce((n, p) => n + p.byteLength, 0);
  const out = new Uint8Array(BYTES_HEADER + 4 + head.byteLength + size);
  const view = new DataView(out.buffer);
  view.setUint32(0, id % 2 ** 32, true);
  view.setUint32(4, Math.floor(id / 2 ** 32), true);
  view.setUint32(BYTES_HEADER, head.byteLength, true);
  out.set(head, BYTES_HEADER + 4);
  let at = BYTES_HEADER + 4 + head.byteLength;
  for (const p of parts) {
    out.set(p, at);
    at += p.byteLength;
  }
  return out;
}

/** What this module needs of a WebSocket (the browser's, or a test's). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string | Uint8Array): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

const OPEN = 1;

/**
 * The bytes of the largest request frame: the host takes a socket message up
 * to 4 MiB, as it takes a command's POST body; larger requests go over POST
 * (and are refused there). The envelope around the arguments is left room.
 * A long history's apply is a megabyte or more a call: over POST each one
 * cost the page far more than the socket's send of the same text.
 */
export const SOCKET_FRAME_LIMIT = 4 * 1024 * 1024 - 4096;

/** The UTF-8 length of a text: what the socket's frame of it weighs. */
export function utf8Length(text: string): number {
  let bytes = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) bytes += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      // A pair of two units is four bytes.
      bytes += 2;
      i++;
    } else bytes += 2;
  }
  return bytes;
}

/** Whether a text's UTF-8 fits in `limit` bytes; measured only when its length leaves it in doubt. */
function fitsInFrame(text: string, limit = SOCKET_FRAME_LIMIT): boolean {
  if (text.length > limit) return false;
  if (text.length * 3 <= limit) return true;
  return utf8Length(text) <= limit;
}

/** Bytes a command may carry over the socket (the host takes messages up to 4 MiB); more go over POST. */
export const SOCKET_BYTES_LIMIT = 3 * 1024 * 1024;

/** After a failed connect the socket is tried again no sooner than this. */
export const SOCKET_RETRY_MS = 5_000;

interface Pending {
  command: string;
  /** The answer is a binary message. */
  bytes: boolean;
  resolve: (value: unknown) => void;
  reject: (err: unknown) => void;
}

export interface SocketTransportOptions {
  connect: () => SocketLike;
  fallback: Transport;
  /** Where commands that answer bytes go when the socket cannot take them. */
  fallbackBytes?: BytesTransport;
  /** Where commands that carry bytes go when the socket cannot take them. */
  fallbackWithBytes?: WithBytesTransport;
  now?: () => number;
}

/**
 * A transport that sends over the socket while it is open, waits for it while
 * it connects, and uses `fallback` when it cannot connect. A command in
 * flight when an open socket closes fails: it may already have run, so it is
 * not sent again.
 */
export function createSocketTransport(options: SocketTransportOptions): SocketTransport {
  const now = options.now ?? (() => Date.now());
  let socket: SocketLike | null = null;
  let opened = false;
  let failedAt = -Infinity;
  let nextId = 1;
  const inFlight = new Map<number, Pending>();
  let waiting: Array<() => void> = [];

  function settleWaiting(): void {
    const run = waiting;
    waiting = [];
    for (const go of run) go();
  }

  function drop(sock: SocketLike, reason: string): void {
    if (socket !== sock) return;
    socket = null;
    if (!opened) failedAt = now();
    opened = false;
    for (const [id, p] of inFlight) {
      inFlight.delete(id);
      p.reject(new BridgeConnectionLost(p.command, reason));
    }
    settleWaiting();
  }

  function ensureSocket(): SocketLike | null {
    if (socket) return socket;
    if (now() - failedAt < SOCKET_RETRY_MS) return null;
    let sock: SocketLike;
    try {
      sock = options.connect();
    } catch {
      failedAt = now();
      return null;
    }
    socket = sock;
    opened = false;
    sock.onopen = () => {
      if (socket !== sock) return;
      opened = true;
      settleWaiting();
    };
    sock.onclose = () => drop(sock, "bridge connection closed");
    sock.onerror = () => drop(sock, "bridge connection closed");
    sock.onmessage = (ev) => onFrame(ev.data);
    return sock;
  }

  function onFrame(data: unknown): void {
    if (data instanceof ArrayBuffer) return onBytes(data);
    if (typeof data !== "string") return;
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof frame !== "object" || frame === null) return;
    const { id, ok, value, error } = frame as { id?: unknown; ok?: unknown; value?: unknown; error?: unknown };
    if (typeof id !== "number") return;
    const p = inFlight.get(id);
    if (!p) return;
    inFlight.delete(id);
    if (ok === true && p.bytes) p.reject(new CommandError(p.command, "bridge answered text where bytes were asked for"));
    else if (ok === true) p.resolve(value === undefined ? null : value);
    else if (ok === false) p.reject(new CommandError(p.command, typeof error === "string" ? error : String(error)));
    else p.reject(new CommandError(p.command, "bridge answered without a result"));
  }

  function onBytes(data: ArrayBuffer): void {
    const answer = decodeBytesAnswer(data);
    if (!answer) return;
    const p = inFlight.get(answer.id);
    if (!p) return;
    inFlight.delete(answer.id);
    if (p.bytes) p.resolve(answer.bytes);
    else p.reject(new CommandError(p.command, "bridge answered bytes where a result was asked for"));
  }

  const fallbackFor = (bytes: boolean): Transport =>
    bytes
      ? (options.fallbackBytes ?? ((command) => Promise.reject(new CommandError(command, "the bridge socket is not available"))))
      : options.fallback;

  function sendOver(sock: SocketLike, command: string, message: (id: number) => string | Uint8Array, bytes: boolean, fallback: () => Promise<unknown>): Promise<unknown> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      inFlight.set(id, { command, bytes, resolve, reject });
      try {
        sock.send(message(id));
      } catch {
        inFlight.delete(id);
        // Nothing left the page: the POST route can carry it safely.
        fallback().then(resolve, reject);
      }
    });
  }

  /** Sends over the socket once it is open; `fallback` where it cannot. */
  function route(command: string, message: (id: number) => string | Uint8Array, bytes: boolean, fallback: () => Promise<unknown>): Promise<unknown> {
    const sock = ensureSocket();
    if (!sock) return fallback();
    if (opened && sock.readyState === OPEN) return sendOver(sock, command, message, bytes, fallback);
    return new Promise((resolve, reject) => {
      waiting.push(() => {
        const current = socket;
        const go = current && opened && current.readyState === OPEN ? sendOver(current, command, message, bytes, fallback) : fallback();
        go.then(resolve, reject);
      });
    });
  }

  function call(command: string, args: object | undefined, bytes: boolean): Promise<unknown> {
    const fallback = () => fallbackFor(bytes)(command, args);
    const text = args === undefined ? "{}" : JSON.stringify(args);
    if (!fitsInFrame(text)) return fallbackFor(bytes)(command, args, args === undefined ? undefined : text);
    const frame = (id: number) => `{"id":${id},"name":${JSON.stringify(command)},"args":${text}}`;
    return route(command, frame, bytes, fallback);
  }

  function callWithBytes(command: string, args: object, parts: readonly Uint8Array[]): Promise<unknown> {
    const fallback = () =>
      options.fallbackWithBytes
        ? options.fallbackWithBytes(command, args, parts)
        : Promise.reject(new CommandError(command, "the bridge socket is not available"));
    const size = parts.reduce((n, p) => n + p.byteLength, 0);
    if (size > SOCKET_BYTES_LIMIT || !fitsInFrame(JSON.stringify(args), SOCKET_FRAME_LIMIT - size)) return fallback();
    return route(command, (id) => encodeWithBytes(id, command, args, parts), false, fallback);
  }

  const transport = ((command: string, args: object | undefined) => call(command, args, false)) as SocketTransport;
  transport.bytes = (command, args) => call(command, args, true) as Promise<Uint8Array>;
  transport.withBytes = callWithBytes;
  return transport;
}

/** The page's own socket to the host that served it. */
export function connectPageSocket(): SocketLike {
  const loc = globalThis.location;
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${loc.host}/bridge`);
  // Bytes arrive as they are, with no Blob to read them out of.
  socket.binaryType = "arraybuffer";
  return socket as unknown as SocketLike;
}
