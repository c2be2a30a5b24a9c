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
//   (b) sending: three users on the set-up screen, contacts made and
//       accepted, a group made from the new-group form and open at all
//       three. From the Enter keydown in A's composer to the poll at which
//       both B's and C's stores hold the row; then, as the limit, the same
//       for a direct message from A to B.
//
// Options: --messages=N (5000), --reopens=N (5), --latency=N (50), --only=open|send.

import {
  WAIT,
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

async function benchSend() {
  printMachine(`group send: ${LATENCY_COUNT} messages one at a time to two members, then ${LATENCY_COUNT} direct ones`);
  const cluster = await startCluster({ instances: 3, discovery: true });
  try {
    const started = Date.now();
    const [alice, bob, carol] = await setUpUsers(cluster, ["alice", "bob", "carol"], { contacts: true });
    await createGroupFromForm(alice.page, "Friends", ["bob", "carol"]);
    const groupId = (await invoke(alice.page, "db_get_groups")).find((group) => group.name === "Friends").id;
    for (const user of [alice, bob, carol]) {
      const row = user.page.getByTestId("group-row").filter({ hasText: "Friends" });
      await row.waitFor(WAIT);
      await row.click();
      await user.page.getByTestId("group-chat").locator("header").getByText("encrypted", { exact: true }).waitFor(WAIT);
    }
    console.log(`# set-up, three contact pairs and the group: ${((Date.now() - started) / 1000).toFixed(1)} s`);

    await Promise.all([alice, bob, carol].map((user) => installClock(user.page)));
    await stampSends(alice.page);

    await Promise.all([bob, carol].map((user) => watchStore(user.page, alice.id, POLL_GAP_MS, groupId)));
    const group = await timeSends(alice.page, [bob.page, carol.page], "Message Friends", LATENCY_COUNT);
    await Promise.all([bob, carol].map((user) => user.page.evaluate(() => window.__watch.stop())));

    await alice.page.getByTestId("contact-row").filter({ hasText: "bob" }).click();
    await bob.page.getByTestId("contact-row").filter({ hasText: "alice" }).click();
    await alice.page.getByTestId("direct-chat").locator("header").getByText("encrypted", { exact: true }).waitFor(WAIT);
    await watchStore(bob.page, alice.id, POLL_GAP_MS, bob.id);
    const direct = await timeSends(alice.page, [bob.page], "Message bob", LATENCY_COUNT);
    await bob.page.evaluate(() => window.__watch.stop());

    printStats(`Enter at A to the row stored at both B and C (group)`, group);
    printStats(`Enter at A to the row stored at B (direct, limit)`, direct);
    ratio(`group against direct`, group, direct);
    const errors = cluster.instances.flatMap((instance) => instance.pageErrors);
    if (errors.length > 0) console.log(`# uncaught page errors: ${errors.join(" | ")}`);
  } finally {
    await cluster.stop();
  }
}

if (ONLY !== "send") await benchOpen();
if (ONLY !== "open") await benchSend();
