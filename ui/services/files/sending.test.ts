import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHUNK_SIZE, CHUNKS_PER_READ, MAX_FILE_SIZE, OFFER_KEEP_MS, READ_AHEAD } from "./limits";
import { chunkText as wireChunk } from "./sending";
import { A, B, bytesOf, rig, sameBytes, settle, until, type Rig } from "./testRig";

const PATH = "/share/f.bin";

async function offered(r: Rig, size: number, path = PATH): Promise<string> {
  r.disk.files.set(path, bytesOf(size));
  expect(await r.mgr.sendOffer(B, path, r.channel.send, null)).toBeNull();
  return r.channel.sent.find((m) => m.type === "file-offer")!.fileId as string;
}

/** The chunks B got, joined in index order (the first copy of each). */
function received(r: Rig, fileId: string, size: number): Uint8Array {
  const out = new Uint8Array(size);
  const seen = new Set<number>();
  for (const m of r.channel.chunks()) {
    if (m.fileId !== fileId || seen.has(m.chunkIndex as number)) continue;
    seen.add(m.chunkIndex as number);
    out.set(Uint8Array.from(atob(m.data as string), (c) => c.charCodeAt(0)), (m.chunkIndex as number) * CHUNK_SIZE);
  }
  return out;
}

describe("an accept starts a send while its offer stands", () => {
  it.each([
    ["accepted at once", (_r: Rig) => {}],
    ["accepted after the channel closed and a redial", (r: Rig) => r.mgr.markErrorForPeer(B)],
    ["accepted after two closes", (r: Rig) => (r.mgr.markErrorForPeer(B), r.mgr.markErrorForPeer(B))],
  ])("%s: the file leaves whole", async (_name, before) => {
    const r = rig();
    const size = 3 * CHUNK_SIZE + 5;
    const fileId = await offered(r, size);
    before(r);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("pending");
    r.mgr.handleAccept(B, fileId, r.channel.send);
    await until(() => r.mgr.getTransfer(fileId)!.status === "complete", "complete");
    expect(sameBytes(received(r, fileId, size), r.disk.files.get(PATH)!)).toBe("same");
  });

  it("a send cut on its way starts again on the accept that a receiver with no chunk sends after the redial", async () => {
    const r = rig();
    const size = 40 * CHUNK_SIZE;
    const fileId = await offered(r, size);
    r.mgr.handleAccept(B, fileId, r.channel.send);
    await until(() => r.channel.chunks().length >= 2, "some chunks");
    r.mgr.markErrorForPeer(B);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("interrupted");
    const before = r.channel.chunks().length;
    await settle();
    expect(r.channel.chunks().length).toBe(before);
    r.mgr.handleAccept(B, fileId, r.channel.send);
    await until(() => r.mgr.getTransfer(fileId)!.status === "complete", "complete");
    expect(sameBytes(received(r, fileId, size), r.disk.files.get(PATH)!)).toBe("same");
  });

  describe("and not otherwise", () => {
    beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
    afterEach(() => vi.useRealTimers());

    it.each([
      ["from another peer", async (r: Rig, id: string) => r.mgr.handleAccept(A, id, r.channel.send), "pending"],
      [
        "after the offer's keep time",
        async (r: Rig, id: string) => {
          vi.advanceTimersByTime(OFFER_KEEP_MS);
          r.mgr.handleAccept(B, id, r.channel.send);
        },
        "error",
      ],
    ])("an accept %s sends nothing", async (_name, act, status) => {
      const r = rig();
      const fileId = await offered(r, 2 * CHUNK_SIZE);
      await act(r, fileId);
      await settle();
      expect(r.channel.chunks()).toEqual([]);
      expect(r.mgr.getTransfer(fileId)!.status).toBe(status);
    });

    it("an offer still standing just before its keep time ends counts for its peer, and not after", async () => {
      const r = rig();
      const fileId = await offered(r, 2 * CHUNK_SIZE);
      vi.advanceTimersByTime(OFFER_KEEP_MS - 1);
      expect(r.mgr.getInflightTotals(B).count).toBe(1);
      expect(r.mgr.getInflightTotals().count).toBe(0);
      vi.advanceTimersByTime(1);
      expect(r.mgr.getTransfer(fileId)).toMatchObject({ status: "error", note: "offer expired" });
      expect(r.mgr.getInflightTotals(B).count).toBe(0);
    });
  });
});

describe("one send loop per file", () => {
  it("a flood of resumes while the loop runs moves it and reads each chunk about once", async () => {
    const r = rig();
    const total = 40;
    const size = total * CHUNK_SIZE;
    const fileId = await offered(r, size);
    let reads = 0;
    const read = r.disk.readFileBytes.bind(r.disk);
    r.disk.readFileBytes = (p, o, l) => {
      reads++;
      return read(p, o, l);
    };
    r.mgr.handleAccept(B, fileId, r.channel.send);
    await until(() => r.channel.chunks().length >= 4, "chunks flow");
    const handled = [];
    for (let i = 0; i < 50; i++)
      handled.push(r.mgr.handleResumeRequest(B, fileId, "f.bin", size, "", 2, total, r.channel.send));
    await Promise.all(handled);
    await until(() => r.mgr.getTransfer(fileId)!.status === "complete", "complete");
    // Each block of chunks once, the ones sent again after the move once more, and the read-ahead window.
    expect(reads).toBeLessThanOrEqual(2 * Math.ceil(total / CHUNKS_PER_READ) + READ_AHEAD / CHUNKS_PER_READ);
    expect(r.channel.sent.filter((m) => m.type === "resume-accept").length).toBe(50);
    expect(sameBytes(received(r, fileId, size), r.disk.files.get(PATH)!)).toBe("same");
  });
});

describe("what the user is told when a file cannot be offered", () => {
  it.each([
    ["a link (listed with its own size)", 3 * 1024 * 1024, 45, /is a link or it is changing/],
    ["a file shorter than listed", 10, 45, /is a link or it is changing/],
    ["a file over the limit", MAX_FILE_SIZE + 1, MAX_FILE_SIZE + 1, /too large to send \(200\.0 MiB\); the limit is 200\.0 MiB/],
    ["an empty file", 0, 0, /is empty/],
  ])("%s", async (_name, actual, listed, text) => {
    const r = rig();
    // Only the bytes a read asks for are made: the large cases stay small in memory.
    const data = actual > 4 * 1024 * 1024 ? null : bytesOf(actual);
    r.disk.files.set(PATH, data ?? new Uint8Array(0));
    const list = r.disk.listDirectory.bind(r.disk);
    r.disk.listDirectory = async (p) => (await list(p)).map((e) => ({ ...e, size: listed }));
    if (data === null) r.disk.readFileChunk = async (_p, o, l) => btoa("x".repeat(Math.max(0, Math.min(l, actual - o))));
    const refusal = await r.mgr.sendOffer(B, PATH, r.channel.send, null);
    expect(refusal).toMatch(text);
    expect(r.channel.sent).toEqual([]);
    expect(r.mgr.getTransfers()).toEqual([]);
  });

  it("a file that is not there, or hidden", async () => {
    const r = rig();
    expect(await r.mgr.sendOffer(B, "/share/.secret", r.channel.send, null)).toMatch(/\.secret was not found/);
  });
});

describe("the chunk's text", () => {
  it.each([["01HZX8Y7K6"], ['a"b\\c'], ["é/ü"]])("is what JSON.stringify makes of it (file id %j)", (fileId) => {
    const data = btoa("some bytes of the file");
    expect(wireChunk(fileId, 7, 9, data)).toBe(JSON.stringify({ type: "file-chunk", fileId, chunkIndex: 7, totalChunks: 9, data }));
  });
});
