import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHUNK_SIZE, START_TIMEOUT_MS } from "./limits";
import { A, bytesOf, chunkText, rig, type Rig } from "./testRig";

const offline = () => false;

/** B's side: an offer from A of `chunks` chunks, accepted with `send`. */
function acceptedWith(r: Rig, send: (text: string) => boolean, chunks = 3, fileId = "X1") {
  r.mgr.handleIncomingOffer(A, fileId, "f.bin", chunks * CHUNK_SIZE, null, "alice");
  r.mgr.acceptOffer(A, fileId, send);
  return fileId;
}

describe("an accept given while the peer is away", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  it("waits for the channel, counts against nothing, and goes out when the channel opens", () => {
    const r = rig();
    const fileId = acceptedWith(r, offline);
    expect(r.mgr.getTransfer(fileId)).toMatchObject({ status: "pending", direction: "receive" });
    expect(r.mgr.getTransfer(fileId)!.note).toMatch(/waiting for the peer/);
    expect(r.mgr.getInflightTotals()).toEqual({ count: 0, bytes: 0 });
    // However long the peer stays away.
    vi.advanceTimersByTime(10 * START_TIMEOUT_MS);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("pending");
    r.mgr.sendWaitingAccepts(A, r.channel.send);
    expect(r.channel.sent).toEqual([{ type: "file-accept", fileId }]);
    expect(r.mgr.getTransfer(fileId)!.status).toBe("transferring");
  });

  it.each([
    ["no chunk within a minute of the accept", START_TIMEOUT_MS, false, "offer"],
    ["a chunk just before the minute", START_TIMEOUT_MS - 1, true, "transferring"],
  ])("%s: the card is %s", (_name, wait, chunk, shown) => {
    const r = rig();
    const data = bytesOf(3 * CHUNK_SIZE);
    const fileId = acceptedWith(r, r.channel.send);
    vi.advanceTimersByTime(wait);
    if (chunk) r.mgr.handleChunk(A, fileId, 0, 3, chunkText(data, 0));
    vi.advanceTimersByTime(1);
    if (shown === "offer") {
      expect(r.mgr.getTransfer(fileId)).toBeUndefined();
      expect(r.mgr.getOffers().map((o) => o.fileId)).toEqual([fileId]);
      expect(r.mgr.getInflightTotals().count).toBe(0);
    } else {
      expect(r.mgr.getTransfer(fileId)!.status).toBe(shown);
      expect(r.mgr.getOffers()).toEqual([]);
    }
  });
});

describe("a cut channel or a peer gone from the map", () => {
  const data = bytesOf(3 * CHUNK_SIZE);
  it.each([
    // [what, chunks B holds, channel closed (else: left the map), B's status after, resumable]
    ["a receive with chunks, channel closed", 1, true, "interrupted", true],
    ["a receive with chunks, peer left the map", 1, false, "interrupted", true],
    ["a receive without chunks, channel closed", 0, true, "pending", false],
    ["a receive without chunks, peer left the map", 0, false, "pending", false],
  ])("%s", (_name, chunks, closed, status, resumable) => {
    const r = rig();
    const fileId = acceptedWith(r, r.channel.send);
    for (let i = 0; i < chunks; i++) r.mgr.handleChunk(A, fileId, i, 3, chunkText(data, i));
    if (closed) r.mgr.markErrorForPeer(A);
    else r.mgr.peerLeftMap(A);
    expect(r.mgr.getTransfer(fileId)!.status).toBe(status);
    expect(r.mgr.getResumableTransfers(A).length).toBe(resumable ? 1 : 0);
  });

  it("a receive marked cut goes on when its peer's chunks still come on the open channel", () => {
    const r = rig();
    const fileId = acceptedWith(r, r.channel.send);
    r.mgr.handleChunk(A, fileId, 0, 3, chunkText(data, 0));
    r.mgr.peerLeftMap(A);
    r.mgr.handleChunk(A, fileId, 1, 3, chunkText(data, 1));
    expect(r.mgr.getTransfer(fileId)).toMatchObject({ status: "transferring", receivedChunks: 2 });
    // Another peer's chunk is still refused.
    r.mgr.handleChunk("c".repeat(64), fileId, 2, 3, chunkText(data, 2));
    expect(r.mgr.getTransfer(fileId)!.receivedChunks).toBe(2);
  });
});
