// File transfer between real instances, each with its own home folder and a
// file-dialog stand-in: a 150 MiB file offered from the composer and
// accepted on its card, which names where it was saved; a file over the
// limit that shows no card and is refused in the composer with the limit; a
// transfer cut by closing every peer connection of the sender that resumes
// after the redial; an offer accepted only after a cut and a redial; an
// accept given while the sender is offline; a shared folder from which one
// file is downloaded, and one whose requests must not block the user's
// other offers; a linked file; a duplicate saved under a numbered name.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createReadStream, mkdirSync, openSync, closeSync, writeSync, ftruncateSync, readdirSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { realpathSync, symlinkSync } from "node:fs";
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

// Runs in the page before the interface loads: the data channels are kept
// (window.__channels) so a test can speak the peer protocol on them, and
// while window.__offline is set the page can reach no discovery server (its
// sockets to one are closed and new ones fail), as when its network is gone.
function offlineSwitch() {
  const NativeSocket = window.WebSocket;
  const sockets = [];
  function SwitchedSocket(url, protocols) {
    const toServer = !String(url).includes("/bridge");
    const socket = new NativeSocket(toServer && window.__offline ? "ws://127.0.0.1:9/" : url, protocols);
    if (toServer) sockets.push(socket);
    return socket;
  }
  SwitchedSocket.prototype = NativeSocket.prototype;
  for (const key of ["CONNECTING", "OPEN", "CLOSING", "CLOSED"]) SwitchedSocket[key] = NativeSocket[key];
  window.WebSocket = SwitchedSocket;
  window.__goOffline = () => {
    window.__offline = true;
    for (const socket of sockets) socket.close();
    for (const pc of window.__pcs ?? []) pc.close();
  };
  const NativePc = window.RTCPeerConnection;
  const channels = [];
  function ChannelPc(...args) {
    const pc = new NativePc(...args);
    pc.addEventListener("datachannel", (event) => channels.push(event.channel));
    const create = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (...a) => {
      const channel = create(...a);
      channels.push(channel);
      return channel;
    };
    return pc;
  }
  ChannelPc.prototype = NativePc.prototype;
  window.RTCPeerConnection = ChannelPc;
  window.__channels = channels;
  window.__seen = [];
  const record = (channel) => channel.addEventListener("message", (event) => typeof event.data === "string" && window.__seen.push(event.data));
  const push = channels.push.bind(channels);
  channels.push = (...added) => {
    added.forEach(record);
    return push(...added);
  };
}

/** Whether the open conversation's header shows the peer connected. */
function headerConnected(page, connected) {
  return page.waitForFunction(
    (want) => document.querySelector('[data-testid="direct-chat"] header [data-connected]')?.dataset.connected === want,
    String(connected),
    LONG,
  );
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
  let carol;
  let files;

  before(async () => {
    cluster = await startCluster({ instances: 3, discovery: true });
    for (const instance of cluster.instances) {
      await instance.context.addInitScript(connectionProbe);
      await instance.context.addInitScript(offlineSwitch);
    }
    await Promise.all(cluster.instances.map((instance) => instance.page.reload()));
    [alice, bob, carol] = await setUpUsers(cluster, ["alice", "bob", "carol"], { contacts: true });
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
    // The receiver's card says where it went.
    const place = ((await card(bob.page, "big-video.mp4").getByTestId("saved-at").textContent()) ?? "").replace(/\s+/g, " ");
    assert.match(place, /saved as big-video\.mp4 in /);
    assert.ok(place.includes(bob.instance.desktop), place);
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
    // The composer said why, with the limit (the later offer cleared it, so the first is offered alone).
    await offerFromComposer(alice, path);
    const refusal = alice.page.getByTestId("offer-refusals");
    await refusal.waitFor(WAIT);
    assert.match(await refusal.innerText(), /too-big\.bin is too large to send \(200\.0 MiB\); the limit is 200\.0 MiB/);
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

  it("sends an offer accepted only after every connection of the sender closed and the peers dialled again", async () => {
    const path = join(files, "late-accept.bin");
    writeFile(path, 5 * MiB + 3);
    await offerFromComposer(alice, path);
    const offer = card(bob.page, "late-accept.bin");
    await offer.getByRole("button", { name: "accept" }).waitFor(WAIT);
    await alice.page.evaluate(() => {
      for (const pc of window.__pcs) pc.close();
    });
    await headerConnected(bob.page, false);
    await headerConnected(bob.page, true);
    await offer.getByRole("button", { name: "accept" }).click();
    await offer.getByText("done", { exact: true }).waitFor(LONG);
    await card(alice.page, "late-accept.bin").getByText("done", { exact: true }).waitFor(LONG);
    assert.equal(await sha256(join(bob.instance.desktop, "late-accept.bin")), await sha256(path));
  });

  it("takes an accept given while the sender is offline, and the file arrives whole when it is back", async () => {
    const path = join(files, "while-away.bin");
    writeFile(path, 4 * MiB + 11);
    await offerFromComposer(alice, path);
    const offer = card(bob.page, "while-away.bin");
    await offer.getByRole("button", { name: "accept" }).waitFor(WAIT);
    await alice.page.evaluate(() => window.__goOffline());
    await headerConnected(bob.page, false);
    await offer.getByText("the peer is offline", { exact: false }).waitFor(WAIT);
    await offer.getByRole("button", { name: "accept" }).click();
    await offer.getByText("waiting for the peer to come online").waitFor(WAIT);
    await alice.page.evaluate(() => {
      window.__offline = false;
    });
    await offer.getByText("done", { exact: true }).waitFor({ timeout: 90_000 });
    await card(alice.page, "while-away.bin").getByText("done", { exact: true }).waitFor(LONG);
    assert.equal(await sha256(join(bob.instance.desktop, "while-away.bin")), await sha256(path));
  });

  it("refuses a linked file in the composer with a reason, and sends nothing", async () => {
    const target = join(files, "linked-target.bin");
    writeFile(target, 3 * MiB);
    const link = join(files, "a-link.bin");
    symlinkSync(target, link);
    await offerFromComposer(alice, link);
    const refusal = alice.page.getByTestId("offer-refusals");
    await refusal.waitFor(WAIT);
    assert.match(await refusal.innerText(), /a-link\.bin cannot be sent: it is a link/);
    // A later offer arrives, so the link had its chance to show.
    const after = join(files, "after-link.txt");
    writeFileSync(after, "next");
    await offerFromComposer(alice, after);
    await card(bob.page, "after-link.txt").waitFor(WAIT);
    assert.equal(await card(bob.page, "a-link.bin").count(), 0);
  });

  it("saves a second file of a name already on the Desktop under a numbered name, and the card says so", async () => {
    const path = join(files, "twice.txt");
    writeFileSync(path, "the same name twice");
    for (let round = 0; round < 2; round++) {
      await offerFromComposer(alice, path);
      const offer = card(bob.page, "twice.txt").filter({ has: bob.page.getByRole("button", { name: "accept" }) });
      await offer.getByRole("button", { name: "accept" }).click(WAIT);
      await until(`${round + 1} saved`, async () => (await bob.page.getByTestId("saved-at").filter({ hasText: "twice" }).count()) === round + 1, 30_000);
    }
    const places = (await bob.page.getByTestId("saved-at").filter({ hasText: "twice" }).allTextContents()).map((p) => p.replace(/\s+/g, " "));
    assert.deepEqual(places.map((p) => /saved as (.*) in /.exec(p)?.[1]).sort(), ["twice (1).txt", "twice.txt"]);
    // Its folder opens in the file manager (a stand-in that writes down what it was asked to open).
    await bob.page.getByTestId("saved-at").filter({ hasText: "twice (1).txt" }).getByRole("button", { name: "open folder" }).click(WAIT);
    const desktop = realpathSync(bob.instance.desktop);
    await until("the folder opened", async () => bob.instance.openedFolders().length > 0, 10_000);
    assert.deepEqual(bob.instance.openedFolders(), [desktop]);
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

  it("six requests of a shared folder's files from one peer leave the user's own offer to another peer working", async () => {
    const dir = join(files, "Many");
    mkdirSync(dir, { recursive: true });
    for (let i = 0; i < 7; i++) writeFileSync(join(dir, `f${i}.txt`), `file ${i}`);
    await openConversation(alice.page, "carol");
    await openConversation(carol.page, "alice");
    // A folder is shared only over an open channel.
    await headerConnected(alice.page, true);
    alice.instance.answerFileDialog([dir]);
    await alice.page.getByRole("button", { name: "Share folder" }).click();
    // The sharer's own conversation shows what it shared.
    await alice.page.getByTestId("dir-card").filter({ hasText: "you shared directory" }).filter({ hasText: "Many" }).waitFor(WAIT);
    const dirId = await until("the folder offer at carol", () =>
      carol.page.evaluate(() => {
        for (const text of window.__seen) {
          const m = JSON.parse(text);
          if (m.type === "dir-offer" && m.dirName === "Many") return m.dirId;
        }
        return null;
      }),
    );
    // Six files asked for, the first three three times more: what a peer can do without the interface.
    await carol.page.evaluate((id) => {
      const names = ["f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "f0.txt", "f1.txt", "f2.txt", "f0.txt", "f1.txt", "f2.txt"];
      for (const channel of window.__channels)
        if (channel.readyState === "open") for (const fileName of names) channel.send(JSON.stringify({ type: "file-request", dirId: id, fileName }));
    }, dirId);
    const offers = () =>
      carol.page.evaluate(() =>
        window.__seen.map((t) => JSON.parse(t)).filter((m) => m.type === "file-offer" && /^f\d\.txt$/.test(m.fileName)),
      );
    await until("six offers at carol", async () => (await offers()).length >= 6);
    await new Promise((resolve) => setTimeout(resolve, 500));
    // One send per file however often it was asked for: the repeats are the same offer again.
    const ids = new Map();
    for (const m of await offers()) {
      if (ids.has(m.fileName)) assert.equal(ids.get(m.fileName), m.fileId, `${m.fileName} offered under two ids`);
      ids.set(m.fileName, m.fileId);
    }
    assert.deepEqual([...ids.keys()].sort(), ["f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"]);

    // Carol's six waiting sends fill her budget only: the user's own offer to bob still goes.
    await openConversation(alice.page, "bob");
    const path = join(files, "for-bob.txt");
    writeFileSync(path, "not blocked by carol");
    await offerFromComposer(alice, path);
    await card(bob.page, "for-bob.txt").getByRole("button", { name: "accept" }).click(WAIT);
    await card(bob.page, "for-bob.txt").getByText("done", { exact: true }).waitFor(LONG);
    assert.equal(await alice.page.getByTestId("offer-refusals").count(), 0);
  });
});
