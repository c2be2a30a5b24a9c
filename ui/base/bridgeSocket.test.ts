import { describe, expect, it, vi } from "vitest";
import { createSocketTransport, SOCKET_FRAME_LIMIT, SOCKET_RETRY_MS, type SocketLike } from "./bridgeSocket";

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  failSend = false;
  send(data: string) {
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
  frames() {
    return this.sent.map((s) => JSON.parse(s) as { id: number; name: string; args: unknown });
  }
}

function setup() {
  const sockets: FakeSocket[] = [];
  let clock = 0;
  const fallback = vi.fn(async (command: string, _args: object | undefined) => `posted ${command}`);
  const transport = createSocketTransport({
    connect: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    fallback,
    now: () => clock,
  });
  return { sockets, fallback, transport, advance: (ms: number) => (clock += ms) };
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
});
