import { describe, expect, it } from "vitest";
import { CHUNK_SIZE, CHUNKS_PER_READ } from "./limits";
import { readBlock, readChunk } from "./localFiles";
import type { FileState } from "./state";
import { b64, bytesOf, FakeDisk } from "./testRig";

const PATH = "/share/f.bin";

function withDisk(size: number, shortReads = 0) {
  const disk = new FakeDisk();
  disk.files.set(PATH, bytesOf(size, 3));
  disk.shortReads = shortReads;
  return { disk, s: { deps: { commands: disk } } as unknown as FileState };
}

describe("a chunk read as bytes", () => {
  it.each([
    ["a whole chunk", 3 * CHUNK_SIZE, 1, 0],
    ["the last, short chunk", 2 * CHUNK_SIZE + 5, 2, 0],
    ["a one-byte file", 1, 0, 0],
    ["a chunk the back end gives in short reads", 2 * CHUNK_SIZE, 1, 10_000],
    ["reads that split the base64 quartets", CHUNK_SIZE + 2, 0, 4_097],
  ])("is the wire's base64 of its bytes (%s)", async (_what, size, index, shortReads) => {
    const { disk, s } = withDisk(size, shortReads);
    const want = disk.files.get(PATH)!.subarray(index * CHUNK_SIZE, Math.min(size, (index + 1) * CHUNK_SIZE));
    expect(await readChunk(s, PATH, index, size)).toBe(b64(want));
  });

  it("fails when the file ends before the chunk does", async () => {
    const { disk, s } = withDisk(CHUNK_SIZE, 1_000);
    disk.files.set(PATH, bytesOf(CHUNK_SIZE - 3_000, 3));
    await expect(readChunk(s, PATH, 0, CHUNK_SIZE)).rejects.toThrow(`file ended early: ${CHUNK_SIZE - 3_000} of ${CHUNK_SIZE} bytes`);
  });

  it("passes on the back end's refusal", async () => {
    const { s } = withDisk(10);
    await expect(readChunk(s, "/share/other.bin", 0, 10)).rejects.toThrow("failed to open file");
  });
});

describe("a read block", () => {
  const BLOCK = CHUNKS_PER_READ * CHUNK_SIZE;
  it.each([
    ["a whole block", 3 * BLOCK, 1, 0],
    ["the last block, short", 2 * BLOCK + CHUNK_SIZE + 9, 2, 0],
    ["a block the back end gives in short reads", 2 * BLOCK, 0, 70_000],
  ])("holds its chunks' bytes in order (%s)", async (_what, size, block, shortReads) => {
    const { disk, s } = withDisk(size, shortReads);
    const want = disk.files.get(PATH)!.subarray(block * BLOCK, Math.min(size, (block + 1) * BLOCK));
    expect(b64(await readBlock(s, PATH, block, size))).toBe(b64(want));
  });
});
