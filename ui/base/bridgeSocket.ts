// The command bridge over one kept-open WebSocket at /bridge. A request per
// command costs the page far more than the command itself (a fetch to the
// loopback host is about ten times a socket round trip), so the messaging
// path rides this socket; the POST route stays as the fallback.
//
// Frames: {"id":n,"name":"<command>","args":{...}} answered, in any order, by
// {"id":n,"ok":true,"value":...} or {"id":n,"ok":false,"error":"..."}.

import { CommandError } from "./shell";

export type Transport = (command: string, args: object | undefined) => Promise<unknown>;

/** What this module needs of a WebSocket (the browser's, or a test's). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
}

const OPEN = 1;

/** Requests larger than this go over POST: a frame is held whole on both sides. */
export const SOCKET_FRAME_LIMIT = 1024 * 1024;

/** After a failed connect the socket is tried again no sooner than this. */
export const SOCKET_RETRY_MS = 5_000;

interface Pending {
  command: string;
  resolve: (value: unknown) => void;
  reject: (err: unknown) => void;
}

export interface SocketTransportOptions {
  connect: () => SocketLike;
  fallback: Transport;
  now?: () => number;
}

/**
 * A transport that sends over the socket while it is open, waits for it while
 * it connects, and uses `fallback` when it cannot connect. A command in
 * flight when an open socket closes fails: it may already have run, so it is
 * not sent again.
 */
export function createSocketTransport(options: SocketTransportOptions): Transport {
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
      p.reject(new CommandError(p.command, reason));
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
    if (ok === true) p.resolve(value === undefined ? null : value);
    else if (ok === false) p.reject(new CommandError(p.command, typeof error === "string" ? error : String(error)));
    else p.reject(new CommandError(p.command, "bridge answered without a result"));
  }

  function sendOver(sock: SocketLike, command: string, args: object | undefined, text: string): Promise<unknown> {
    const id = nextId++;
    const frame = `{"id":${id},"name":${JSON.stringify(command)},"args":${text}}`;
    return new Promise((resolve, reject) => {
      inFlight.set(id, { command, resolve, reject });
      try {
        sock.send(frame);
      } catch {
        inFlight.delete(id);
        // Nothing left the page: the POST route can carry it safely.
        options.fallback(command, args).then(resolve, reject);
      }
    });
  }

  return function transport(command, args) {
    const text = args === undefined ? "{}" : JSON.stringify(args);
    if (text.length > SOCKET_FRAME_LIMIT) return options.fallback(command, args);
    const sock = ensureSocket();
    if (!sock) return options.fallback(command, args);
    if (opened && sock.readyState === OPEN) return sendOver(sock, command, args, text);
    return new Promise((resolve, reject) => {
      waiting.push(() => {
        const current = socket;
        const go = current && opened && current.readyState === OPEN
          ? sendOver(current, command, args, text)
          : options.fallback(command, args);
        go.then(resolve, reject);
      });
    });
  };
}

/** The page's own socket to the host that served it. */
export function connectPageSocket(): SocketLike {
  const loc = globalThis.location;
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return new WebSocket(`${scheme}//${loc.host}/bridge`) as unknown as SocketLike;
}
