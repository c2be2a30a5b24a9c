// File transfer between two real instances, each with its own home folder
// and a file-dialog stand-in: a 150 MiB file offered from the composer and
// accepted on its card, a file over the limit that shows no card, a transfer
// cut by closing every peer connection of the sender that resumes after the
// redial, and a shared folder from which one file is downloaded.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createReadStream, mkdirSync, openSync, closeSync, writeSync, ftruncateSync, readdirSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { connectionProbe, setUpUsers, skipReason, startCluster, until } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end file tests: ${skip}`);

const MiB = 1024 * 1024;
const LONG = { timeout: 120_000 };
const WAIT = { timeout: 20_000 };


/** A file of `size` bytes that is not all zeros (every 64 KiB block differs), written in blocks. */
function writeFile(path, size) {
  const fd = openSync(path, "w");
  const block = Buffer.alloc(MiB);
  for (let at = 0, n = 0; at < size; at += MiB, n++) {
    for (let i = 0; i < block.length; i += 4096) block.writeUInt32LE((n * 257 + i) >>> 0, i);
    writeSync(fd, block, 0, Math.min(MiB, size - at));
  }
  closeSync(fd);
}

function sha256(path) {
  return new Promise((resolve, reject) => {
    const hash = createHash("sha256");
    createReadStream(path).on("data", (d) => hash.update(d)).on("end", () => resolve(hash.digest("hex"))).on("error", reject);
  });
}

async function openConversation(page, name) {
  await page.getByTestId("contact-row").filter({ hasText: name }).click();
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, WAIT);
}

/** The card of a file in the conversation (the offer's row, or an orphan transfer's). */
function card(page, fileName) {
  return page.getByTestId("message-list").locator("div.rounded.border").filter({ hasText: fileName });
}

async function offerFromComposer(sender, path) {
  sender.instance.answerFileDialog([path]);
  await sender.page.getByRole("button", { name: "Attach files" }).click();
  await sender.page.getByRole("button", { name: "send 1 file" }).click(WAIT);
}

describe("file transfer", { skip, timeout: 900_000 }, () => {
  let cluster;
  let alice;
  let bob;
  let files;

  before(async () => {
    cluster = await startCluster({ instances: 2, discovery: true });
    for (const instance of cluster.instances) await instance.context.addInitScript(connectionProbe);
    await Promise.all(cluster.instances.map((instance) => instance.page.reload()));
    [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    await openConversation(alice.page, "bob");
    await openConversation(bob.page, "alice");
    files = join(cluster.dataRoot, "alice-files");
    mkdirSync(files, { recursive: true });
  });

  after(async () => {
    await cluster?.stop();
  });

  it("sends a 150 MiB file offered from the composer, accepted on its card, intact to the Desktop folder", async () => {
    const path = join(files, "big-video.mp4");
    writeFile(path, 150 * MiB);
    await offerFromComposer(alice, path);
    await card(bob.page, "big-video.mp4").getByRole("button", { name: "accept" }).click(WAIT);
    await card(alice.page, "big-video.mp4").getByText("done", { exact: true }).waitFor({ timeout: 300_000 });
    await card(bob.page, "big-video.mp4").getByText("done", { exact: true }).waitFor({ timeout: 120_000 });
    const saved = join(bob.instance.desktop, "big-video.mp4");
    assert.equal(await sha256(saved), await sha256(path));
    // Nothing but the file: no temporary file is left beside it.
    assert.deepEqual(readdirSync(bob.instance.desktop), ["big-video.mp4"]);
  });

  it("shows no card on either side for a file one byte over 200 MiB", async () => {
    const path = join(files, "too-big.bin");
    const fd = openSync(path, "w");
    ftruncateSync(fd, 200 * MiB + 1);
    closeSync(fd);
    const small = join(files, "after-too-big.txt");
    writeFileSync(small, "the next file still goes");
    await offerFromComposer(alice, path);
    // A later offer arrives, so the refused one had its chance to show.
    await offerFromComposer(alice, small);
    await card(bob.page, "after-too-big.txt").waitFor(WAIT);
    assert.equal(await card(alice.page, "too-big.bin").count(), 0);
    assert.equal(await card(bob.page, "too-big.bin").count(), 0);
  });

  it("resumes a 60 MiB transfer cut at 30 % when every peer connection of the sender closed", async () => {
    const path = join(files, "cut.bin");
    writeFile(path, 60 * MiB);
    await offerFromComposer(alice, path);
    await card(bob.page, "cut.bin").getByRole("button", { name: "accept" }).click(WAIT);
    await until("30 % at the receiver", async () => {
      const text = (await card(bob.page, "cut.bin").textContent()) ?? "";
      const percent = Number(/(\d+)%/.exec(text)?.[1] ?? 0);
      return percent >= 30;
    }, 120_000, 20);
    await alice.page.evaluate(() => {
      for (const pc of window.__pcs) pc.close();
    });
    await card(bob.page, "cut.bin").getByText(/paused \d+%/).waitFor(LONG);
    await card(bob.page, "cut.bin").getByText("done", { exact: true }).waitFor({ timeout: 240_000 });
    await card(alice.page, "cut.bin").getByText("done", { exact: true }).waitFor(LONG);
    assert.equal(await sha256(join(bob.instance.desktop, "cut.bin")), await sha256(path));
  });

  it("lists exactly the plain files of a shared folder, and one of them downloads intact", async () => {
    const dir = join(files, "Holiday");
    mkdirSync(join(dir, "nested"), { recursive: true });
    writeFile(join(dir, "beach.jpg"), 3 * MiB + 17);
    writeFileSync(join(dir, "notes.txt"), "sun, sand");
    writeFileSync(join(dir, "route.gpx"), "<gpx/>");
    writeFileSync(join(dir, ".secret"), "hidden");
    writeFileSync(join(dir, "nested", "deeper.txt"), "not shared");
    alice.instance.answerFileDialog([dir]);
    await alice.page.getByRole("button", { name: "Share folder" }).click();

    const shared = bob.page.getByTestId("message-list").locator("div.rounded.border").filter({ hasText: "shares directory" });
    await shared.waitFor(WAIT);
    const names = await shared.locator("p.flex span.min-w-0").allTextContents();
    assert.deepEqual(names, ["beach.jpg", "notes.txt", "route.gpx"]);

    await shared.locator("p.flex").filter({ hasText: "beach.jpg" }).getByRole("button", { name: "download" }).click();
    await card(bob.page, "beach.jpg").getByRole("button", { name: "accept" }).click(WAIT);
    await card(bob.page, "beach.jpg").getByText("done", { exact: true }).waitFor(LONG);
    const saved = join(bob.instance.desktop, "beach.jpg");
    assert.ok(existsSync(saved));
    assert.equal(await sha256(saved), await sha256(join(dir, "beach.jpg")));
  });
});
