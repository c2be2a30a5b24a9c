// Group conversations, measured against a direct conversation in the same run
// (same machine, same moment), which is the limit a group should stay near:
//
//   (a) opening: one instance holding a group of N messages, each encrypted
//       under the group key with the back end's own encrypt_group_message and
//       stored with db_add_message, and a direct conversation of N plain
//       messages (as conversation.bench.js seeds it); a reload loads them as
//       at every start. From the click on the sidebar row to the frame after
//       the newest row is laid out inside the visible list: the first open
//       (every body decrypted, none cached yet) and re-opens from a small
//       conversation of the same kind;
//   (b) sending: as many users on the set-up screen as the largest group
//       of --members=N,M (3 and 8 by default), A a contact of each of the
//       others, who are no contacts of each other; for each size a group of
//       A and the first others, made from the new-group form and open at all
//       of its members. From the Enter keydown in A's composer to the poll at
//       which every other member's store holds the row (the slowest member),
//       with the decryptions each receiver's page asked for per message; then,
//       as the limit of the same run, the same for a direct message from A to B;
//   (c) the message-level sync: two instances holding the same history of
//       --history=N messages between them (5,000 and 50,000 run in turn when
//       not given), each seeded through the back end; a reload, and the bytes
//       of every sync message each page sends on its data channel until both
//       are quiet, against the bytes the list of every id held would take.
//
// Options: --messages=N (5000), --reopens=N (5), --latency=N (50), --members=N,M (3,8),
// --history=N, --only=open|send|sync.

import {
  WAIT,
  becomeContacts,
  createGroupFromForm,
  installClock,
  invoke,
  ms,
  printMachine,
  printStats,
  seenAtStore,
  setUp,
  setUpUsers,
  skipReason,
  stampSends,
  startCluster,
  stats,
  timeOpen,
  until,
  watchStore,
  intArg,
} from "./common.js";

const arg = (name, fallback) => intArg(name, fallback, 50_000);
const COUNT = arg("messages", 5000);
const REOPENS = arg("reopens", 5);
const LATENCY_COUNT = arg("latency", 50);
const ONLY = process.argv.find((a) => a.startsWith("--only="))?.slice(7) ?? null;
// Group sizes measured in one run, each against the same direct message.
const SIZES = (process.argv.find((a) => a.startsWith("--members="))?.slice(10) ?? "3,8").split(",").map((n) => {
  const size = Number(n);
  if (!Number.isInteger(size) || size < 2 || size > 12) throw new Error("--members takes group sizes from 2 to 12, separated by commas");
  return size;
});
const HISTORY = process.argv.some((a) => a.startsWith("--history=")) ? [arg("history", 5000)] : [5_000, 50_000];
const WARM_UP = 5;
const POLL_GAP_MS = 1;

// Group ids are ULIDs (Crockford's base 32: no I, L, O or U).
const BIG_GROUP = "01JBENCHGRPB00000000000000";
const SMALL_GROUP = "01JBENCHGRPS00000000000000";
const MEMBER_B = "b".repeat(64);
const MEMBER_C = "c".repeat(64);
const BIG_PEER = "d".repeat(64);
const SMALL_PEER = "e".repeat(64);

const skip = skipReason();
if (skip) {
  console.log(`# skipping: ${skip}`);
  process.exit(0);
}

const WORDS = "the a message about lunch tomorrow meeting code review ship it sounds good thanks see you later maybe call me when free".split(" ");

/** Deterministic bodies of one to a few lines, as in conversation.bench.js. */
function body(i) {
  let state = (i * 2654435761) >>> 0;
  const next = () => (state = (state * 1103515245 + 12345) >>> 0) / 2 ** 32;
  const words = 2 + Math.floor(next() ** 2 * 60);
  const out = [`#${i}`];
  for (let w = 0; w < words; w++) out.push(WORDS[Math.floor(next() * WORDS.length)]);
  if (next() < 0.1) out.splice(Math.floor(out.length / 2), 0, "\n");
  return out.join(" ");
}

/** Stores the messages a few at a time, each body first encrypted under `keyHex` when one is given. */
function store(page, messages, keyHex) {
  return page.evaluate(
    async ([list, key]) => {
      const call = async (name, args) => {
        const answer = await (await fetch(`/invoke/${name}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) })).json();
        if (!answer.ok) throw new Error(answer.error);
        return answer.value;
      };
      const lanes = 4;
      await Promise.all(
        Array.from({ length: lanes }, async (_, lane) => {
          for (let i = lane; i < list.length; i += lanes) {
            const message = list[i];
            if (key) message.body = await call("encrypt_group_message", { keyHex: key, plaintext: message.body });
            await call("db_add_message", { message });
          }
        }),
      );
    },
    [messages, keyHex ?? null],
  );
}

async function seedGroup(page, ownId, groupId, name, count, prefix) {
  const members = [ownId, MEMBER_B, MEMBER_C];
  await invoke(page, "db_create_group", { id: groupId, name, members, creatorPeerId: ownId });
  const key = await invoke(page, "generate_group_key");
  await invoke(page, "db_save_group_key", { groupId, symmetricKey: await invoke(page, "encrypt_at_rest", { plaintextHex: key }) });
  const start = Date.now() - count * 60_000;
  const messages = Array.from({ length: count }, (_, i) => {
    const sender = members[i % 3];
    return {
      id: `01JBENCH${prefix}${String(i).padStart(17, "0")}`,
      senderPeerId: sender,
      senderName: sender === ownId ? "alice" : sender === MEMBER_B ? "bob" : "carol",
      recipientPeerId: groupId,
      body: body(i),
      timestamp: start + i * 60_000,
      encrypted: true,
      messageType: "text",
    };
  });
  await store(page, messages, key);
  return messages;
}

async function seedDirect(page, ownId, peerId, name, count, prefix) {
  const start = Date.now() - count * 60_000;
  const messages = Array.from({ length: count }, (_, i) => {
    const fromPeer = i % 3 !== 0;
    return {
      id: `01JBENCH${prefix}${String(i).padStart(17, "0")}`,
      senderPeerId: fromPeer ? peerId : ownId,
      senderName: fromPeer ? name : "alice",
      recipientPeerId: fromPeer ? ownId : peerId,
      body: body(i),
      timestamp: start + i * 60_000,
      encrypted: false,
      messageType: "text",
    };
  });
  await store(page, messages, null);
  return messages;
}

function ratio(label, measured, limit) {
  const m = stats(measured);
  const l = stats(limit);
  console.log(`${label}: min ${ms(m.min)} vs ${ms(l.min)} (${(m.min / l.min).toFixed(2)}x), median ${ms(m.median)} vs ${ms(l.median)} (${(m.median / l.median).toFixed(2)}x)`);
}

async function benchOpen() {
  printMachine(`group open: ${COUNT} encrypted group messages against ${COUNT} direct ones, ${REOPENS} re-opens`);
  const cluster = await startCluster({ instances: 1, viewport: { width: 1024, height: 768 } });
  try {
    const [instance] = cluster.instances;
    const { page } = instance;
    await setUp(page, "alice");
    const ownId = (await invoke(page, "get_identity_info")).public_key;

    const seeded = Date.now();
    const big = await seedGroup(page, ownId, BIG_GROUP, "biggroup", COUNT, "G");
    await seedGroup(page, ownId, SMALL_GROUP, "smallgroup", 20, "H");
    const direct = await seedDirect(page, ownId, BIG_PEER, "bigchat", COUNT, "D");
    await seedDirect(page, ownId, SMALL_PEER, "smallchat", 20, "E");
    console.log(`# seeded ${COUNT} + 20 group and ${COUNT} + 20 direct messages in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
    await page.reload();
    const groupRow = (name) => page.getByTestId("group-row").filter({ hasText: name });
    const recentRow = (name) => page.getByTestId("recent-row").filter({ hasText: name });
    for (const row of [groupRow("biggroup"), groupRow("smallgroup"), recentRow("bigchat"), recentRow("smallchat")]) await row.waitFor(WAIT);

    const first = await timeOpen(page, groupRow("biggroup"), big.at(-1).id);
    console.log(`first open of the group (${COUNT} bodies to decrypt): painted ${ms(first.painted)} after the click; ${first.rows} rows built`);
    const groupReopens = [];
    for (let i = 0; i < REOPENS; i++) {
      await groupRow("smallgroup").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="group-name"]')?.textContent === "smallgroup", null, WAIT);
      groupReopens.push((await timeOpen(page, groupRow("biggroup"), big.at(-1).id)).painted);
    }

    const firstDirect = await timeOpen(page, recentRow("bigchat"), direct.at(-1).id);
    console.log(`first open of the direct conversation (plain text): painted ${ms(firstDirect.painted)} after the click; ${firstDirect.rows} rows built`);
    const directReopens = [];
    for (let i = 0; i < REOPENS; i++) {
      await recentRow("smallchat").click();
      await page.waitForFunction(() => document.querySelector('[data-testid="peer-name"]')?.textContent === "smallchat", null, WAIT);
      directReopens.push((await timeOpen(page, recentRow("bigchat"), direct.at(-1).id)).painted);
    }
    printStats(`re-open of the group, click to painted`, groupReopens);
    printStats(`re-open of the direct conversation, click to painted (limit)`, directReopens);
    ratio(`group against direct, re-open`, groupReopens, directReopens);
    console.log(`first open: group ${ms(first.painted)} vs direct ${ms(firstDirect.painted)} (${(first.painted / firstDirect.painted).toFixed(2)}x)`);
    if (instance.pageErrors.length > 0) console.log(`# uncaught page errors: ${instance.pageErrors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }
}

/** Sends `count` messages (after the warm-up) from A's composer; per message, the time until every receiver's watch holds it. */
async function timeSends(a, receivers, label, count) {
  const composer = a.getByLabel(label, { exact: true });
  const base = await a.evaluate(() => window.__sent.length);
  const out = [];
  for (let i = 0; i < WARM_UP + count; i++) {
    await composer.fill(`latency ${i} ${"x".repeat(i % 40)}`);
    await composer.press("Enter");
    for (const r of receivers) await until(`message ${i} at a receiver`, async () => (await seenAtStore(r)) > i, WAIT.timeout, 2);
    if (i < WARM_UP) continue;
    const sent = await a.evaluate((n) => window.__sent[n], base + i);
    const arrived = await Promise.all(receivers.map((r) => r.evaluate((n) => window.__watch.rows[n].t, i)));
    out.push(Math.max(...arrived) - sent);
  }
  return out;
}

/** Counts the page's decryption calls by command (either bridge route), from now on. */
function countDecryptions(page) {
  return page.evaluate(() => {
    window.__decryptions = { decrypt_group_message: 0, decrypt_from_peer: 0 };
    if (window.__decryptionProbe) return;
    window.__decryptionProbe = true;
    const note = (text) => {
      for (const name of Object.keys(window.__decryptions)) if (text.includes(name)) window.__decryptions[name] += 1;
    };
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === "string" && data.includes('"name":"decrypt_')) note(data.slice(0, 200));
      return send.call(this, data);
    };
    const original = window.fetch.bind(window);
    window.fetch = (input, init) => {
      const url = String(typeof input === "string" ? input : input.url);
      if (url.includes("/invoke/decrypt_")) note(url);
      return original(input, init);
    };
  });
}

async function decryptionsPerMessage(pages, count) {
  const seen = await Promise.all(pages.map((page) => page.evaluate(() => window.__decryptions)));
  const per = (name) => seen.map((s) => (s[name] / count).toFixed(2)).join(", ");
  return `group bodies ${per("decrypt_group_message")}; direct bodies ${per("decrypt_from_peer")}`;
}

async function benchSend() {
  printMachine(`group send: ${LATENCY_COUNT} messages one at a time to groups of ${SIZES.join(" and ")}, then ${LATENCY_COUNT} direct ones`);
  const cluster = await startCluster({ instances: Math.max(...SIZES), discovery: true });
  try {
    const started = Date.now();
    const names = ["alice", "bob", ...Array.from({ length: Math.max(...SIZES) - 2 }, (_, i) => `member${i + 3}`)];
    const users = await setUpUsers(cluster, names);
    const [alice, bob] = users;
    // A knows each of them; they know each other only through the groups.
    for (const user of users.slice(1)) await becomeContacts(alice.page, "alice", user.page, user.name, user.id);
    console.log(`# set-up and ${users.length - 1} contact pairs: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    await Promise.all(users.map((user) => installClock(user.page)));
    await stampSends(alice.page);

    const results = [];
    for (const size of SIZES) {
      const members = users.slice(0, size);
      const others = members.slice(1);
      const name = `Friends ${size}`;
      await createGroupFromForm(alice.page, name, others.map((user) => user.name));
      const groupId = (await invoke(alice.page, "db_get_groups")).find((group) => group.name === name).id;
      for (const user of members) {
        const row = user.page.getByTestId("group-row").filter({ hasText: name });
        await row.waitFor(WAIT);
        await row.click();
        await user.page.getByTestId("group-chat").locator("header").getByText("encrypted", { exact: true }).waitFor(WAIT);
      }
      await Promise.all(others.map((user) => watchStore(user.page, alice.id, POLL_GAP_MS, groupId)));
      await Promise.all(others.map((user) => countDecryptions(user.page)));
      const times = await timeSends(alice.page, others.map((user) => user.page), `Message ${name}`, LATENCY_COUNT);
      const decrypts = await decryptionsPerMessage(others.map((user) => user.page), WARM_UP + LATENCY_COUNT);
      await Promise.all(others.map((user) => user.page.evaluate(() => window.__watch.stop())));
      results.push({ size, times, decrypts });
    }

    await alice.page.getByTestId("contact-row").filter({ hasText: "bob" }).click();
    await bob.page.getByTestId("contact-row").filter({ hasText: "alice" }).click();
    await alice.page.getByTestId("direct-chat").locator("header").getByText("encrypted", { exact: true }).waitFor(WAIT);
    await watchStore(bob.page, alice.id, POLL_GAP_MS, bob.id);
    await countDecryptions(bob.page);
    const direct = await timeSends(alice.page, [bob.page], "Message bob", LATENCY_COUNT);
    const directDecrypts = await decryptionsPerMessage([bob.page], WARM_UP + LATENCY_COUNT);
    await bob.page.evaluate(() => window.__watch.stop());

    for (const { size, times, decrypts } of results) {
      printStats(`Enter at A to the row stored at all ${size - 1} other members (group of ${size})`, times);
      console.log(`    decryptions per message at each receiver: ${decrypts}`);
    }
    printStats(`Enter at A to the row stored at B (direct, limit)`, direct);
    console.log(`    decryptions per message at B: ${directDecrypts}`);
    for (const { size, times } of results) ratio(`group of ${size} against direct`, times, direct);
    const errors = cluster.instances.flatMap((instance) => instance.pageErrors);
    if (errors.length > 0) console.log(`# uncaught page errors: ${errors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }
}

// Runs in each page before the interface loads: the bytes of every sync
// message the page sends on its data channels, by type.
function syncByteCounter() {
  const Native = window.RTCPeerConnection;
  window.__syncBytes = {};
  const count = (channel) => {
    const send = channel.send.bind(channel);
    channel.send = (data) => {
      if (typeof data === "string" && data.startsWith('{"v":1,"type":"sync-')) {
        const type = data.slice(15, data.indexOf('"', 15));
        window.__syncBytes[type] = (window.__syncBytes[type] ?? 0) + new TextEncoder().encode(data).length;
      }
      return send(data);
    };
  };
  function Counted(...args) {
    const pc = new Native(...args);
    pc.addEventListener("datachannel", (event) => count(event.channel));
    const create = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (...a) => {
      const channel = create(...a);
      count(channel);
      return channel;
    };
    return pc;
  }
  Counted.prototype = Native.prototype;
  window.RTCPeerConnection = Counted;
}

async function benchSync(history) {
  printMachine(`message-level sync: two instances holding the same ${history} messages`);
  const cluster = await startCluster({ instances: 2, discovery: true });
  try {
    const [alice, bob] = await setUpUsers(cluster, ["alice", "bob"], { contacts: true });
    const start = Date.now() - history * 1000;
    const messages = Array.from({ length: history }, (_, i) => ({
      id: `01JBENCHSYNC${String(i).padStart(14, "0")}`,
      senderPeerId: i % 2 ? alice.id : bob.id,
      senderName: i % 2 ? "alice" : "bob",
      recipientPeerId: i % 2 ? bob.id : alice.id,
      body: body(i),
      timestamp: start + i * 1000,
      encrypted: false,
      messageType: "text",
    }));
    const seeded = Date.now();
    await Promise.all([alice, bob].map((user) => store(user.page, messages.map((m) => ({ ...m })), null)));
    console.log(`# seeded ${history} messages at both in ${((Date.now() - seeded) / 1000).toFixed(1)} s`);
    for (const user of [alice, bob]) {
      await user.instance.context.addInitScript(syncByteCounter);
      await user.page.reload();
    }
    await until("the two connected again", async () => {
      const counts = await Promise.all([alice, bob].map((user) => user.page.evaluate(() => Object.keys(window.__syncBytes ?? {}).length)));
      return counts.every((n) => n > 0);
    }, 900_000, 500);
    // Quiet: nothing more for two seconds.
    let last = "";
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 2_000));
      const now = JSON.stringify(await Promise.all([alice, bob].map((user) => user.page.evaluate(() => window.__syncBytes))));
      if (now === last) break;
      last = now;
    }
    const [atAlice, atBob] = JSON.parse(last);
    const total = (bytes) => Object.values(bytes).reduce((a, b) => a + b, 0);
    const idList = new TextEncoder().encode(JSON.stringify({ v: 1, type: "sync-request", conversationWith: alice.id, knownIds: messages.map((m) => m.id) })).length;
    console.log(`history ${history}: sync bytes sent by A ${total(atAlice)} ${JSON.stringify(atAlice)}, by B ${total(atBob)} ${JSON.stringify(atBob)}`);
    console.log(`history ${history}: one exchange ${total(atAlice) + total(atBob)} bytes against ${idList * 2} for the two lists of every id (${((total(atAlice) + total(atBob)) / (idList * 2)).toFixed(4)}x)`);
  } finally {
    await cluster.stop();
  }
}

if (ONLY === null || ONLY === "open") await benchOpen();
if (ONLY === null || ONLY === "send") await benchSend();
if (ONLY === null || ONLY === "sync") for (const history of HISTORY) await benchSync(history);
