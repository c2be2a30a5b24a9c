import { describe, expect, it, vi } from "vitest";
import {
  createSocketTransport,
  decodeBytesAnswer,
  encodeWithBytes,
  SOCKET_BYTES_LIMIT,
  SOCKET_FRAME_LIMIT,
  SOCKET_RETRY_MS,
  type SocketLike,
  utf8Length,
} from "./bridgeSocket";
import { BridgeConnectionLost, CommandError } from "./shell";

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: (string | Uint8Array)[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  failSend = false;
  send(data: string | Uint8Array) {
    if (this.failSend) throw new Error("not open");
    this.sent.push(data);
  }
  close() {
    this.readyState = 3;
    this.onclose?.({});
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  answer(frame: object | string) {
    this.onmessage?.({ data: typeof frame === "string" ? frame : JSON.stringify(frame) });
  }
  /** A binary message as the host sends it: the id as 8 bytes, little-endian, then the bytes. */
  answerBytes(id: number, bytes: number[]) {
    const out = new Uint8Array(8 + bytes.length);
    new DataView(out.buffer).setBigUint64(0, BigInt(id), true);
    out.set(bytes, 8);
    this.onmessage?.({ data: out.buffer });
  }
  frames() {
    return this.sent.filter((s) => typeof s === "string").map((s) => JSON.parse(s) as { id: number; name: string; args: unknown });
  }
  /** The binary messages sent, as the host reads them. */
  withBytes() {
    return this.sent.filter((s) => typeof s !== "string").map(readWithBytes);
  }
}

/** A command that carries bytes as the host reads its message. */
function readWithBytes(message: Uint8Array) {
  const view = new DataView(message.buffer, message.byteOffset, message.byteLength);
  const id = Number(view.getBigUint64(0, true));
  const headLength = view.getUint32(8, true);
  const head = JSON.parse(new TextDecoder().decode(message.subarray(12, 12 + headLength))) as { name: string; args: unknown };
  return { id, ...head, bytes: [...message.subarray(12 + headLength)] };
}

function setup() {
  const sockets: FakeSocket[] = [];
  let clock = 0;
  const fallback = vi.fn(async (command: string, _args: object | undefined, _body?: string) => `posted ${command}`);
  const fallbackBytes = vi.fn(async (_command: string, _args: object | undefined) => new Uint8Array([9, 9]));
  const fallbackWithBytes = vi.fn(async (command: string, _args: object, _parts: readonly Uint8Array[]) => `posted ${command} with bytes`);
  const transport = createSocketTransport({
    connect: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    fallback,
    fallbackBytes,
    fallbackWithBytes,
    now: () => clock,
  });
  return { sockets, fallback, fallbackBytes, fallbackWithBytes, transport, advance: (ms: number) => (clock += ms) };
}

describe("bridge socket transport", () => {
  it("waits for the socket, then sends framed requests and matches answers in any order", async () => {
    const t = setup();
    const a = t.transport("has_identity", undefined);
    const b = t.transport("db_get_messages_for_peer", { peerId: "p" });
    expect(t.sockets).toHaveLength(1);
    expect(t.sockets[0].sent).toEqual([]);
    t.sockets[0].open();
    const frames = t.sockets[0].frames();
    expect(frames).toEqual([
      { id: frames[0].id, name: "has_identity", args: {} },
      { id: frames[1].id, name: "db_get_messages_for_peer", args: { peerId: "p" } },
    ]);
    t.sockets[0].answer({ id: frames[1].id, ok: true, value: [1, 2] });
    t.sockets[0].answer({ id: frames[0].id, ok: true });
    await expect(b).resolves.toEqual([1, 2]);
    await expect(a).resolves.toBeNull();
    expect(t.fallback).not.toHaveBeenCalled();
  });

  it.each([
    [{ ok: false, error: "Wrong password" }, "Wrong password"],
    [{ ok: "yes" }, "bridge answered without a result"],
  ])("an answer %j rejects with %s, naming the command", async (answer, text) => {
    const t = setup();
    const p = t.transport("unlock_identity", { password: "x" });
    t.sockets[0].open();
    t.sockets[0].answer({ id: t.sockets[0].frames()[0].id, ...answer });
    const err = (await p.catch((e: unknown) => e)) as { message: string; command: string };
    expect(err.message).toBe(text);
    expect(err.command).toBe("unlock_identity");
  });

  it("ignores frames that are not answers to a request in flight", async () => {
    const t = setup();
    const p = t.transport("has_identity", undefined);
    t.sockets[0].open();
    const id = t.sockets[0].frames()[0].id;
    for (const junk of ["not json", "null", '{"id":"1","ok":true}', JSON.stringify({ id: id + 99, ok: true })]) {
      t.sockets[0].answer(junk);
    }
    t.sockets[0].answer({ id, ok: true, value: true });
    await expect(p).resolves.toBe(true);
  });

  it("falls back to POST when the socket cannot connect, and tries it again only after a pause", async () => {
    const t = setup();
    const first = t.transport("has_identity", undefined);
    t.sockets[0].onerror?.({});
    await expect(first).resolves.toBe("posted has_identity");
    await expect(t.transport("is_unlocked", undefined)).resolves.toBe("posted is_unlocked");
    expect(t.sockets).toHaveLength(1);
    t.advance(SOCKET_RETRY_MS);
    void t.transport("is_unlocked", undefined);
    expect(t.sockets).toHaveLength(2);
  });

  it("fails the commands in flight when an open socket closes, and does not send them again", async () => {
    const t = setup();
    const p = t.transport("db_add_message", { message: {} });
    t.sockets[0].open();
    t.sockets[0].close();
    await expect(p).rejects.toThrow("bridge connection closed");
    // Still a command's failure to its callers, but one no host answered.
    await expect(p).rejects.toBeInstanceOf(BridgeConnectionLost);
    await expect(p).rejects.toBeInstanceOf(CommandError);
    expect(t.fallback).not.toHaveBeenCalled();
    // The next command opens a new socket at once: only a failed connect pauses.
    void t.transport("has_identity", undefined);
    expect(t.sockets).toHaveLength(2);
  });

  it("sends over POST what the socket could not take or what is too large for one frame", async () => {
    const t = setup();
    const warm = t.transport("has_identity", undefined);
    t.sockets[0].open();
    t.sockets[0].answer({ id: 1, ok: true, value: true });
    await warm;
    await expect(t.transport("save_file", { data: "x".repeat(SOCKET_FRAME_LIMIT) })).resolves.toBe("posted save_file");
    t.sockets[0].failSend = true;
    await expect(t.transport("is_unlocked", undefined)).resolves.toBe("posted is_unlocked");
    expect(t.sockets[0].sent).toHaveLength(1);
  });

  // The frame's weight is its UTF-8: a text of fewer units than the limit can
  // still be too large for the host when its characters take several bytes.
  it.each([
    ["a megabyte and more of plain text", "x".repeat(1024 * 1024 + 10), "socket"],
    ["just under the limit", "x".repeat(SOCKET_FRAME_LIMIT - 100), "socket"],
    ["two-byte characters under the limit", "é".repeat(SOCKET_FRAME_LIMIT / 2 - 100), "socket"],
    ["two-byte characters over it", "é".repeat(SOCKET_FRAME_LIMIT / 2 + 10), "post"],
    ["three-byte characters over it", "€".repeat(SOCKET_FRAME_LIMIT / 3 + 10), "post"],
    ["four-byte pairs over it", "😀".repeat(SOCKET_FRAME_LIMIT / 4 + 10), "post"],
  ])("sends %s by the %s route", async (_case, data, route) => {
    const t = setup();
    const warm = t.transport("has_identity", undefined);
    t.sockets[0].open();
    t.sockets[0].answer({ id: 1, ok: true, value: true });
    await warm;
    const answer = t.transport("db_apply_changes", { changes: data });
    if (route === "socket") {
      const frame = t.sockets[0].frames().at(-1)!;
      expect(frame).toEqual({ id: frame.id, name: "db_apply_changes", args: { changes: data } });
      expect(new TextEncoder().encode(t.sockets[0].sent.at(-1) as string).byteLength).toBeLessThanOrEqual(4 * 1024 * 1024);
      t.sockets[0].answer({ id: frame.id, ok: true, value: 7 });
      await expect(answer).resolves.toBe(7);
      expect(t.fallback).not.toHaveBeenCalled();
    } else {
      await expect(answer).resolves.toBe("posted db_apply_changes");
      expect(t.sockets[0].sent).toHaveLength(1);
      // The POST takes the JSON already written rather than writing it again.
      expect(t.fallback).toHaveBeenCalledWith("db_apply_changes", { changes: data }, JSON.stringify({ changes: data }));
    }
  });

  it("measures a text's UTF-8 as the encoder writes it", () => {
    for (const text of ["", "plain", "é", "€uro", "😀", "a😀b", "\ud800", "\udc00x", "x\ud800", "mixed é € 😀 \ud83d end"]) {
      expect(utf8Length(text)).toBe(new TextEncoder().encode(text).byteLength);
    }
  });
});

describe("commands that answer bytes", () => {
  const READ = { path: "/f", offset: 0, length: 4 };

  it.each([
    ["an id of one byte", 1],
    ["an id past 32 bits", 2 ** 40 + 7],
    ["the largest id the page holds exactly", Number.MAX_SAFE_INTEGER],
  ])("reads the id of a binary answer (%s) and the bytes after it", (_what, id) => {
    const out = new Uint8Array(8 + 3);
    new DataView(out.buffer).setBigUint64(0, BigInt(id), true);
    out.set([0, 255, 7], 8);
    const answer = decodeBytesAnswer(out.buffer)!;
    expect(answer.id).toBe(id);
    expect([...answer.bytes]).toEqual([0, 255, 7]);
  });

  it("takes no id from a message shorter than its header", () => {
    expect(decodeBytesAnswer(new Uint8Array(7).buffer)).toBeNull();
    expect(decodeBytesAnswer(new Uint8Array(8).buffer)).toEqual({ id: 0, bytes: new Uint8Array(0) });
  });

  it("matches binary answers to their requests in any order, beside text answers", async () => {
    const t = setup();
    const first = t.transport.bytes("read_file_bytes", READ);
    const text = t.transport("has_identity", undefined);
    const second = t.transport.bytes("read_file_bytes", { ...READ, offset: 4 });
    t.sockets[0].open();
    const [a, b, c] = t.sockets[0].frames();
    expect(a).toEqual({ id: a.id, name: "read_file_bytes", args: READ });
    t.sockets[0].answerBytes(c.id, [4, 5, 6, 7]);
    t.sockets[0].answer({ id: b.id, ok: true, value: false });
    t.sockets[0].answerBytes(a.id, [0, 1, 2, 3]);
    expect([...(await first)]).toEqual([0, 1, 2, 3]);
    expect([...(await second)]).toEqual([4, 5, 6, 7]);
    await expect(text).resolves.toBe(false);
    expect(t.fallbackBytes).not.toHaveBeenCalled();
  });

  it.each([
    ["a refusal", { ok: false, error: "access denied: /f was not picked in the file dialog" }, "access denied: /f was not picked in the file dialog"],
    ["a text result", { ok: true, value: "AAEC" }, "bridge answered text where bytes were asked for"],
    ["no result", { ok: "yes" }, "bridge answered without a result"],
  ])("a text answer to a bytes request (%s) rejects, naming the command", async (_what, answer, message) => {
    const t = setup();
    const p = t.transport.bytes("read_file_bytes", READ);
    t.sockets[0].open();
    t.sockets[0].answer({ id: t.sockets[0].frames()[0].id, ...answer });
    const err = (await p.catch((e: unknown) => e)) as { message: string; command: string };
    expect(err.message).toBe(message);
    expect(err.command).toBe("read_file_bytes");
  });

  it("a binary answer to a text request rejects it; one for no request in flight, or too short, is ignored", async () => {
    const t = setup();
    const text = t.transport("has_identity", undefined);
    const bytes = t.transport.bytes("read_file_bytes", READ);
    t.sockets[0].open();
    const [a, b] = t.sockets[0].frames();
    t.sockets[0].answerBytes(a.id, [1]);
    await expect(text).rejects.toThrow("bridge answered bytes where a result was asked for");
    t.sockets[0].answerBytes(b.id + 50, [1]);
    t.sockets[0].onmessage?.({ data: new Uint8Array(5).buffer });
    t.sockets[0].answerBytes(b.id, [2]);
    expect([...(await bytes)]).toEqual([2]);
  });

  it("goes over its own POST route when the socket cannot connect or take the frame, and fails with the socket", async () => {
    const t = setup();
    const early = t.transport.bytes("read_file_bytes", READ);
    t.sockets[0].onerror?.({});
    expect([...(await early)]).toEqual([9, 9]);
    expect(t.fallback).not.toHaveBeenCalled();
    t.advance(SOCKET_RETRY_MS);
    const cut = t.transport.bytes("read_file_bytes", READ);
    t.sockets[1].open();
    t.sockets[1].close();
    await expect(cut).rejects.toThrow("bridge connection closed");
    expect(t.fallbackBytes).toHaveBeenCalledTimes(1);
  });
});

describe("commands that carry bytes", () => {
  const TOKEN = { token: "0123abcd" };

  it.each([
    ["an id of one byte and no parts", 1, [] as number[][]],
    ["an id past 32 bits and one part", 2 ** 40 + 7, [[0, 255, 7]]],
    ["the largest id the page holds exactly and parts one after the other, one empty", Number.MAX_SAFE_INTEGER, [[1, 2], [], [3]]],
  ])("puts the id, the head's length, the head and the parts in one message (%s)", (_what, id, parts) => {
    const message = encodeWithBytes(id, "save_file_append", { token: "t\u00e9" }, parts.map((p) => new Uint8Array(p)));
    expect(readWithBytes(message)).toEqual({ id, name: "save_file_append", args: { token: "t\u00e9" }, bytes: parts.flat() });
  });

  it("sends the parts as one binary message once the socket opens, answered as text under its id", async () => {
    const t = setup();
    const piece = t.transport.withBytes("save_file_append", TOKEN, [new Uint8Array([1, 2]), new Uint8Array([3])]);
    const text = t.transport("has_identity", undefined);
    expect(t.sockets[0].sent).toEqual([]);
    t.sockets[0].open();
    const [sent] = t.sockets[0].withBytes();
    expect(sent).toEqual({ id: sent.id, name: "save_file_append", args: TOKEN, bytes: [1, 2, 3] });
    const [frame] = t.sockets[0].frames();
    t.sockets[0].answer({ id: frame.id, ok: true, value: true });
    t.sockets[0].answer({ id: sent.id, ok: true, value: null });
    await expect(piece).resolves.toBeNull();
    await expect(text).resolves.toBe(true);
    expect(t.fallbackWithBytes).not.toHaveBeenCalled();
  });

  it("a refusal rejects with its text, naming the command", async () => {
    const t = setup();
    const piece = t.transport.withBytes("save_file_append", TOKEN, [new Uint8Array([1])]);
    t.sockets[0].open();
    t.sockets[0].answer({ id: t.sockets[0].withBytes()[0].id, ok: false, error: "no such save in progress" });
    const err = (await piece.catch((e: unknown) => e)) as { message: string; command: string };
    expect(err.message).toBe("no such save in progress");
    expect(err.command).toBe("save_file_append");
  });

  it("goes over POST when the bytes are past what one message may carry, or the socket cannot connect", async () => {
    const t = setup();
    const big = [new Uint8Array(SOCKET_BYTES_LIMIT), new Uint8Array(1)];
    await expect(t.transport.withBytes("save_file_append", TOKEN, big)).resolves.toBe("posted save_file_append with bytes");
    expect(t.fallbackWithBytes).toHaveBeenCalledWith("save_file_append", TOKEN, big);
    const early = t.transport.withBytes("save_file_append", TOKEN, [new Uint8Array([5])]);
    t.sockets[0].onerror?.({});
    await expect(early).resolves.toBe("posted save_file_append with bytes");
    expect(t.fallbackWithBytes).toHaveBeenCalledTimes(2);
    expect(t.sockets[0].sent).toEqual([]);
  });

  it("a piece in flight when the socket closes fails and is not sent again", async () => {
    const t = setup();
    const piece = t.transport.withBytes("save_file_append", TOKEN, [new Uint8Array([1])]);
    t.sockets[0].open();
    expect(t.sockets[0].withBytes()).toHaveLength(1);
    t.sockets[0].close();
    await expect(piece).rejects.toThrow("bridge connection closed");
    expect(t.fallbackWithBytes).not.toHaveBeenCalled();
  });
});
