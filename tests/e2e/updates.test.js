// Application updates end to end, everything made at test time: a minisign
// key pair, a test certificate authority and a loopback https release
// server, an installed copy of the program (scripts/install) and a signed
// package of the next version (the same program linked as the next patch
// version: build/update-test/corvalin). The installed program trusts the
// test authority through SSL_CERT_FILE and is pointed at the server and the
// key through CORVALIN_UPDATE_ENDPOINT and CORVALIN_UPDATE_PUBKEY.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { BROWSER_BIN, CORVALIN_BIN, REPO_ROOT, chromiumArgs, deadDiscoveryUrl, setUpIdentity, skipReason, unlock, until } from "./harness.js";

const NEXT_BIN = process.env.CORVALIN_UPDATE_NEXT_BIN ?? join(dirname(CORVALIN_BIN), "update-test", "corvalin");
const EXTENSION = join(dirname(CORVALIN_BIN), "extensions", "crsqlite.so");
const PLATFORM = `linux-${process.arch === "x64" ? "x86_64" : process.arch === "arm64" ? "aarch64" : process.arch}`;
const INTERFACE_LINE = /\[shell\] interface at (http:\/\/127\.0\.0\.1:\d+\/\?boot=[0-9a-f]+)/;
const WAIT = { timeout: 30_000 };

function skip() {
  const reason = skipReason();
  if (reason) return reason;
  if (!existsSync(NEXT_BIN)) return `${NEXT_BIN} does not exist: build with CORVALIN_UPDATE_TEST_PROGRAM=ON`;
  return false;
}

const run = (command, args, options = {}) => execFileSync(command, args, { stdio: ["ignore", "pipe", "pipe"], ...options }).toString();
const versionOf = (program) => run(program, ["--version"]).trim().replace(/^corvalin /, "");

let work, prefix, server, origin, browser;
const release = { manifestStatus: 200, manifest: null, packages: new Map(), stall: null, requests: [] };
let current, next;

function makeCertificates(dir) {
  const ca = (name) => join(dir, name);
  run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
    "-subj", "/CN=corvalin update test authority", "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca("ca.key"), "-out", ca("ca.pem")]);
  run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=127.0.0.1",
    "-keyout", ca("server.key"), "-out", ca("server.csr")]);
  writeFileSync(ca("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  run("openssl", ["x509", "-req", "-in", ca("server.csr"), "-CA", ca("ca.pem"), "-CAkey", ca("ca.key"), "-CAcreateserial",
    "-days", "2", "-extfile", ca("server.ext"), "-out", ca("server.pem")]);
}

// A package of the next version, signed for that version and this platform.
function makePackage(dir) {
  const tree = join(dir, "tree");
  mkdirSync(join(tree, "extensions"), { recursive: true });
  copyFileSync(NEXT_BIN, join(tree, "corvalin"));
  copyFileSync(EXTENSION, join(tree, "extensions", "crsqlite.so"));
  const file = join(dir, `corvalin-${next}-${PLATFORM}.tar.gz`);
  run("tar", ["--format=ustar", "--owner=0", "--group=0", "-czf", file, "-C", tree, "corvalin", "extensions"]);
  run("minisign", ["-S", "-s", join(dir, "release.key"), "-m", file, "-x", `${file}.minisig`,
    "-t", `timestamp:${Math.floor(Date.now() / 1000)} version:${next} platform:${PLATFORM}`]);
  return { bytes: readFileSync(file), signature: readFileSync(`${file}.minisig`, "utf8") };
}

function offer(name, signed) {
  const bytes = release.packages.get(name);
  release.manifest = {
    version: next,
    notes: "A newer build",
    pub_date: "2026-12-16T00:00:00Z",
    platforms: { [PLATFORM]: { url: `${origin}/packages/${name}`, size: bytes.length, signature: signed.signature } },
  };
}

function answerManifest(res) {
  if (release.manifestStatus !== 200) {
    res.writeHead(release.manifestStatus).end("broken");
    return;
  }
  res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(release.manifest));
}

// The next package request is answered by half its bytes; resolves with the
// response and the rest once that half is out.
function stallNextDownload() {
  return new Promise((resolve) => {
    release.stall = (res, rest) => {
      release.stall = null;
      resolve({ res, rest });
    };
  });
}

function startServer(dir) {
  server = createServer({ key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) }, (req, res) => {
    release.requests.push(req.url);
    if (req.url === "/releases/latest.json") {
      if (release.gate) {
        // Held until the test has seen the page wait for it.
        const gate = release.gate;
        release.gate = null;
        gate.then(() => answerManifest(res));
        return;
      }
      answerManifest(res);
      return;
    }
    const name = req.url.startsWith("/packages/") ? req.url.slice("/packages/".length) : null;
    const bytes = name && release.packages.get(name);
    if (!bytes) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": bytes.length });
    if (release.stall) {
      // Half the package, then nothing: the download hangs until the test ends it.
      res.write(bytes.subarray(0, bytes.length >> 1));
      release.stall(res, bytes.subarray(bytes.length >> 1));
      return;
    }
    res.end(bytes);
  });
  server.listen(0, "127.0.0.1");
  return once(server, "listening").then(() => `https://127.0.0.1:${server.address().port}`);
}

// The installed program, started the way a user starts it, with the test's
// release server and key.
class InstalledProgram {
  constructor(dataDir, discoveryUrl) {
    this.dataDir = dataDir;
    this.discoveryUrl = discoveryUrl;
    this.boots = [];
    this.waiters = [];
    this.output = [];
  }

  start() {
    const env = {
      ...process.env,
      CORVALIN_DATA_DIR: this.dataDir,
      CORVALIN_DISCOVERY_URL: this.discoveryUrl,
      SSL_CERT_FILE: join(work, "ca.pem"),
      CORVALIN_UPDATE_ENDPOINT: `${origin}/releases/latest.json`,
      CORVALIN_UPDATE_PUBKEY: readFileSync(join(work, "release.pub")).toString("base64"),
    };
    this.child = spawn(join(prefix, "bin", "corvalin"), ["--no-window"], { cwd: REPO_ROOT, env, stdio: ["ignore", "pipe", "pipe"] });
    this.boots = [];
    const keep = (line) => {
      this.output.push(line);
      if (process.env.CORVALIN_E2E_VERBOSE) console.error(`[installed] ${line}`);
      const found = INTERFACE_LINE.exec(line);
      if (found) {
        this.boots.push(found[1]);
        for (const wake of this.waiters.splice(0)) wake();
      }
    };
    createInterface({ input: this.child.stdout }).on("line", keep);
    createInterface({ input: this.child.stderr }).on("line", keep);
    return this.boot(1);
  }

  /** The boot address of the n-th start of this process (a restart execs in place). */
  async boot(n) {
    const deadline = Date.now() + 60_000;
    while (this.boots.length < n) {
      if (this.child.exitCode !== null || this.child.signalCode !== null) throw new Error(`the program ended:\n${this.output.join("\n")}`);
      if (Date.now() > deadline) throw new Error(`no start line ${n}:\n${this.output.join("\n")}`);
      await Promise.race([new Promise((wake) => this.waiters.push(wake)), new Promise((wake) => setTimeout(wake, 500))]);
    }
    return this.boots[n - 1];
  }

  runningProgram() {
    return readlinkSync(`/proc/${this.child.pid}/exe`);
  }

  async kill(signal = "SIGTERM") {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = once(this.child, "exit");
    this.child.kill(signal);
    await ended;
  }
}

function expectInstalled(version) {
  assert.equal(readlinkSync(join(prefix, "current")), `versions/${version}`);
  assert.equal(versionOf(join(prefix, "bin", "corvalin")), version);
  const leftovers = readdirSync(prefix).filter((name) => name.startsWith(".staging-") || name.startsWith(".current-"));
  assert.deepEqual(leftovers, []);
}

const banner = (page) => page.getByTestId("update-banner");
const section = (page) => page.getByTestId("updates-section");

async function openSettings(page) {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await section(page).waitFor(WAIT);
}

before(async () => {
  if (skip()) return;
  current = versionOf(CORVALIN_BIN);
  next = versionOf(NEXT_BIN);
  work = mkdtempSync(join(tmpdir(), "corvalin-updates-"));
  prefix = join(work, "prefix");
  makeCertificates(work);
  run("minisign", ["-G", "-W", "-p", join(work, "release.pub"), "-s", join(work, "release.key")]);
  const signed = makePackage(work);
  release.packages.set("good.tar.gz", signed.bytes);
  const flipped = Buffer.from(signed.bytes);
  flipped[flipped.length >> 1] ^= 0x01;
  release.packages.set("flipped.tar.gz", flipped);
  release.signed = signed;
  origin = await startServer(work);
  run(join(REPO_ROOT, "scripts", "install"), ["--prefix", prefix, "--from", dirname(CORVALIN_BIN)]);
  browser = await chromium.launch({ executablePath: BROWSER_BIN, headless: true, chromiumSandbox: false, args: chromiumArgs() });
});

after(async () => {
  await browser?.close().catch(() => {});
  server?.closeAllConnections?.();
  server?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test("an installed program finds, refuses and installs updates, and restarts into the new version", { skip: skip() }, async () => {
  assert.notEqual(next, current);
  const dataDir = join(work, "data");
  mkdirSync(dataDir, { mode: 0o700 });
  const program = new InstalledProgram(dataDir, await deadDiscoveryUrl());
  const context = await browser.newContext({ viewport: { width: 1024, height: 700 } });
  const page = await context.newPage();
  try {
    // A failing server: the background check stays silent, the section shows the error.
    release.manifestStatus = 500;
    await page.goto(await program.start());
    expectInstalled(current);
    await setUpIdentity(page, "alice");
    await until("the background check", () => release.requests.includes("/releases/latest.json"));
    await openSettings(page);
    let open;
    release.gate = new Promise((resolve) => (open = resolve));
    await section(page).getByRole("button", { name: "Check for updates" }).click();
    await section(page).getByText("Checking...").waitFor(WAIT);
    open();
    await section(page).getByText("the update server answered HTTP 500").waitFor(WAIT);
    assert.equal(await banner(page).count(), 0);

    // An offer whose package was changed after signing: shown, refused, nothing installed.
    release.manifestStatus = 200;
    offer("flipped.tar.gz", release.signed);
    await section(page).getByRole("button", { name: "Retry" }).click();
    await section(page).getByText(`Update available: ${next}`).waitFor(WAIT);
    await section(page).getByRole("button", { name: "Download and install" }).click();
    await section(page).getByText("the update's signature does not verify").waitFor(WAIT);
    await section(page).getByRole("button", { name: "Retry" }).waitFor(WAIT);
    expectInstalled(current);

    // The banner: shown by the check made when the main layout appears,
    // hidden by its dismissal for the rest of that run.
    await page.reload();
    await banner(page).getByText(`v${next} available`).waitFor(WAIT);
    await banner(page).getByRole("button", { name: "Dismiss update notification" }).click();
    await banner(page).waitFor({ state: "detached", ...WAIT });
    await page.reload();
    await banner(page).getByText(`v${next} available`).waitFor(WAIT);
    let stalled = stallNextDownload();
    await banner(page).getByRole("button", { name: "Update", exact: true }).click();
    await banner(page).getByText("Installing...").waitFor(WAIT);
    const { res, rest } = await stalled;
    res.end(rest);
    // The install fails: the banner comes back with its buttons.
    await banner(page).getByRole("button", { name: "Update", exact: true }).waitFor(WAIT);
    expectInstalled(current);

    // The program killed in the middle of a download (from the section):
    // the next start runs the installed version and removes the staging folder.
    offer("good.tar.gz", release.signed);
    await page.reload();
    await openSettings(page);
    await section(page).getByRole("button", { name: "Check for updates" }).click();
    stalled = stallNextDownload();
    await section(page).getByRole("button", { name: "Download and install" }).click();
    await section(page).getByText("Downloading update...").waitFor(WAIT);
    const cut = await stalled;
    assert.equal(readdirSync(prefix).filter((name) => name.startsWith(".staging-")).length, 1);
    await program.kill("SIGKILL");
    cut.res.destroy();
    await page.goto(await program.start());
    await unlock(page);
    expectInstalled(current);
    assert.equal(program.runningProgram(), join(prefix, "versions", current, "corvalin"));

    // The real install, from the banner: the restart brings up the new version.
    const manifestRequests = () => release.requests.filter((url) => url === "/releases/latest.json").length;
    await banner(page).getByRole("button", { name: "Update", exact: true }).click();
    const restarted = await program.boot(2);
    const checks = manifestRequests();
    await page.goto(restarted);
    await unlock(page);
    expectInstalled(next);
    assert.equal(program.runningProgram(), join(prefix, "versions", next, "corvalin"));
    // Its own check finds nothing newer: no banner, and the section says so.
    await until("the new version's check", () => manifestRequests() > checks);
    await openSettings(page);
    await section(page).getByRole("button", { name: "Check for updates" }).click();
    await section(page).getByText("You're on the latest version").waitFor(WAIT);
    await section(page).getByRole("button", { name: "Check again" }).waitFor(WAIT);
    assert.equal(await banner(page).count(), 0);
  } finally {
    await context.close().catch(() => {});
    await program.kill();
  }
});
