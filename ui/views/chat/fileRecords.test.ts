import { describe, expect, it } from "vitest";
import { parseFileOfferBody, readDirOffers, readTransfers } from "./fileRecords";

describe("file records", () => {
  it.each<[string, string, unknown]>([
    ["a file-offer body", '{"fileId":"f1","fileName":"a.png","fileSize":12}', { fileId: "f1", fileName: "a.png", fileSize: 12 }],
    ["not JSON", "{oops", null],
    ["a size that is text", '{"fileId":"f1","fileName":"a","fileSize":"12"}', null],
    ["no name", '{"fileId":"f1","fileSize":1}', null],
    ["an array", "[1,2]", null],
  ])("%s", (_name, body, parsed) => {
    expect(parseFileOfferBody(body)).toEqual(parsed);
  });

  it("takes transfers from a map or a list and drops malformed ones", () => {
    const good = { fileId: "f1", fileName: "a", fileSize: 1, peerId: "p", direction: "send", progress: 0.5, status: "transferring" };
    const bad = { fileId: "f2", fileName: "b", fileSize: 1, peerId: "p", direction: "sideways", status: "complete" };
    expect([...readTransfers(new Map([["f1", good], ["f2", bad]])).keys()]).toEqual(["f1"]);
    expect(readTransfers([good]).get("f1")?.progress).toBe(0.5);
    expect(readTransfers(null).size).toBe(0);
  });

  it("keeps only well-formed files of a directory offer", () => {
    const offers = readDirOffers([{ dirId: "d", dirName: "pics", fromPeerId: "p", files: [{ name: "a", size: 1 }, { name: 3 }] }, { dirId: 1 }]);
    expect(offers).toEqual([{ dirId: "d", dirName: "pics", fromPeerId: "p", files: [{ name: "a", size: 1 }] }]);
  });
});
