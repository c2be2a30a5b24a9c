// End-to-end harness: real `corvalin --no-window` back ends, each with its own
// temporary data directory and its own browser context in one shared
// Chromium (the distribution's, never a downloaded build), and optionally a
// local discovery server. One call starts everything; `stop` ends it all.
//
//   const cluster = await startCluster({ instances: 2, discovery: true });
//   const [alice, bob] = cluster.instances;
//   await alice.page.getByRole("button", { name: "Enter" }).click();
//   await cluster.screenshot(alice.page, "setup-dark");
//   await alice.restartBackend();
//   await cluster.stop();

import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = resolve(here, "../..");
export const CORVALIN_BIN = process.env.CORVALIN_BIN ?? join(REPO_ROOT, "build", "corvalin");
export const BROWSER_BIN = process.env.CORVALIN_E2E_BROWSER ?? "/usr/bin/chromium";
export const SCREENSHOT_DIR = join(here, "screenshots");
const DISCOVERY_DIR = join(REPO_ROOT, "tools", "discovery");

const START_TIMEOUT_MS = 30_000;
const INTERFACE_LINE = /\[shell\] interface at (http:\/\/127\.0\.0\.1:(\d+))\/\?boot=([0-9a-f]+)/;
const DISCOVERY_LINE = /\[discovery\] listening on (ws:\/\/127\.0\.0\.1:(\d+))/;

// Every child still running when the test process ends is killed, so a
// failed or interrupted run leaves no back end or server behind.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

/**
 * The reason end-to-end tests skip, or false when they can run. Only a
 * program not built yet is a reason; a missing browser is a failure.
 */
export function skipReason() {
  if (!existsSync(CORVALIN_BIN)) return `${CORVALIN_BIN} does not exist: run scripts/build first`;
  return false;
}

export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

/** A discovery address where nothing listens: the interface sees no server. */
export async function deadDiscoveryUrl() {
  return `ws://127.0.0.1:${await freePort()}`;
}

// Starts a child process and waits for the first stdout line matching `pattern`.
// Everything the child prints is kept for the error message of a failed start.
async function spawnAndWait(command, args, options, pattern, what) {
  const child = spawn(command, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  child.once("exit", () => running.delete(child));
  const output = [];
  const stderr = createInterface({ input: child.stderr });
  stderr.on("line", (line) => {
    output.push(line);
    if (process.env.CORVALIN_E2E_VERBOSE) console.error(`[${what}] ${line}`);
  });
  const stdout = createInterface({ input: child.stdout });
  let onError;
  let onExit;
  const match = await new Promise((resolveMatch, reject) => {
    const timer = setTimeout(() => fail(new Error(`timed out waiting for its start line`)), START_TIMEOUT_MS);
    const fail = (err) => {
      clearTimeout(timer);
      child.kill("SIGKILL");
      reject(new Error(`${what} did not start: ${err.message}\n${output.join("\n")}`));
    };
    stdout.on("line", (line) => {
      output.push(line);
      if (process.env.CORVALIN_E2E_VERBOSE) console.error(`[${what}] ${line}`);
      const found = pattern.exec(line);
      if (found) {
        clearTimeout(timer);
        resolveMatch(found);
      }
    });
    onError = fail;
    onExit = (code, signal) => fail(new Error(`exited early (code ${code}, signal ${signal})`));
    child.once("error", onError);
    child.once("exit", onExit);
  });
  child.off("error", onError);
  child.off("exit", onExit);
  child.on("error", () => {});
  return { child, match, output };
}

async function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill("SIGTERM");
  const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
  await exited;
  clearTimeout(timer);
}

export function chromiumArgs() {
  const args = [
    "--headless",
    "--disable-gpu",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--allow-loopback-in-peer-connection",
    "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
  ];
  if (process.getuid?.() === 0) args.unshift("--no-sandbox");
  return args;
}

export async function startDiscovery() {
  const port = await freePort();
  const { child, match } = await spawnAndWait(
    process.execPath,
    // Every user of a scenario joins from 127.0.0.1: the per-address budget
    // meant for one machine's churn would hold back their reconnects.
    [DISCOVERY_DIR, "--port", String(port), "--address-burst", "10000"],
    { cwd: REPO_ROOT, env: process.env },
    DISCOVERY_LINE,
    "discovery",
  );
  return {
    url: match[1],
    port: Number(match[2]),
    process: child,
    stop: () => stopProcess(child),
  };
}

// ---- a home folder and a file dialog per instance --------------------------
//
// Every back end runs with a home of its own, beside its data directory: its
// Desktop folder is where received files land (`instance.desktop`). The file
// dialog is a stand-in named by CORVALIN_DIALOG_COMMAND: a script that prints
// the paths last given to `instance.answerFileDialog(paths)`, one a line, as
// the real dialog does, or cancels (exit 1) when none are given.

function prepareHomeAndDialog(root, index) {
  const home = join(root, `home-${index}`);
  const desktop = join(home, "Desktop");
  mkdirSync(join(home, ".config"), { recursive: true, mode: 0o700 });
  mkdirSync(desktop, { recursive: true });
  const dialogAnswer = join(root, `dialog-answer-${index}`);
  const dialog = join(root, `dialog-${index}.sh`);
  writeFileSync(dialog, `#!/bin/sh\n[ -f '${dialogAnswer}' ] || exit 1\ncat '${dialogAnswer}'\n`);
  chmodSync(dialog, 0o700);
  // The file manager's stand-in (CORVALIN_OPEN_COMMAND) writes down each
  // folder it is asked to open, one a line.
  const openedFoldersFile = join(root, `opened-${index}`);
  const opener = join(root, `open-${index}.sh`);
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFoldersFile}'\n`);
  chmodSync(opener, 0o700);
  return { home, desktop, dialog, dialogAnswer, opener, openedFoldersFile };
}

function homeAndDialogEnv(instance) {
  return {
    HOME: instance.home,
    XDG_CONFIG_HOME: join(instance.home, ".config"),
    CORVALIN_DIALOG_COMMAND: instance.dialog,
    CORVALIN_OPEN_COMMAND: instance.opener,
  };
}

/** What the dialog stand-in answers next: the given paths, or a cancel for none. */
function answerFileDialog(instance, paths) {
  if (paths.length === 0) rmSync(instance.dialogAnswer, { force: true });
  else writeFileSync(instance.dialogAnswer, paths.map((path) => `${path}\n`).join(""));
}

// ---- instances --------------------------------------------------------------

class Instance {
  constructor(index, dataDir, discoveryUrl, context) {
    this.index = index;
    this.dataDir = dataDir;
    Object.assign(this, prepareHomeAndDialog(dirname(dataDir), index));
    this.discoveryUrl = discoveryUrl;
    this.context = context;
    this.page = null;
    this.process = null;
    this.origin = null;
    this.logs = [];
    /** Uncaught errors of the page, as texts; a test may require there are none. */
    this.pageErrors = [];
  }

  async startBackend() {
    const env = { ...process.env, ...homeAndDialogEnv(this), CORVALIN_DATA_DIR: this.dataDir, CORVALIN_DISCOVERY_URL: this.discoveryUrl };
    const { child, match, output } = await spawnAndWait(
      CORVALIN_BIN,
      ["--no-window"],
      { cwd: REPO_ROOT, env },
      INTERFACE_LINE,
      `corvalin#${this.index}`,
    );
    this.process = child;
    this.logs = output;
    this.origin = match[1];
    this.bootUrl = match[0].slice(match[0].indexOf("http"));
    return this.bootUrl;
  }

  /** Opens the boot URL once: the host sets the session cookie and sends the page to "/". */
  async open() {
    if (!this.page) {
      this.page = await this.context.newPage();
      this.page.on("pageerror", (err) => {
        this.pageErrors.push(err.message);
        if (process.env.CORVALIN_E2E_VERBOSE) console.error(`[page#${this.index}] uncaught: ${err.stack}`);
      });
      this.page.on("console", (msg) => {
        if (process.env.CORVALIN_E2E_VERBOSE) console.error(`[page#${this.index}] ${msg.type()}: ${msg.text()}`);
      });
    }
    await this.page.goto(this.bootUrl);
    await this.page.waitForURL((url) => !url.search.includes("boot="));
    return this.page;
  }

  /** Ends the back end and starts it again on the same data directory, then boots the page again. */
  async restartBackend() {
    await stopProcess(this.process);
    this.process = null;
    const origin = this.origin;
    await this.startBackend();
    if (this.origin !== origin) {
      throw new Error(`the restarted back end moved from ${origin} to ${this.origin}`);
    }
    return this.open();
  }

  async stopBackend() {
    await stopProcess(this.process);
    this.process = null;
  }

  /** The file dialog's next answer (see the section above). */
  answerFileDialog(paths) {
    answerFileDialog(this, paths);
  }

  /** The folders the file manager's stand-in was asked to open, in order. */
  openedFolders() {
    return existsSync(this.openedFoldersFile) ? readFileSync(this.openedFoldersFile, "utf8").split("\n").filter(Boolean) : [];
  }
}

/**
 * Starts `instances` back ends with their browser contexts (and a discovery
 * server when `discovery` is true, else every instance gets an address where
 * nothing listens, or `discoveryUrl` when given). `prepareDataDir(dir, index)`
 * may lay files into a data directory before its back end first starts. Each
 * page is booted and left on whatever screen the interface shows first.
 * `browserPerInstance`: each instance gets a browser of its own, as each
 * user has on a machine of its own (else one browser holds every context).
 */
export async function startCluster({ instances = 1, discovery = false, discoveryUrl, viewport, prepareDataDir, browserPerInstance = false } = {}) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const cluster = {
    browser: null,
    browsers: [],
    discovery: null,
    instances: [],
    dataRoot: mkdtempSync(join(tmpdir(), "corvalin-e2e-")),
  };

  const stop = async () => {
    await Promise.allSettled(cluster.instances.map((instance) => instance.stopBackend()));
    await Promise.allSettled(cluster.browsers.map((browser) => browser.close()));
    await cluster.discovery?.stop();
    rmSync(cluster.dataRoot, { recursive: true, force: true });
  };
  const launch = async () => {
    const browser = await chromium.launch({
      executablePath: BROWSER_BIN,
      headless: true,
      chromiumSandbox: false,
      args: chromiumArgs(),
    });
    cluster.browsers.push(browser);
    return browser;
  };

  try {
    if (discovery) cluster.discovery = await startDiscovery();
    const url = cluster.discovery?.url ?? discoveryUrl ?? (await deadDiscoveryUrl());
    cluster.browser = await launch();
    for (let i = 0; i < instances; i++) {
      const dataDir = join(cluster.dataRoot, `instance-${i}`);
      mkdirSync(dataDir, { recursive: true, mode: 0o700 });
      await prepareDataDir?.(dataDir, i);
      const browser = browserPerInstance && i > 0 ? await launch() : cluster.browser;
      const context = await browser.newContext({ viewport: viewport ?? { width: 768, height: 600 } });
      const instance = new Instance(i, dataDir, url, context);
      cluster.instances.push(instance);
    }
    await Promise.all(cluster.instances.map((instance) => instance.startBackend()));
    await Promise.all(cluster.instances.map((instance) => instance.open()));
  } catch (err) {
    await stop();
    throw err;
  }

  return {
    ...cluster,
    stop,
    /** Saves a full-page screenshot under tests/e2e/screenshots/<name>.png and returns its path. */
    async screenshot(page, name) {
      const path = join(SCREENSHOT_DIR, `${name}.png`);
      await page.screenshot({ path, fullPage: true });
      return path;
    },
  };
}

// An init script (context.addInitScript(connectionProbe)): every
// RTCPeerConnection the page makes is kept in window.__pcs and every data
// channel it opens or is given in window.__channels, so a test can read their
// stats, close them or write on them. The constructor is wrapped, not
// subclassed, so the connections and channels are the browser's own.
export function connectionProbe() {
  const Native = window.RTCPeerConnection;
  const connections = [];
  const channels = [];
  function ProbedPeerConnection(...args) {
    const pc = new Native(...args);
    connections.push(pc);
    pc.addEventListener("datachannel", (event) => channels.push(event.channel));
    const createDataChannel = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (...a) => {
      const channel = createDataChannel(...a);
      channels.push(channel);
      return channel;
    };
    return pc;
  }
  ProbedPeerConnection.prototype = Native.prototype;
  window.RTCPeerConnection = ProbedPeerConnection;
  window.__pcs = connections;
  window.__channels = channels;
}

/** One back-end command through the page's own bridge, as the interface calls it; fails with the command's error text. */
export function invokeInPage(page, command, args) {
  return page.evaluate(
    async ([name, body]) => {
      const response = await fetch(`/invoke/${encodeURIComponent(name)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? "" : JSON.stringify(body),
      });
      const answer = await response.json();
      if (!answer.ok) throw new Error(answer.error);
      return answer.value;
    },
    [command, args],
  );
}

/** Polls `check` until it yields a truthy value; `what` names it in the timeout error. */
export async function until(what, check, timeout = 30_000, every = 200) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, every));
  }
}

// ---- users, contacts and groups through the interface ---------------------
//
// The set-up several tests share, done the way a user does it: the set-up
// screen, the Add Contact dialog and the request row, the new-group form.

export const PASSWORD = "correct horse";
const UI_WAIT_MS = 30_000;

/** A new identity on the set-up screen; resolves once the main layout shows. */
export async function setUpIdentity(page, name, { password = PASSWORD, timeout = UI_WAIT_MS } = {}) {
  const wait = { timeout };
  await page.waitForURL("**/setup", wait);
  await page.getByRole("button", { name: "Enter" }).click();
  await page.getByPlaceholder("Username", { exact: true }).fill(name);
  await page.getByPlaceholder("Password (min 8 characters)", { exact: true }).fill(password);
  await page.getByPlaceholder("Confirm password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Create Identity" }).click();
  await page.waitForURL((url) => url.pathname === "/", wait);
  await page.getByTestId("main-layout").waitFor(wait);
}

/** The unlock screen after a restart; resolves once the main layout shows. */
export async function unlock(page, { password = PASSWORD, timeout = UI_WAIT_MS } = {}) {
  const wait = { timeout };
  await page.waitForURL("**/unlock", wait);
  await page.getByPlaceholder("Password", { exact: true }).fill(password);
  await page.getByRole("button", { name: "Unlock" }).click();
  await page.getByTestId("main-layout").waitFor(wait);
}

/**
 * A asks B by peer id in the Add Contact dialog once B shows on the server,
 * and B accepts A's request; resolves once each lists the other as a contact.
 * `typedId` is what A types (B's id unless given, e.g. in upper case).
 */
export async function becomeContacts(a, aName, b, bName, bId, { typedId = bId, timeout = UI_WAIT_MS } = {}) {
  const wait = { timeout };
  // A user on several devices shows once per device under the server.
  await a.getByTestId("peer-row").filter({ hasText: bName }).first().waitFor(wait);
  await a.getByRole("button", { name: "Add contact", exact: true }).click();
  await a.getByRole("dialog").getByLabel("Peer ID").fill(typedId);
  await a.getByRole("button", { name: "Send Request" }).click();
  const request = b.getByTestId("request-row").filter({ hasText: aName });
  await request.waitFor(wait);
  await request.getByRole("button", { name: "accept" }).click();
  await b.getByTestId("contact-row").filter({ hasText: aName }).waitFor(wait);
  await a.getByTestId("contact-row").filter({ hasText: bName }).waitFor(wait);
}

/**
 * Sets up one new user per instance of the cluster, named in order, and
 * with `contacts` makes every pair contacts (the earlier one asks). Yields
 * one entry per user: { name, instance, page, id }.
 */
export async function setUpUsers(cluster, names, { contacts = false, password = PASSWORD, timeout = UI_WAIT_MS } = {}) {
  if (names.length > cluster.instances.length) throw new Error(`${names.length} users for ${cluster.instances.length} instances`);
  const users = names.map((name, i) => ({ name, instance: cluster.instances[i], page: cluster.instances[i].page, id: null }));
  await Promise.all(users.map((user) => setUpIdentity(user.page, user.name, { password, timeout })));
  for (const user of users) user.id = (await invokeInPage(user.page, "get_identity_info")).public_key;
  if (contacts) {
    for (let i = 0; i < users.length; i++) {
      for (let j = i + 1; j < users.length; j++) {
        const [a, b] = [users[i], users[j]];
        await becomeContacts(a.page, a.name, b.page, b.name, b.id, { timeout });
      }
    }
  }
  return users;
}

/**
 * Creates a group from the sidebar's new-group form, ticking the members by
 * name in the order given; resolves once the sidebar lists the group.
 */
export async function createGroupFromForm(page, name, memberNames, { timeout = UI_WAIT_MS } = {}) {
  const wait = { timeout };
  await page.getByRole("button", { name: "+ new group" }).click();
  await page.getByLabel("Group name", { exact: true }).fill(name);
  for (const member of memberNames) await page.getByRole("checkbox", { name: member, exact: true }).check(wait);
  await page.getByRole("button", { name: "create", exact: true }).click();
  await page.getByTestId("group-row").filter({ hasText: name }).waitFor(wait);
}

// ---- one identity on several devices ----------------------------------------
//
// A user may hold several instances of the cluster: the first device makes
// the identity on the set-up screen, each further device makes the same one
// (the same user name and password give the same keys) with a database of
// its own. The helpers below read what each device stores, so a test can
// compare devices of one user, or of several, conversation by conversation.

/**
 * Sets up users that each hold the listed instances of the cluster:
 * `layout` is [{ name, devices: [instance index, ...] }, ...]. Yields per
 * user { name, id, devices: [{ instance, page }], page } (page: the first
 * device's).
 */
export async function setUpDeviceUsers(cluster, layout, { password = PASSWORD, timeout = UI_WAIT_MS } = {}) {
  const users = layout.map(({ name, devices }) => ({
    name,
    id: null,
    devices: devices.map((i) => ({ instance: cluster.instances[i], page: cluster.instances[i].page })),
  }));
  for (const user of users) user.page = user.devices[0].page;
  await Promise.all(users.map((user) => setUpIdentity(user.page, user.name, { password, timeout })));
  for (const user of users) {
    user.id = (await invokeInPage(user.page, "get_identity_info")).public_key;
    for (const device of user.devices.slice(1)) {
      await device.page.waitForURL("**/setup", { timeout });
      await invokeInPage(device.page, "setup_identity", { username: user.name, password, displayName: user.name });
      const id = (await invokeInPage(device.page, "get_identity_info")).public_key;
      if (id !== user.id) throw new Error(`${user.name}'s second device made another identity`);
      await openMainLayout(device.instance, { timeout });
    }
  }
  return users;
}

/** The main layout of an instance whose identity is set up or unlocked, loaded afresh. */
export async function openMainLayout(instance, { timeout = UI_WAIT_MS } = {}) {
  await instance.page.goto(`${instance.origin}/`);
  await instance.page.getByTestId("main-layout").waitFor({ timeout });
}

/** Stops a device's back end (an offline spell); `bringBack` restarts it, unlocks and waits for the layout. */
export async function goOffline(instance) {
  await instance.stopBackend();
}

export async function bringBack(instance, { password = PASSWORD, timeout = UI_WAIT_MS } = {}) {
  await instance.restartBackend();
  await unlock(instance.page, { password, timeout });
}

/** The key a message is filed under: its group's id, else the sorted pair of its two ends. */
function conversationOf(message, groupIds) {
  if (groupIds.has(message.recipientPeerId)) return `group:${message.recipientPeerId}`;
  return [message.senderPeerId, message.recipientPeerId].sort().join(":");
}

/**
 * What one device stores, in forms comparable across devices: message ids
 * per conversation, reactions, groups with their members, each group's
 * current key unwrapped, and the contacts with their status.
 */
export async function storedState(page) {
  const [messages, reactions, groups, keyRows, contacts] = await Promise.all([
    invokeInPage(page, "db_get_all_messages"),
    invokeInPage(page, "db_get_all_reactions"),
    invokeInPage(page, "db_get_groups"),
    invokeInPage(page, "db_get_all_group_keys"),
    invokeInPage(page, "db_get_contacts"),
  ]);
  const groupIds = new Set(groups.map((g) => g.id));
  const conversations = {};
  for (const m of messages) (conversations[conversationOf(m, groupIds)] ??= []).push(m.id);
  for (const ids of Object.values(conversations)) ids.sort();
  const keys = {};
  for (const row of keyRows) {
    if (row.groupId.includes(":retired:")) continue;
    keys[row.groupId] = await invokeInPage(page, "decrypt_at_rest", { ciphertextHex: row.symmetricKey });
  }
  return {
    conversations,
    messages,
    reactions: reactions.map((r) => `${r.messageId}|${r.peerId}|${r.emoji}`).sort(),
    groups: Object.fromEntries(groups.map((g) => [g.id, { name: g.name, members: [...g.members].sort() }])),
    keys,
    contacts: Object.fromEntries(contacts.map((c) => [c.peerId, c.status])),
  };
}

/** Sends `text` from the open conversation's composer (direct or group: the label names it) and yields the new row's id. */
export async function sendFromComposer(page, conversationName, text, { timeout = UI_WAIT_MS } = {}) {
  const composer = page.getByLabel(`Message ${conversationName}`, { exact: true });
  await composer.fill(text);
  await composer.press("Enter");
  const row = page.locator("[data-message-id]").filter({ hasText: text });
  await row.first().waitFor({ timeout });
  return row.first().getAttribute("data-message-id");
}

/** Opens the direct conversation with a contact from the sidebar. */
export async function openDirectChat(page, name, { timeout = UI_WAIT_MS } = {}) {
  await page.getByTestId("contact-row").filter({ hasText: name }).click({ timeout });
  await page.waitForFunction((expected) => document.querySelector('[data-testid="peer-name"]')?.textContent === expected, name, { timeout });
}

/** Opens a group from the sidebar. */
export async function openGroupChat(page, name, { timeout = UI_WAIT_MS } = {}) {
  await page.getByTestId("group-row").filter({ hasText: name }).click({ timeout });
  await page.getByTestId("group-chat").waitFor({ timeout });
  await page.waitForFunction((expected) => document.querySelector('[data-testid="group-name"]')?.textContent === expected, name, { timeout });
}

/** Every group key the page's back end holds, unwrapped: current and retired rows alike. */
export async function heldGroupKeys(page) {
  const rows = await invokeInPage(page, "db_get_all_group_keys");
  return Promise.all(rows.map((row) => invokeInPage(page, "decrypt_at_rest", { ciphertextHex: row.symmetricKey })));
}

/** The plain text of a group ciphertext under the first of `keys` that opens it, or null when none does. */
export async function opensWith(page, keys, ciphertextHex) {
  for (const keyHex of keys) {
    try {
      return await invokeInPage(page, "decrypt_group_message", { keyHex, ciphertextHex });
    } catch {
      // not this key
    }
  }
  return null;
}
