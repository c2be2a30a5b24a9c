import { describe, expect, it } from "vitest";
import { CHUNK_SIZE, MAX_INFLIGHT_TRANSFERS } from "./limits";
import { A, B, C, bytesOf, rig } from "./testRig";

const DIR = "/share/photos";

/** A's side: a folder of `count` files shared with B. */
function shared(count: number) {
  const r = rig();
  const files = [];
  for (let i = 0; i < count; i++) {
    const path = `${DIR}/p${i}.jpg`;
    r.disk.files.set(path, bytesOf(CHUNK_SIZE + i));
    files.push({ name: `p${i}.jpg`, path, size: CHUNK_SIZE + i });
  }
  expect(r.mgr.sendDirOffer(B, DIR, files, r.channel.send)).toBe(true);
  const dirId = r.channel.sent[0].dirId as string;
  return { r, dirId };
}

describe("requests of a shared folder", () => {
  it.each([
    ["the same file six times", 6, 1, 1],
    ["six files", 6, 6, 6],
    ["seven files (one more than the budget)", 7, 7, MAX_INFLIGHT_TRANSFERS],
  ])("%s make as many sends as distinct files the budget holds, and the user's offer to another peer still goes", async (_name, requests, distinct, sends) => {
    const { r, dirId } = shared(distinct);
    for (let i = 0; i < requests; i++) await r.mgr.handleFileRequest(B, dirId, `p${i % distinct}.jpg`, r.channel.send);
    const offers = r.channel.sent.filter((m) => m.type === "file-offer");
    expect(new Set(offers.map((m) => m.fileId)).size).toBe(sends);
    expect(r.mgr.getTransfers().filter((t) => t.direction === "send").length).toBe(sends);
    r.disk.files.set("/home/u/own.txt", bytesOf(100));
    expect(await r.mgr.sendOffer(C, "/home/u/own.txt", r.channel.send, null)).toBeNull();
  });

  it("a file asked for again after its send ended is a new send", async () => {
    const { r, dirId } = shared(1);
    await r.mgr.handleFileRequest(B, dirId, "p0.jpg", r.channel.send);
    const first = r.channel.sent.find((m) => m.type === "file-offer")!.fileId as string;
    r.mgr.updateTransfer(first, { status: "complete" });
    await r.mgr.handleFileRequest(B, dirId, "p0.jpg", r.channel.send);
    expect(new Set(r.channel.sent.filter((m) => m.type === "file-offer").map((m) => m.fileId)).size).toBe(2);
  });

  it.each([
    ["another peer", C, "p0.jpg"],
    ["a name not in the folder", B, "other.jpg"],
  ])("a request from %s / for %s gets no answer", async (_name, peer, fileName) => {
    const { r, dirId } = shared(1);
    await r.mgr.handleFileRequest(peer, dirId, fileName, r.channel.send);
    expect(r.channel.sent.filter((m) => m.type === "file-offer")).toEqual([]);
  });
});

describe("folder cards", () => {
  it("the sharing side keeps its own folder offer, marked with the peer it went to", () => {
    const { r, dirId } = shared(2);
    expect(r.mgr.getDirOffers()).toEqual([
      { dirId, dirName: "photos", fromPeerId: "", toPeerId: B, files: [{ name: "p0.jpg", size: CHUNK_SIZE }, { name: "p1.jpg", size: CHUNK_SIZE + 1 }] },
    ]);
  });

  it("the receiving side's card learns which file was asked for and which offer answered, and an unchanged card stays the same object", () => {
    const r = rig();
    r.mgr.handleIncomingDirOffer(A, "D1", "photos", [{ name: "a.jpg", size: 5 }, { name: "b.jpg", size: 6 }]);
    const before = r.mgr.getDirOffers()[0];
    r.mgr.handleIncomingDirOffer(A, "D2", "music", [{ name: "c.mp3", size: 7 }]);
    expect(r.mgr.getDirOffers()[0]).toBe(before);
    r.mgr.requestFromDir("D1", "a.jpg", r.channel.send);
    expect(r.mgr.getDirOffers()[0].requested).toEqual({ "a.jpg": "" });
    expect(r.mgr.getDirOffers()[1]).not.toHaveProperty("requested");
    // An offer of the same name from another peer answers nothing.
    r.mgr.handleIncomingOffer(C, "F-other", "a.jpg", 5, null, "carol");
    expect(r.mgr.getDirOffers()[0].requested).toEqual({ "a.jpg": "" });
    r.mgr.handleIncomingOffer(A, "F-answer", "a.jpg", 5, null, "alice");
    expect(r.mgr.getDirOffers()[0].requested).toEqual({ "a.jpg": "F-answer" });
  });
});
