// The program's own window, as a user runs it: `build/corvalin` without
// --no-window on a virtual X display (Xvfb, whose frame buffer is read as the
// screen), typed into with xdotool, nothing attached to the browser. Set-up
// is typed into the window; then the screen must show no browser bar (the
// --no-sandbox warning under root) and no bubble (the offer to save the
// password), the window must fit the screen rather than 768 x 600, and a
// size the user gave the window must come back at the next start. The
// program asks about notifications and the location in its own words, once:
// not again after a restart.
//
// A browser bar or bubble is light on the program's dark screens: the
// screen is searched for light, even blocks. As a check that the search sees
// one, the same browser is started as root without the host's flags and
// must show its warning bar.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { BROWSER_BIN, CORVALIN_BIN, PASSWORD, SCREENSHOT_DIR, skipReason, startDiscovery, until } from "./harness.js";
import { encodePng, readScreen } from "./xwd.js";

const SCREEN = { width: 1600, height: 1000 };
const WAIT = 30_000;
const AS_ROOT = process.getuid?.() === 0;

const skip = skipReason() || missingTools();
if (skip) console.log(`# skipping the window tests: ${skip}`);

function missingTools() {
  for (const tool of ["Xvfb", "xdotool", "xwininfo"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) return `${tool} is not installed (scripts/setup installs it)`;
  }
  return false;
}

async function startDisplay(fbdir) {
  for (let n = 140; n < 180; n++) {
    if (existsSync(`/tmp/.X${n}-lock`) || existsSync(`/tmp/.X11-unix/X${n}`)) continue;
    const child = spawn("Xvfb", [`:${n}`, "-screen", "0", `${SCREEN.width}x${SCREEN.height}x24`, "-nolisten", "tcp", "-fbdir", fbdir], { stdio: "ignore" });
    await until(`the X display :${n}`, () => existsSync(`/tmp/.X11-unix/X${n}`) || child.exitCode !== null, 10_000, 50);
    if (child.exitCode === null) return { display: `:${n}`, child };
  }
  throw new Error("no free X display number from :140 to :179");
}

/**
 * Light, even blocks of the screen inside `box`: 60 x 20 pixel blocks at
 * least 97 % of whose pixels are brighter than 225 of 255. The program's
 * screens are dark; the earth on the globe is grey and never that even.
 */
function lightBlocks(screen, box) {
  const found = [];
  for (let y = box.y; y + 20 <= box.y + box.height; y += 10) {
    for (let x = box.x; x + 60 <= box.x + box.width; x += 30) {
      let light = 0;
      for (let dy = 0; dy < 20; dy += 2) {
        for (let dx = 0; dx < 60; dx += 2) {
          const [r, g, b] = screen.pixel(x + dx, y + dy);
          if (0.299 * r + 0.587 * g + 0.114 * b > 225) light += 1;
        }
      }
      if (light >= 0.97 * 300) found.push({ x: x - box.x, y: y - box.y });
    }
  }
  return found;
}

/**
 * The centre of the light button of the program's own question (its
 * "Allow"), which stands at the bottom left of the window, or null: the
 * rows holding a run of 30 or more light pixels (letters leave no such run).
 */
function askButton(screen, win) {
  const rows = [];
  for (let y = win.y + win.height - 200; y < win.y + win.height - 50; y++) {
    let run = 0;
    for (let x = win.x; x < win.x + 340; x++) {
      const [r, g, b] = screen.pixel(x, y);
      run = 0.299 * r + 0.587 * g + 0.114 * b > 180 ? run + 1 : 0;
      if (run === 30) {
        rows.push({ y, x: x - 15 });
        break;
      }
    }
  }
  if (rows.length < 4) return null;
  return { x: rows[0].x, y: Math.round((rows[0].y + rows.at(-1).y) / 2) };
}

describe("the program's own window", { skip }, () => {
  const root = skip ? null : mkdtempSync(join(tmpdir(), "corvalin-window-"));
  const fbdir = root && join(root, "fb");
  const dataDir = root && join(root, "data");
  const home = root && join(root, "home");
  let x;
  let discovery;
  let program = null;

  const xdotool = (...args) => {
    const done = spawnSync("xdotool", args, { env: { ...process.env, DISPLAY: x.display }, encoding: "utf8", timeout: WAIT });
    if (done.status !== 0) throw new Error(`xdotool ${args.join(" ")} failed: ${done.stderr}`);
    return done.stdout.trim();
  };

  /** The visible window of a process, with its place on the screen. */
  async function windowOf(pid) {
    // A window that comes and goes while the search runs fails it; the search is tried again.
    let id = null;
    await until("the browser's window", () => {
      try {
        id = xdotool("search", "--sync", "--onlyvisible", "--pid", String(pid)).split("\n")[0];
        return true;
      } catch {
        return false;
      }
    }, WAIT, 250);
    const info = spawnSync("xwininfo", ["-id", id], { env: { ...process.env, DISPLAY: x.display }, encoding: "utf8" }).stdout;
    const read = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)[1]);
    return { id, x: read("Absolute upper-left X"), y: read("Absolute upper-left Y"), width: read("Width"), height: read("Height") };
  }

  function shoot(name, box) {
    const screen = readScreen(fbdir);
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    writeFileSync(join(SCREENSHOT_DIR, `${name}.png`), encodePng(screen, box));
    return screen;
  }

  function startProgram() {
    const child = spawn(CORVALIN_BIN, [], {
      env: { ...process.env, DISPLAY: x.display, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), CORVALIN_DATA_DIR: dataDir, CORVALIN_DISCOVERY_URL: discovery.url },
      stdio: ["ignore", "ignore", "pipe"],
    });
    const run = { child, stderr: "" };
    child.stderr.on("data", (chunk) => (run.stderr += chunk));
    return run;
  }

  async function stopProgram() {
    if (!program || program.child.exitCode !== null) return;
    const ended = new Promise((resolve) => program.child.once("exit", resolve));
    program.child.kill("SIGTERM");
    const timer = setTimeout(() => program.child.kill("SIGKILL"), 15_000);
    await ended;
    clearTimeout(timer);
  }

  /** The browser the program started: its child whose command line opens the profile. */
  async function browserPid() {
    let pid = null;
    await until("the window's browser", () => {
      if (program.child.exitCode !== null) throw new Error(`corvalin ended: ${program.stderr}`);
      const found = spawnSync("pgrep", ["-P", String(program.child.pid)], { encoding: "utf8" }).stdout.trim().split("\n")[0];
      pid = found ? Number(found) : null;
      return pid !== null;
    }, WAIT);
    return pid;
  }

  before(async () => {
    mkdirSync(fbdir, { recursive: true });
    mkdirSync(join(home, ".config"), { recursive: true, mode: 0o700 });
    x = await startDisplay(fbdir);
    discovery = await startDiscovery();
  });

  after(async () => {
    await stopProgram();
    await discovery?.stop();
    x?.child.kill();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("the search for browser bars sees the warning bar of a root browser started without the host's flags", { skip: !AS_ROOT && "only root gets the --no-sandbox bar" }, async () => {
    const profile = join(root, "control-profile");
    const child = spawn(BROWSER_BIN, ["--app=data:text/html,<body style='background:%23000'>", `--user-data-dir=${profile}`, "--no-first-run", "--no-sandbox", "--window-size=900,600"], {
      env: { ...process.env, DISPLAY: x.display, HOME: home },
      stdio: "ignore",
    });
    try {
      const win = await windowOf(child.pid);
      let bars = [];
      // Once the black page is drawn (a new window starts white).
      await until(
        "the page and the warning bar",
        () => {
          const screen = readScreen(fbdir);
          const [r, g, b] = screen.pixel(win.x + win.width / 2, win.y + win.height - 20);
          bars = lightBlocks(screen, win);
          return r + g + b < 30 && bars.length > 0;
        },
        WAIT,
        250,
      ).catch(() => {});
      shoot("window-control-no-sandbox", win);
      assert.ok(bars.length > 10, "the bar is found");
      assert.ok(bars.every((b) => b.y < 80), "at the top of the window");
    } finally {
      child.kill("SIGKILL");
      await sleep(300);
    }
  });

  it("opens at a size that fits the screen and shows no bar and no bubble after set-up", async () => {
    program = startProgram();
    const win = await windowOf(await browserPid());
    console.log(`# the window: ${win.width} x ${win.height} at ${win.x}, ${win.y}`);
    assert.ok(win.width > 768 && win.height > 600, `larger than 768 x 600 (${win.width} x ${win.height})`);
    assert.ok(win.x >= 0 && win.y >= 0 && win.x + win.width <= SCREEN.width && win.y + win.height <= SCREEN.height, "on the screen");

    // The landing step, then the form; typed as a user types.
    await sleep(3000);
    xdotool("mousemove", String(win.x + 20), String(win.y + win.height - 20), "click", "1");
    xdotool("key", "Tab", "Return");
    await sleep(500);
    xdotool("type", "--delay", "15", "windowuser");
    xdotool("key", "Tab");
    xdotool("type", "--delay", "15", PASSWORD);
    xdotool("key", "Tab");
    xdotool("type", "--delay", "15", PASSWORD);
    xdotool("key", "Return");
    // Key derivation, the main screen, and the time a browser takes to offer to save the password.
    await sleep(10_000);
    const screen = shoot("window-after-setup", win);
    const blocks = lightBlocks(screen, win);
    assert.deepEqual(blocks, [], "no light bar or bubble over the window (screenshots/window-after-setup.png)");
    const prefs = JSON.parse(readFileSync(join(dataDir, "webview", "Default", "Preferences"), "utf8"));
    assert.equal(prefs.credentials_enable_service, false);
    if (AS_ROOT) assert.equal(program.stderr.match(/--no-sandbox/g)?.length, 1, `said once on stderr instead: ${program.stderr}`);

    // The program asks in its own words instead, once: notifications, then the location.
    for (const what of ["notifications", "location"]) {
      const button = askButton(readScreen(fbdir), win);
      assert.ok(button, `the program's own question about ${what}`);
      xdotool("mousemove", String(button.x), String(button.y), "click", "1");
      await sleep(800);
    }
    assert.equal(askButton(shoot("window-after-asks", win), win), null, "no third question");
  });

  it("comes back at the size it was given", async () => {
    const win = await windowOf(await browserPid());
    const port = readFileSync(join(dataDir, "webview", "port"), "utf8");
    xdotool("windowsize", "--sync", win.id, "1180", "760");
    await sleep(1500);
    // Closed as a user closes it: the browser ends, and with it the program.
    const ended = new Promise((resolve) => program.child.once("exit", resolve));
    xdotool("mousemove", String(win.x + 600), String(win.y + 100), "click", "1");
    xdotool("key", "ctrl+w");
    await Promise.race([ended, sleep(WAIT).then(() => Promise.reject(new Error("the program did not end with its window")))]);
    program = startProgram();
    const again = await windowOf(await browserPid());
    assert.equal(readFileSync(join(dataDir, "webview", "port"), "utf8"), port, "the same port, so the same origin and its stored answers");
    console.log(`# after a restart: ${again.width} x ${again.height} at ${again.x}, ${again.y}`);
    assert.deepEqual([again.width, again.height], [1180, 760]);
    // The unlock screen, typed into; then the main screen asks nothing again.
    await sleep(3000);
    xdotool("mousemove", String(again.x + 20), String(again.y + again.height - 20), "click", "1");
    xdotool("key", "Tab");
    xdotool("type", "--delay", "15", PASSWORD);
    xdotool("key", "Return");
    await sleep(8000);
    const screen = shoot("window-after-restart", again);
    assert.deepEqual(lightBlocks(screen, again), [], "no bar or bubble after a restart either (screenshots/window-after-restart.png)");
    // The sidebar's title stands at the top left of the main screen only.
    let title = 0;
    for (let y = again.y; y < again.y + 30; y++) for (let x = again.x; x < again.x + 100; x++) if (screen.pixel(x, y)[0] > 200) title += 1;
    assert.ok(title > 20, "the main screen after the unlock");
    assert.equal(askButton(screen, again), null, "the answers were kept");
  });
});
