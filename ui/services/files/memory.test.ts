import { describe, expect, it } from "vitest";
import { CHUNK_SIZE } from "./limits";
import { storageMemory } from "./memory";
import { A, B, bytesOf, chunkText, rig, until } from "./testRig";

function fakeStorage() {
  const items = new Map<string, string>();
  return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), items };
}

describe("the cards' last word after a restart", () => {
  it("ended transfers of both sides come back; a cut one comes back ended; one on its way is not kept", async () => {
    const storage = fakeStorage();
    const memory = storageMemory(storage);
    const r = rig({ memory });
    // A send that completes.
    r.disk.files.set("/share/s.bin", bytesOf(CHUNK_SIZE));
    await r.mgr.sendOffer(B, "/share/s.bin", r.channel.send, null);
    const sent = r.channel.sent[0].fileId as string;
    r.mgr.handleAccept(B, sent, r.channel.send);
    await until(() => r.mgr.getTransfer(sent)!.status === "complete", "sent");
    // A receive that is saved, one cut with a chunk held, one waiting for the peer.
    const data = bytesOf(2 * CHUNK_SIZE);
    for (const id of ["R1", "R2"]) {
      r.mgr.handleIncomingOffer(A, id, `${id}.bin`, 2 * CHUNK_SIZE, null, "alice");
      r.mgr.acceptOffer(A, id, r.channel.send);
    }
    r.mgr.handleChunk(A, "R1", 0, 2, chunkText(data, 0));
    r.mgr.handleChunk(A, "R1", 1, 2, chunkText(data, 1));
    await until(() => r.mgr.getTransfer("R1")!.status === "complete", "saved");
    r.mgr.handleChunk(A, "R2", 0, 2, chunkText(data, 0));
    r.mgr.markErrorForPeer(A);
    r.mgr.handleIncomingOffer(A, "R3", "R3.bin", 10, null, "alice");
    r.mgr.acceptOffer(A, "R3", () => false);

    const again = rig({ memory: storageMemory(storage) });
    const byId = new Map(again.mgr.getTransfers().map((t) => [t.fileId, t]));
    expect(byId.get(sent)).toMatchObject({ status: "complete", direction: "send" });
    expect(byId.get(sent)).not.toHaveProperty("savedPath");
    expect(byId.get("R1")).toMatchObject({ status: "complete", savedPath: "/home/u/Desktop/R1.bin" });
    expect(byId.get("R2")).toMatchObject({ status: "error", note: "stopped when the program closed" });
    expect(byId.has("R3")).toBe(false);
    expect(again.mgr.getInflightTotals()).toEqual({ count: 0, bytes: 0 });
  });

  it.each([["not JSON", "{"], ["not a list", '{"a":1}'], ["entries of another shape", '[{"fileId":1},{"fileId":"x","status":"transferring"}]']])(
    "a stored value that is %s gives nothing",
    (_name, text) => {
      const storage = fakeStorage();
      storage.items.set("corvalin.fileTransfers", text);
      expect(storageMemory(storage).load()).toEqual([]);
    },
  );
});
