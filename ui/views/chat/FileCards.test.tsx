import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it } from "vitest";
import { setTransportForTests } from "../../base/shell";
import { DIR_PREVIEW_FILES, DirOfferCard, FileOfferCard, openSavedFolder, type FileOfferCardProps } from "./FileCards";
import { dirFileState, dirOffersWith, readDirOffers, savedPlace, type DirOfferView, type TransferView } from "./fileRecords";

const A = "a".repeat(64);
const B = "b".repeat(64);
const noop = () => {};

function folder(count: number, extra: Partial<DirOfferView> = {}): DirOfferView {
  return { dirId: "D1", dirName: "photos", fromPeerId: A, files: Array.from({ length: count }, (_, i) => ({ name: `p${i}.jpg`, size: 10 })), ...extra };
}

const receive = (status: string, extra: Partial<TransferView> = {}): TransferView => ({
  fileId: "F1",
  fileName: "a.txt",
  fileSize: 3,
  peerId: A,
  direction: "receive",
  progress: status === "complete" ? 1 : 0.5,
  status,
  ...extra,
});

describe("a folder card", () => {
  it.each([
    [3, 3, null],
    [DIR_PREVIEW_FILES, DIR_PREVIEW_FILES, null],
    [2000, DIR_PREVIEW_FILES, `and ${2000 - DIR_PREVIEW_FILES} more`],
  ])("of %i files lists %i of them at first", (count, listed, more) => {
    const html = renderToStaticMarkup(createElement(DirOfferCard, { offer: folder(count), label: "alice shares", onRequest: noop }));
    expect(html.match(/p\d+\.jpg/g)?.length).toBe(listed);
    expect(html).toContain(`(${count} file${count === 1 ? "" : "s"})`);
    if (more) expect(html).toContain(more);
    else expect(html).not.toContain("more</button>");
  });

  it.each<[string, Record<string, string> | undefined, TransferView | undefined, string, boolean]>([
    ["not asked for", undefined, undefined, "download", true],
    ["asked for, no answer yet", { "a.txt": "" }, undefined, "requested", false],
    ["answered by an offer not yet accepted", { "a.txt": "F1" }, undefined, "offered: accept it below", false],
    ["on its way", { "a.txt": "F1" }, receive("transferring"), "receiving", false],
    ["received", { "a.txt": "F1" }, receive("complete"), "received", false],
    ["failed", { "a.txt": "F1" }, receive("error"), "failed: download again", true],
  ])("a file %s says so", (_name, requested, transfer, label, canRequest) => {
    const offer: DirOfferView = { dirId: "D1", dirName: "d", fromPeerId: A, files: [{ name: "a.txt", size: 3 }], requested };
    const transfers = new Map(transfer ? [[transfer.fileId, transfer]] : []);
    expect(dirFileState(offer, "a.txt", transfers)).toEqual({ label, canRequest });
  });

  it("the sharing side's own card shows no download controls, and only in the conversation it went to", () => {
    const own = folder(2, { fromPeerId: "", toPeerId: B });
    const html = renderToStaticMarkup(createElement(DirOfferCard, { offer: own, label: "you shared" }));
    expect(html).toContain("you shared directory");
    expect(html).not.toContain("download");
    const views = readDirOffers([own, folder(1)]);
    expect(dirOffersWith(views, B).map((o) => o.fromPeerId)).toEqual([""]);
    expect(dirOffersWith(views, A).map((o) => o.fromPeerId)).toEqual([A]);
  });

  it("one record read twice gives the same view, so its card is not drawn again", () => {
    const record = folder(3);
    expect(readDirOffers([record])[0]).toBe(readDirOffers([record])[0]);
  });
});

describe("a file card", () => {
  const base: FileOfferCardProps = {
    messageId: "M1",
    timestamp: 0,
    senderLabel: "alice",
    mine: false,
    fileId: "F1",
    fileName: "a.txt",
    fileSize: 3,
    transfer: undefined,
    acceptable: true,
    peerOnline: true,
    onAccept: noop,
  };

  it.each([
    ["a duplicate saved under a numbered name", "/home/u/Desktop/a (1).txt", "a (1).txt", "/home/u/Desktop"],
    ["a name with a backslash folder", "C:\\Users\\me\\Desktop\\a.txt", "a.txt", "C:\\Users\\me\\Desktop"],
  ])("names the saved file and its folder: %s", (_name, savedPath, name, folderPath) => {
    expect(savedPlace(savedPath)).toEqual({ name, folder: folderPath });
    const html = renderToStaticMarkup(createElement(FileOfferCard, { ...base, transfer: receive("complete", { savedPath }) }));
    expect(html).toContain(`saved as <span class="font-bold text-foreground">${name.replace("&", "&amp;")}</span>`);
    expect(html).toContain("copy folder path");
    expect(html).toMatch(/copy folder path<\/button><button type="button"[^>]*>open folder<\/button>/);
  });

  describe("its open folder button", () => {
    afterEach(() => setTransportForTests(null));

    it("asks the host to open the folder the file was saved in, by the path alone", async () => {
      const calls: [string, unknown][] = [];
      setTransportForTests(async (command, args) => {
        calls.push([command, args]);
        return null;
      });
      await expect(openSavedFolder("/home/u/Desktop/got/a (1).txt")).resolves.toBeNull();
      expect(calls).toEqual([["plugin:opener|open_path", { path: "/home/u/Desktop/got" }]]);
    });

    it("gives the host's refusal as its text", async () => {
      const refusal = "access denied: /etc is not the Desktop folder or a folder inside it";
      setTransportForTests(() => Promise.reject(new Error(refusal)));
      await expect(openSavedFolder("/etc/a.txt")).resolves.toBe(refusal);
    });
  });

  it.each([
    ["online", true, false],
    ["offline", false, true],
  ])("an offer from a peer %s can be accepted; offline it says the file comes once the peer is back", (_name, online, says) => {
    const html = renderToStaticMarkup(createElement(FileOfferCard, { ...base, peerOnline: online }));
    expect(html).toContain(">accept</button>");
    expect(html.includes("the peer is offline")).toBe(says);
  });

  it("an accept waiting for the peer says so instead of a percentage", () => {
    const html = renderToStaticMarkup(createElement(FileOfferCard, { ...base, transfer: receive("pending", { note: "waiting for the peer to come online", progress: 0 }) }));
    expect(html).toContain("waiting for the peer to come online");
    expect(html).not.toContain(">0%<");
  });
});
