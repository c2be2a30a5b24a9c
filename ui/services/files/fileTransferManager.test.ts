import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FileTransferManager } from "./fileTransferManager";
import { filePeerHandlers } from "./handlers";
import { BUFFER_HIGH_WATER, CHUNK_SIZE, CHUNKS_PER_READ, INTERRUPTED_KEEP_MS, MAX_FILE_SIZE, SAVE_PIECE_BYTES, STALL_TIMEOUT_MS } from "./limits";
import { decodeBase64, djb2Hex, encodeBase64, safeReceivedName } from "./names";
import { b64, A, PIECE, HALF, B, C, bytesOf, FakeDisk, FakeChannel, rig, settle, until, offeredAndAccepted, accepted, sameBytes, chunkText, type Rig } from "./testRig";

declare function setImmediate(run: () => void): unknown;

describe("received names", () => {
  it.each([
    ["../../evil.txt", "evil.txt"],
    ["a..b", "a_b"],
    ["...", "_"],
    ["dir/", "download"],
    ["C:\\Users\\me\\x.doc", "x.doc"],
    [".bashrc", "bashrc"],
    ["..hidden", "_hidden"],
    ["...x", "_.x"],
    ["name. . ", "name"],
    ["tab\there\u0000\u001f\u007f\u0085.txt", "tabhere.txt"],
    ["   ", "download"],
    ["\u0001\u0002", "download"],
    [".", "download"],
    ["report.pdf", "report.pdf"],
  ])("%j is saved as %j", (name, expected) => {
    expect(safeReceivedName(name)).toBe(expected);
  });

  it("cuts long names to 255 bytes and keeps the extension, whole characters only", () => {
    expect(safeReceivedName("a".repeat(400) + ".tar.gz")).toBe("a".repeat(252) + ".gz");
    const wide = safeReceivedName("é".repeat(200) + ".txt");
    expect(new TextEncoder().encode(wide).length).toBeLessThanOrEqual(255);
    expect(wide).toBe("é".repeat(125) + ".txt");
    const noExt = safeReceivedName("€".repeat(100));
    expect(noExt).toBe("€".repeat(85));
  });

  it("fingerprints as the offered size and the DJB2 of the first chunk's base64", () => {
    expect(djb2Hex("YWJj")).toBe("7c8f5949");
  });

  it.each([0, 1, 2, 3, 4, 5, 300])("encodes and decodes %i bytes as standard padded base64", (n) => {
    const data = bytesOf(n, n);
    expect(encodeBase64(data)).toBe(b64(data));
    expect(decodeBase64(b64(data))).toEqual(data);
  });

  it.each(["YQ", "Y===", "YW=J", "YWJ*", "YWJj\n"])("refuses %j as base64", (text) => {
    expect(decodeBase64(text)).toBeNull();
  });
});

describe("sending", () => {
  it("paces on the channel's queue, never near Chromium's limit, and completes only once the data has left", async () => {
    const r = rig();
    // Without pacing, this file's chunks would pass the 16 MiB the channel holds.
    const size = 12 * 1024 * 1024 + 5;
    const fileId = await offeredAndAccepted(r, size);
    await until(() => r.mgr.getTransfer(fileId)!.status !== "transferring", "the send ends");
    expect(r.mgr.getTransfer(fileId)!.status).toBe("complete");
    expect(r.queuedAtComplete.get(fileId)).toBe(0);
    expect(r.channel.maxQueued).toBeGreaterThan(BUFFER_HIGH_WATER - 100_000);
    expect(r.channel.maxQueued).toBeLessThanOrEqual(BUFFER_HIGH_WATER + 100_000);
    const chunks = r.channel.chunks();
    expect(chunks.map((c) => c.chunkIndex)).toEqual([...Array(Math.ceil(size / CHUNK_SIZE)).keys()]);
    const data = r.disk.files.get("/share/f.bin")!;
    expect(chunks.at(-1)!.data).toBe(chunkText(data, chunks.length - 1));
  });

  it("rests on the channel's low-water event where it has one, with no timer needed", async () => {
    const r = rig();
    const waiters: { limit: number; wake: (open: boolean) => void }[] = [];
    let pumping = false;
    const pump = () => {
      r.channel.drainSome();
      for (const w of waiters.splice(0)) {
        if (r.channel.queued <= w.limit) w.wake(true);
        else waiters.push(w);
      }
      if (r.channel.queued > 0) setImmediate(pump);
      else pumping = false;
    };
    const send = (text: string) => {
      const ok = r.channel.send(text);
      if (!pumping) {
        pumping = true;
        setImmediate(pump);
      }
      return ok;
    };
    const sleeps: number[] = [];
    r.mgr = new FileTransferManager({
      commands: r.disk,
      channels: {
        bufferedAmount: () => (r.channel.open ? r.channel.queued : null),
        maxMessageSize: () => 262_144,
        whenBufferedAtMost: (_peer, limit) => new Promise((wake) => waiters.push({ limit, wake })),
      },
      newFileId: () => "F1",
      newUuid: () => "U1",
      onChanged: () => {},
      // A fallback timer that never comes: only the event can move the send on.
      sleep: (ms) => {
        sleeps.push(ms);
        return new Promise(() => {});
      },
    });
    const size = 9 * 1024 * 1024;
    r.disk.files.set("/share/f.bin", bytesOf(size));
    await r.mgr.sendOffer(B, "/share/f.bin", send, null);
    r.mgr.handleAccept(B, "F1", send);
    await until(() => r.mgr.getTransfer("F1")!.status !== "transferring", "the send ends");
    expect(r.mgr.getTransfer("F1")!.status).toBe("complete");
    expect(r.channel.queued).toBe(0);
    expect(r.channel.maxQueued).toBeLessThanOrEqual(BUFFER_HIGH_WATER + 100_000);
    expect(r.channel.chunks()).toHaveLength(Math.ceil(size / CHUNK_SIZE));
    expect(sleeps.length).toBeGreaterThan(0);
  });

  it("reads each chunk whole from short reads; a file that ends early fails the send", async () => {
    const r = rig();
    r.disk.shortReads = 10_000;
    const size = 3 * CHUNK_SIZE + 7;
    const fileId = await offeredAndAccepted(r, size);
    await until(() => r.mgr.getTransfer(fileId)!.status === "complete", "complete");
    const data = r.disk.files.get("/share/f.bin")!;
    expect(r.channel.chunks().map((c) => c.data)).toEqual([0, 1, 2, 3].map((i) => chunkText(data, i)));

    const s = rig();
    const long = (CHUNKS_PER_READ + 2) * CHUNK_SIZE;
    s.disk.files.set("/share/g.bin", bytesOf(long));
    await s.mgr.sendOffer(B, "/share/g.bin", s.channel.send, null);
    const gid = s.channel.sent[0].fileId as string;
    // Shortened under a listing that still gives the offered size: the last read ends early,
    // and the chunks of the reads before it are all that went.
    const listed = s.disk.listDirectory.bind(s.disk);
    s.disk.listDirectory = async (p) => (await listed(p)).map((e) => ({ ...e, size: long }));
    s.disk.files.set("/share/g.bin", bytesOf(long - 100));
    s.mgr.handleAccept(B, gid, s.channel.send);
    await until(() => s.mgr.getTransfer(gid)!.status === "error", "error");
    expect(s.channel.chunks().length).toBe(CHUNKS_PER_READ);

    // A file whose size changed since the offer is not sent at all: the receiver would refuse every chunk.
    const t = rig();
    t.disk.files.set("/share/h.bin", bytesOf(2 * CHUNK_SIZE));
    await t.mgr.sendOffer(B, "/share/h.bin", t.channel.send, null);
    const hid = t.channel.sent[0].fileId as string;
    t.disk.files.set("/share/h.bin", bytesOf(2 * CHUNK_SIZE + 1));
    t.mgr.handleAccept(B, hid, t.channel.send);
    await until(() => t.mgr.getTransfer(hid)!.status === "error", "error");
    expect(t.channel.chunks().length).toBe(0);
  });

  it.each([
    ["the channel closes while chunks go out", "close"],
    ["the channel refuses a send", "refuse"],
  ])("ends in error when %s", async (_what, how) => {
    const r = rig();
    r.channel.rate = 64 * 1024;
    let refuse = false;
    const send = (text: string) => !refuse && r.channel.send(text);
    r.disk.files.set("/share/f.bin", bytesOf(200 * CHUNK_SIZE));
    await r.mgr.sendOffer(B, "/share/f.bin", send, null);
    const fileId = r.channel.sent[0].fileId as string;
    r.mgr.handleAccept(B, fileId, send);
    await until(() => r.channel.chunks().length > 10, "some chunks");
    if (how === "close") r.channel.open = false;
    else refuse = true;
    await until(() => r.mgr.getTransfer(fileId)!.status !== "transferring", "the end");
    expect(r.mgr.getTransfer(fileId)!.status).toBe("error");
  });

  it("refuses an empty file, one above 200 MiB and a seventh transfer, at the offer", async () => {
    const r = rig();
    r.disk.files.set("/share/empty", new Uint8Array(0));
    await r.mgr.sendOffer(B, "/share/empty", r.channel.send, null);
    const big = new Uint8Array(0);
    Object.defineProperty(big, "length", { value: MAX_FILE_SIZE + 1 });
    r.disk.files.set("/share/big", big);
    await r.mgr.sendOffer(B, "/share/big", r.channel.send, null);
    expect(r.channel.sent).toEqual([]);
    for (let i = 0; i < 7; i++) {
      r.disk.files.set(`/share/f${i}`, bytesOf(10));
      await r.mgr.sendOffer(B, `/share/f${i}`, r.channel.send, null);
    }
    expect(r.channel.sent.filter((m) => m.type === "file-offer").length).toBe(6);
  });

  it("answers an accept only from the peer offered to, and the handler does not wait for the chunks", async () => {
    const r = rig();
    r.disk.files.set("/share/f.bin", bytesOf(50 * CHUNK_SIZE));
    await r.mgr.sendOffer(B, "/share/f.bin", r.channel.send, null);
    const fileId = r.channel.sent[0].fileId as string;
    const ctx = { fileMgr: r.mgr, connMgr: { sendTo: (_p: string, text: string) => r.channel.send(text) } } as never;
    filePeerHandlers["file-accept"]!(ctx, C, { type: "file-accept", fileId });
    await settle();
    expect(r.mgr.getTransfer(fileId)!.status).toBe("pending");
    const returned = filePeerHandlers["file-accept"]!(ctx, B, { type: "file-accept", fileId });
    expect(returned).toBeUndefined();
    expect(r.channel.chunks().length).toBe(0);
    await until(() => r.mgr.getTransfer(fileId)!.status === "complete", "complete");
  });

  it("stops an older loop when a resumed run of the same transfer starts", async () => {
    const r = rig();
    r.channel.rate = 8 * 1024;
    const fileId = await offeredAndAccepted(r, 120 * CHUNK_SIZE);
    await until(() => r.channel.chunks().length >= 5, "first chunks");
    r.channel.rate = 1 << 30;
    await r.mgr.handleResumeRequest(B, fileId, "f.bin", 120 * CHUNK_SIZE, "", 100, 120, r.channel.send);
    await until(() => r.mgr.getTransfer(fileId)!.status === "complete", "complete");
    await settle();
    const indices = r.channel.chunks().map((c) => c.chunkIndex as number);
    const resumedAt = indices.indexOf(100);
    expect(resumedAt).toBeGreaterThan(0);
    // After the resumed run began, only its own chunks 100..119 went out.
    expect(indices.slice(resumedAt)).toEqual([...Array(20).keys()].map((i) => i + 100));
  });
});

describe("receiving", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] }));
  afterEach(() => vi.useRealTimers());

  it("saves a complete file in pieces under a safe name, checked against the offer", async () => {
    const r = rig();
    const size = 2 * CHUNK_SIZE + 3;
    const data = bytesOf(size, 7);
    const fileId = accepted(r, size, "X1", "../.secret..txt");
    for (const i of [2, 0, 1]) r.mgr.handleChunk(A, fileId, i, 3, chunkText(data, i));
    await vi.waitFor(() => expect(r.mgr.getTransfer(fileId)!.status).toBe("complete"));
    expect(r.mgr.getTransfer(fileId)!.savedPath).toBe("/home/u/Desktop/secret_txt");
    expect(sameBytes(r.disk.saved.get("/home/u/Desktop/secret_txt"), data)).toBe("same");
  });

  const oneShort = (d: Uint8Array, i: number) => b64(d.subarray(i * CHUNK_SIZE, (i + 1) * CHUNK_SIZE - 1));
  it.each([
    ["a middle chunk one byte short", 3, 1, oneShort],
    ["a last chunk one byte long", 3, 2, (d: Uint8Array, i: number) => b64(new Uint8Array([...d.subarray(i * CHUNK_SIZE), 9]))],
    ["text that is not base64", 3, 1, () => "not*base64"],
    ["a chunk one byte short once a piece is written", PIECE + 3, PIECE + 1, oneShort],
    // Of the chunk's own length, so each goes as far as the decoding into its piece.
    ["a chunk whose last character is not base64", 3, 1, (d: Uint8Array, i: number) => chunkText(d, i).slice(0, -1) + "*"],
    ["a chunk with a space for one of its characters", 3, 1, (d: Uint8Array, i: number) => " " + chunkText(d, i).slice(1)],
    ["a chunk ending in three pads", 3, 1, (d: Uint8Array, i: number) => chunkText(d, i).slice(0, -4) + "A==="],
    ["a chunk with base64 around the padding", 3, 2, (d: Uint8Array, i: number) => "AA==" + chunkText(d, i).slice(4)],
  ])("refuses %s, so the joined file never differs from the offer", async (_what, chunks, index, make) => {
    const r = rig();
    const size = (chunks - 1) * CHUNK_SIZE + 3;
    const data = bytesOf(size);
    const fileId = accepted(r, size);
    for (let i = 0; i < chunks; i++) r.mgr.handleChunk(A, fileId, i, chunks, i === index ? make(data, i) : chunkText(data, i));
    await settle();
    const t = r.mgr.getTransfer(fileId)!;
    expect(t.status).toBe("transferring");
    expect(t.receivedChunks).toBe(chunks - 1);
    expect(r.disk.saved.size).toBe(0);
    expect(r.disk.steps.filter((step) => step.startsWith("commit"))).toEqual([]);
  });

  it("takes a chunk's good copy after a refused one of the same length, whatever the refused one left in the piece", async () => {
    const r = rig();
    const size = 3 * CHUNK_SIZE + 3;
    const data = bytesOf(size, 3);
    const fileId = accepted(r, size);
    const good = chunkText(data, 1);
    const wrong = chunkText(bytesOf(size, 99), 1);
    r.mgr.handleChunk(A, fileId, 0, 4, chunkText(data, 0));
    r.mgr.handleChunk(A, fileId, 1, 4, wrong.slice(0, -2) + "*" + wrong.slice(-1));
    expect(r.mgr.getTransfer(fileId)!.receivedChunks).toBe(1);
    for (const i of [1, 2, 3]) r.mgr.handleChunk(A, fileId, i, 4, i === 1 ? good : chunkText(data, i));
    await vi.waitFor(() => expect(r.mgr.getTransfer(fileId)!.status).toBe("complete"));
    expect(sameBytes(r.disk.saved.get(r.mgr.getTransfer(fileId)!.savedPath!), data)).toBe("same");
  });

  it.each([
    ["from another peer", (r: Rig, id: string, d: string) => r.mgr.handleChunk(C, id, 0, 2, d)],
    ["with another total", (r: Rig, id: string, d: string) => r.mgr.handleChunk(A, id, 0, 3, d)],
    ["past the end", (r: Rig, id: string, d: string) => r.mgr.handleChunk(A, id, 2, 2, d)],
    ["for a transfer this side sends", (r: Rig, _id: string, d: string) => r.mgr.handleChunk(A, "F-none", 0, 2, d)],
  ])("ignores a chunk %s", (_what, deliver) => {
    const r = rig();
    const data = bytesOf(CHUNK_SIZE + 1);
    const fileId = accepted(r, CHUNK_SIZE + 1);
    deliver(r, fileId, chunkText(data, 0));
    expect(r.mgr.getTransfer(fileId)!.receivedChunks ?? 0).toBe(0);
  });

  it("ignores a repeated offer id, keeps at most 50 pending offers per peer, and accepts only the offering peer's offer", () => {
    const r = rig();
    r.mgr.handleIncomingOffer(A, "same", "a.txt", 10, null, "alice");
    r.mgr.handleIncomingOffer(A, "same", "b.txt", 10, null, "alice");
    r.mgr.handleIncomingOffer(C, "same", "c.txt", 10, null, "carol");
    expect(r.mgr.getOffers()).toEqual([{ fileId: "same", fileName: "a.txt", fileSize: 10, fromPeerId: A }]);
    for (let i = 0; i < 60; i++) r.mgr.handleIncomingOffer(C, `c${i}`, "c.txt", 10, null, "carol");
    expect(r.mgr.getOffers().filter((o) => o.fromPeerId === C).length).toBe(50);
    r.mgr.handleIncomingOffer(B, "b0", "b.txt", 10, null, "bob");
    expect(r.mgr.getOffers().filter((o) => o.fromPeerId === B).length).toBe(1);

    r.mgr.acceptOffer(C, "same", r.channel.send);
    expect(r.mgr.getTransfer("same")).toBeUndefined();
    expect(r.channel.sent).toEqual([]);
    r.mgr.acceptOffer(A, "same", r.channel.send);
    expect(r.mgr.getTransfer("same")!.peerId).toBe(A);
    expect(r.channel.sent).toEqual([{ type: "file-accept", fileId: "same" }]);
  });

  it("keeps at most 20 folder offers per peer; a repeated folder id replaces its entry", () => {
    const r = rig();
    for (let i = 0; i < 25; i++) r.mgr.handleIncomingDirOffer(A, `d${i}`, "docs", [{ name: "x", size: 1 }]);
    expect(r.mgr.getDirOffers().length).toBe(20);
    r.mgr.handleIncomingDirOffer(A, "d3", "docs", [{ name: "y", size: 2 }]);
    const offers = r.mgr.getDirOffers();
    expect(offers.length).toBe(20);
    expect(offers[3]).toEqual({ dirId: "d3", dirName: "docs", files: [{ name: "y", size: 2 }], fromPeerId: A });
    r.mgr.handleIncomingDirOffer(B, "d3", "other", []);
    expect(r.mgr.getDirOffers().length).toBe(21);
  });

  it("counts an interrupted receive while it holds chunks and drops it after 10 minutes", () => {
    const r = rig();
    const data = bytesOf(3 * CHUNK_SIZE);
    const fileId = accepted(r, 3 * CHUNK_SIZE);
    r.mgr.handleChunk(A, fileId, 0, 3, chunkText(data, 0));
    r.mgr.markErrorForPeer(A);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("interrupted");
    expect(r.mgr.getInflightTotals()).toEqual({ count: 1, bytes: 3 * CHUNK_SIZE });
    expect(r.mgr.getResumableTransfers(A).map((t) => t.fileId)).toEqual([fileId]);
    vi.advanceTimersByTime(INTERRUPTED_KEEP_MS - 1);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("interrupted");
    vi.advanceTimersByTime(1);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("error");
    expect(r.mgr.getInflightTotals()).toEqual({ count: 0, bytes: 0 });
    expect(r.mgr.getResumableTransfers(A)).toEqual([]);
  });

  it.each([
    ["chunks 0 and 1 of 5", [0, 1], 2],
    ["chunks 0, 1 and 3 of 5", [0, 1, 3], 2],
    ["chunks 1 and 2 of 5", [1, 2], 0],
    ["chunks 0 to 3 of 5", [0, 1, 2, 3], 4],
  ])("asks to resume from the first missing chunk when it holds %s", async (_what, held, from) => {
    const r = rig();
    const data = bytesOf(5 * CHUNK_SIZE);
    const fileId = accepted(r, 5 * CHUNK_SIZE);
    for (const i of held) r.mgr.handleChunk(A, fileId, i, 5, chunkText(data, i));
    r.mgr.markErrorForPeer(A);
    r.channel.sent = [];
    await r.mgr.requestResume(fileId, r.channel.send);
    expect(r.channel.sent).toEqual([
      { type: "resume-transfer", fileId, fileName: "f.bin", fileSize: 5 * CHUNK_SIZE, fileHash: "", receivedChunks: from, totalChunks: 5 },
    ]);
  });

  it("stalls to error after a minute without a chunk", () => {
    const r = rig();
    const data = bytesOf(2 * CHUNK_SIZE);
    const fileId = accepted(r, 2 * CHUNK_SIZE);
    r.mgr.handleChunk(A, fileId, 0, 2, chunkText(data, 0));
    vi.advanceTimersByTime(59_999);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("transferring");
    vi.advanceTimersByTime(1);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("error");
  });

  it("each chunk moves the stall to a minute after it", () => {
    const r = rig();
    const data = bytesOf(3 * CHUNK_SIZE);
    const fileId = accepted(r, 3 * CHUNK_SIZE);
    r.mgr.handleChunk(A, fileId, 0, 3, chunkText(data, 0));
    vi.advanceTimersByTime(30_000);
    r.mgr.handleChunk(A, fileId, 1, 3, chunkText(data, 1));
    vi.advanceTimersByTime(59_999);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("transferring");
    vi.advanceTimersByTime(1);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("error");
  });
});

describe("saving as the chunks come", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] }));
  afterEach(() => vi.useRealTimers());

  const PATH = "/home/u/Desktop/f.bin";

  /** A receive on B's side of `size` bytes from A, and its chunks delivered by index. */
  function receiving(r: Rig, size: number) {
    const data = bytesOf(size, 5);
    const total = Math.ceil(size / CHUNK_SIZE);
    const fileId = accepted(r, size);
    const deliver = (from: number, to = from + 1) => {
      for (let i = from; i < to; i++) r.mgr.handleChunk(A, fileId, i, total, chunkText(data, i));
    };
    const status = () => r.mgr.getTransfer(fileId)!.status;
    return { data, total, fileId, deliver, status };
  }

  it("appends each piece once the chunks from the start fill it, one append at a time, and commits after the last chunk", async () => {
    const r = rig();
    const tail = 2 * CHUNK_SIZE + 1000;
    const { data, total, fileId, deliver, status } = receiving(r, 2 * SAVE_PIECE_BYTES + tail);
    // Everything but chunk 0: held, and nothing to save while the start is missing.
    deliver(1, PIECE + HALF);
    await settle();
    expect(r.disk.steps).toEqual([]);
    expect(r.mgr.getHeldBytes()).toBe((PIECE + HALF - 1) * CHUNK_SIZE);
    expect(r.mgr.firstMissingChunk(fileId)).toBe(0);

    let release = () => {};
    r.disk.gate = new Promise<void>((resolve) => (release = resolve));
    deliver(0);
    // The second piece is whole while the first is still on its way: it waits its turn.
    deliver(PIECE + HALF, 2 * PIECE);
    await settle();
    expect(r.disk.steps).toEqual([`begin ${PATH}`, `append t1 ${SAVE_PIECE_BYTES}`]);
    expect(r.mgr.getHeldBytes()).toBe(0);
    expect(r.mgr.getTransfer(fileId)!.receivedChunks).toBe(2 * PIECE);
    expect(r.mgr.firstMissingChunk(fileId)).toBe(2 * PIECE);
    r.disk.gate = null;
    release();
    await until(() => r.disk.steps.length === 3, "the second append");

    // The last chunks, but for a gap: no append until the gap fills, then the rest and the commit.
    deliver(2 * PIECE + 1, total);
    await settle();
    expect(r.disk.steps).toHaveLength(3);
    expect(status()).toBe("transferring");
    deliver(2 * PIECE);
    await until(() => status() !== "transferring", "the end");
    expect(status()).toBe("complete");
    expect(r.disk.steps).toEqual([`begin ${PATH}`, `append t1 ${SAVE_PIECE_BYTES}`, `append t1 ${SAVE_PIECE_BYTES}`, `append t1 ${tail}`, "commit t1"]);
    expect(sameBytes(r.disk.saved.get(PATH), data)).toBe("same");
    expect(r.mgr.getHeldBytes()).toBe(0);
    expect(r.mgr.getInflightTotals()).toEqual({ count: 0, bytes: 0 });
  });

  const appendOf = (bytes: number) => `append t1 ${bytes}`;
  it.each([
    ["begin", [`begin ${PATH}`]],
    ["append 1", [`begin ${PATH}`, appendOf(SAVE_PIECE_BYTES), "abort t1"]],
    ["append 2", [`begin ${PATH}`, appendOf(SAVE_PIECE_BYTES), appendOf(SAVE_PIECE_BYTES), "abort t1"]],
    ["commit", [`begin ${PATH}`, appendOf(SAVE_PIECE_BYTES), appendOf(SAVE_PIECE_BYTES), appendOf(5), "commit t1", "abort t1"]],
  ])("a failing %s ends the receive in error: no later step, the save aborted, nothing saved or held", async (failing, steps) => {
    const r = rig();
    r.disk.failing = failing;
    const { total, deliver, status } = receiving(r, 2 * SAVE_PIECE_BYTES + 5);
    deliver(0, total);
    await until(() => status() === "error", "the error");
    await settle();
    expect(r.disk.steps).toEqual(steps);
    expect(r.disk.saves.size).toBe(0);
    expect(r.disk.saved.size).toBe(0);
    expect(r.mgr.getHeldBytes()).toBe(0);
    expect(r.mgr.getInflightTotals()).toEqual({ count: 0, bytes: 0 });
  });

  it.each([
    ["a minute passes without a chunk", () => vi.advanceTimersByTime(STALL_TIMEOUT_MS)],
    [
      "no resume comes within 10 minutes of an interruption",
      (r: Rig) => {
        r.mgr.markErrorForPeer(A);
        vi.advanceTimersByTime(INTERRUPTED_KEEP_MS);
      },
    ],
  ])("when %s, the part written is given up with its save", async (_what, giveUp: (r: Rig) => void) => {
    const r = rig();
    const { fileId, deliver, status } = receiving(r, 3 * SAVE_PIECE_BYTES);
    deliver(0, PIECE + 10);
    await until(() => r.disk.steps.length === 2 && r.disk.saves.get("t1")?.pieces.length === 1, "the first piece written");
    giveUp(r);
    await settle();
    expect(status()).toBe("error");
    expect(r.disk.steps.at(-1)).toBe("abort t1");
    expect(r.disk.saves.size).toBe(0);
    expect(r.mgr.getHeldBytes()).toBe(0);
    expect(r.mgr.getResumableTransfers(A)).toEqual([]);
    expect(r.mgr.firstMissingChunk(fileId)).toBe(0);
  });

  const pastPiece = [...Array(HALF).keys()].map((i) => PIECE + i).concat(PIECE + HALF + 10);
  it.each([
    // The interruption comes 50 s after the last append; the resume some minutes after it.
    ["still open, with chunks held past a gap", pastPiece, 5 * 60_000, PIECE + HALF, PIECE + HALF + 1, 1],
    ["still open, cut right at a piece's end", [], 5 * 60_000, PIECE, PIECE, 1],
    ["dropped by the back end as idle", pastPiece, 9.5 * 60_000, 0, HALF + 1, 2],
  ])("resumes an interrupted receive whose save is %s from the first chunk it lacks", async (_what, later, away, from, held, begins) => {
    const r = rig();
    const { data, total, fileId, deliver, status } = receiving(r, 2 * SAVE_PIECE_BYTES + 5);
    deliver(0, PIECE);
    await until(() => r.disk.saves.get("t1")?.pieces.length === 1, "the first piece written");
    vi.advanceTimersByTime(50_000);
    for (const i of later) deliver(i);
    r.mgr.markErrorForPeer(A);
    expect(status()).toBe("interrupted");
    vi.advanceTimersByTime(away);

    r.channel.sent = [];
    await r.mgr.requestResume(fileId, r.channel.send);
    expect(r.channel.sent).toEqual([
      { type: "resume-transfer", fileId, fileName: "f.bin", fileSize: 2 * SAVE_PIECE_BYTES + 5, fileHash: "", receivedChunks: from, totalChunks: total },
    ]);
    expect(r.mgr.getTransfer(fileId)!.receivedChunks).toBe(held);
    r.mgr.handleResumeAccept(A, fileId, from);
    deliver(from, total);
    await until(() => status() !== "transferring", "the end");
    expect(status()).toBe("complete");
    expect(sameBytes(r.disk.saved.get(PATH), data)).toBe("same");
    expect(r.disk.steps.filter((step) => step.startsWith("begin"))).toHaveLength(begins);
    expect(r.disk.saves.size).toBe(0);
  });

  it("keeps the save of a slow receive open past the back end's idle limit", async () => {
    const r = rig();
    const { data, total, deliver, status } = receiving(r, SAVE_PIECE_BYTES + 20 * CHUNK_SIZE);
    deliver(0, PIECE);
    await until(() => r.disk.saves.get("t1")?.pieces.length === 1, "the first piece written");
    // A chunk every 50 s: the rest of the file takes over 16 minutes.
    for (let i = PIECE; i < total; i++) {
      vi.advanceTimersByTime(50_000);
      deliver(i);
      await settle(5);
    }
    await until(() => status() !== "transferring", "the end");
    expect(status()).toBe("complete");
    expect(sameBytes(r.disk.saved.get(PATH), data)).toBe("same");
  });

  it("sends the accept again on the next channel when the channel closes before the first chunk, with no save begun", () => {
    const r = rig();
    const { fileId, status } = receiving(r, SAVE_PIECE_BYTES);
    r.mgr.markErrorForPeer(A);
    expect(status()).toBe("pending");
    expect(r.mgr.getResumableTransfers(A)).toEqual([]);
    expect(r.mgr.getInflightTotals()).toEqual({ count: 0, bytes: 0 });
    expect(r.disk.steps).toEqual([]);
    expect(r.mgr.firstMissingChunk(fileId)).toBe(0);
  });
});

describe("resume between two managers", () => {
  it("a cut transfer goes on from the first missing chunk and arrives whole", async () => {
    const sender = rig();
    const receiver = rig();
    sender.channel.rate = 4 * 1024;
    const size = 90 * CHUNK_SIZE + 11;
    sender.disk.files.set("/share/f.bin", bytesOf(size, 3));
    await sender.mgr.sendOffer(B, "/share/f.bin", sender.channel.send, null);
    const fileId = sender.channel.sent[0].fileId as string;
    receiver.mgr.handleIncomingOffer(A, fileId, "f.bin", size, null, "alice");
    receiver.mgr.acceptOffer(A, fileId, receiver.channel.send);
    sender.mgr.handleAccept(B, fileId, sender.channel.send);
    await until(() => sender.channel.chunks().length >= 60, "some chunks");
    // The channel is cut: what went out arrives, the rest is lost.
    sender.channel.open = false;
    const arrived = sender.channel.chunks().length;
    expect(arrived).toBeLessThan(91);
    for (const c of sender.channel.chunks())
      receiver.mgr.handleChunk(A, fileId, c.chunkIndex as number, c.totalChunks as number, c.data as string);
    sender.mgr.markErrorForPeer(B);
    receiver.mgr.markErrorForPeer(A);
    expect(receiver.mgr.getTransfer(fileId)!.status).toBe("interrupted");
    await settle();

    // A new channel: the receiver asks, the sender answers and sends the rest.
    sender.channel = new FakeChannel();
    const fresh = sender.channel;
    receiver.channel.sent = [];
    await receiver.mgr.requestResume(fileId, receiver.channel.send);
    const ask = receiver.channel.sent[0];
    await sender.mgr.handleResumeRequest(B, fileId, ask.fileName as string, ask.fileSize as number, ask.fileHash as string, ask.receivedChunks as number, ask.totalChunks as number, (t) => fresh.send(t));
    expect(fresh.sent[0]).toEqual({ type: "resume-accept", fileId, startChunk: arrived });
    receiver.mgr.handleResumeAccept(A, fileId, arrived);
    await until(() => sender.mgr.getTransfer(fileId)!.status !== "transferring", "the sender ends");
    for (const c of fresh.chunks())
      receiver.mgr.handleChunk(A, fileId, c.chunkIndex as number, c.totalChunks as number, c.data as string);
    await until(() => receiver.mgr.getTransfer(fileId)!.status === "complete", "saved");
    expect(fresh.chunks()[0].chunkIndex).toBe(arrived);
    expect(sameBytes(receiver.disk.saved.get("/home/u/Desktop/f.bin"), bytesOf(size, 3))).toBe("same");
  });

  it.each([
    ["a third peer", C, 12, 91, "no-state"],
    ["a count that does not fit the size", B, 12, 90, "unknown"],
    ["a start past the end", B, 92, 91, "unknown"],
  ])("refuses a resume asked by %s", async (_what, peer, received, total, reason) => {
    const r = rig();
    r.channel.rate = 4 * 1024;
    const fileId = await offeredAndAccepted(r, 90 * CHUNK_SIZE + 11);
    await until(() => r.channel.chunks().length >= 60, "some chunks");
    r.channel.open = false;
    r.mgr.markErrorForPeer(B);
    r.channel = new FakeChannel();
    const fresh = r.channel;
    await r.mgr.handleResumeRequest(peer, fileId, "f.bin", 90 * CHUNK_SIZE + 11, "", received, total, (t) => fresh.send(t));
    expect(fresh.sent).toEqual([{ type: "resume-reject", fileId, reason }]);
  });

  it("refuses a resume of a file changed since it was offered", async () => {
    const r = rig();
    r.channel.rate = 4 * 1024;
    const fileId = await offeredAndAccepted(r, 90 * CHUNK_SIZE);
    await until(() => r.channel.chunks().length >= 60, "some chunks");
    r.mgr.markErrorForPeer(B);
    r.disk.files.get("/share/f.bin")![5] ^= 1;
    r.channel.sent = [];
    await r.mgr.handleResumeRequest(B, fileId, "f.bin", 90 * CHUNK_SIZE, "", 60, 90, r.channel.send);
    expect(r.channel.sent).toEqual([{ type: "resume-reject", fileId, reason: "file-modified" }]);
  });
});

describe("conversation entries", () => {
  it("files both sides' entries of one offer under the file's id, so that sync joins them", async () => {
    const added: { id: string; senderPeerId: string; recipientPeerId: string; body: string }[] = [];
    let n = 0;
    const entries = {
      createFileOfferEntry: (from: string, _name: string, to: string, fileId: string, fileName: string, fileSize: number) => ({
        id: `generated-${++n}`,
        senderPeerId: from,
        recipientPeerId: to,
        body: JSON.stringify({ fileId, fileName, fileSize }),
      }),
      addMessage: (m: never) => added.push(m),
    };
    const ulid = "01JFXCRVWM00000000000000AB";
    const disk = new FakeDisk();
    disk.files.set("/share/a.txt", bytesOf(3));
    const make = () =>
      new FileTransferManager({
        commands: disk,
        channels: { bufferedAmount: () => 0, maxMessageSize: () => 262_144 },
        entries,
        newFileId: () => ulid,
        newUuid: () => "not-a-ulid",
        onChanged: () => {},
      });
    const identity = (key: string) => ({ public_key: key, display_name: key.slice(0, 1) }) as never;
    await make().sendOffer(B, "/share/a.txt", () => true, identity(A));
    make().handleIncomingOffer(A, ulid, "a.txt", 3, identity(B), "alice");
    make().handleIncomingOffer(A, "some-uuid", "b.txt", 3, identity(B), "alice");
    expect(added.map((m) => m.id)).toEqual([ulid, ulid, "generated-3"]);
  });
});

describe("folder offers", () => {
  it("remembers whom a folder went to and serves its files as ordinary transfers", async () => {
    const r = rig();
    r.disk.files.set("/share/docs/a.txt", bytesOf(5));
    const ok = r.mgr.sendDirOffer(B, "/share/docs", [{ name: "a.txt", path: "/share/docs/a.txt", size: 5 }], r.channel.send);
    expect(ok).toBe(true);
    const offer = r.channel.sent[0];
    expect(offer).toEqual({ type: "dir-offer", dirId: "U1", dirName: "docs", files: [{ name: "a.txt", size: 5 }] });
    await r.mgr.handleFileRequest(C, "U1", "a.txt", r.channel.send);
    await r.mgr.handleFileRequest(B, "U1", "b.txt", r.channel.send);
    expect(r.channel.sent.length).toBe(1);
    await r.mgr.handleFileRequest(B, "U1", "a.txt", r.channel.send);
    const fileOffer = r.channel.sent[1];
    expect(fileOffer).toEqual({ type: "file-offer", fileId: "U2", fileName: "a.txt", fileSize: 5 });
    expect(r.mgr.getTransfer("U2")).toMatchObject({ direction: "send", status: "pending", peerId: B });
    r.mgr.handleAccept(B, "U2", r.channel.send);
    await until(() => r.mgr.getTransfer("U2")!.status === "complete", "sent");
  });

  it("refuses a folder offer too large for one channel message", () => {
    const r = rig();
    const files = [...Array(1500).keys()].map((i) => ({ name: `file-with-a-long-name-${i}.txt`.padEnd(200, "x"), path: `/d/${i}`, size: i }));
    expect(r.mgr.sendDirOffer(B, "/d", files, r.channel.send)).toBe(false);
    expect(r.channel.sent).toEqual([]);
  });
});
