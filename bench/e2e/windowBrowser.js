#!/usr/bin/env node
// The window program of window.bench.js, named by CORVALIN_BROWSER: the host
// starts it exactly as it starts Chromium, and it starts Chromium with the
// host's own arguments. Nothing attaches to the browser. Two things differ,
// so that the benchmark can reach the back end from outside the window:
//
//   - it takes the one-time boot itself and writes the session (origin and
//     cookie) to the file CORVALIN_BENCH_SESSION names, then waits until the
//     file CORVALIN_BENCH_GO names exists (the benchmark unlocks the identity
//     over the bridge meanwhile, so the window opens on the main screen);
//   - the window starts on a one-shot page of its own at 127.0.0.1 that sets
//     the same session cookie and forwards to the interface (cookies are
//     kept per host, not per port, and the two are the same site).
//
// The host's profile lets the window notify, and the interface then asks in
// its own words in a corner of the sidebar. The benchmark's windows block
// notifications instead, as the harness's pages do (a desktop notification
// per message received would be the notification's cost, not the
// message's), so the interface asks nothing; any browser prompt left is
// answered "block" (--deny-permission-prompts). The window keeps the size
// of the harness pages the benchmark reads its click places from.
//
// Chromium's process id goes to the session file's companion "<file>.pid".

import { spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createServer, request } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const CHROMIUM = process.env.CORVALIN_BENCH_CHROMIUM ?? "/usr/bin/chromium";
const sessionFile = process.env.CORVALIN_BENCH_SESSION;
const goFile = process.env.CORVALIN_BENCH_GO;
if (!sessionFile || !goFile) {
  console.error("windowBrowser: CORVALIN_BENCH_SESSION and CORVALIN_BENCH_GO must name files");
  process.exit(2);
}

const args = process.argv.slice(2);
const appAt = args.findIndex((a) => a.startsWith("--app="));
if (appAt < 0) {
  console.error("windowBrowser: no --app= argument");
  process.exit(2);
}
let start = args[appAt].slice("--app=".length);
// The host starts the window on a private page that forwards to the boot address.
if (start.startsWith("file:")) {
  const page = readFileSync(fileURLToPath(start), "utf8");
  const found = /http:\/\/127\.0\.0\.1:\d+\/\?boot=[0-9a-f]+/.exec(page);
  if (!found) {
    console.error("windowBrowser: the boot page names no boot address");
    process.exit(2);
  }
  start = found[0];
}
const boot = new URL(start);
const origin = boot.origin;

const profileArg = args.find((a) => a.startsWith("--user-data-dir="));
if (profileArg) {
  const prefsFile = join(profileArg.slice("--user-data-dir=".length), "Default", "Preferences");
  const prefs = JSON.parse(readFileSync(prefsFile, "utf8"));
  prefs.profile.content_settings.exceptions.notifications[`${origin},*`].setting = 2;
  writeFileSync(prefsFile, JSON.stringify(prefs));
}

function takeBoot() {
  return new Promise((resolve, reject) => {
    const req = request({ host: boot.hostname, port: boot.port, path: `${boot.pathname}${boot.search}`, headers: { Host: boot.host } }, (res) => {
      res.resume();
      const cookie = (res.headers["set-cookie"] ?? []).map((c) => c.split(";")[0]).find((c) => c.startsWith("corvalin_session="));
      if (cookie) resolve(cookie);
      else reject(new Error(`the boot answered ${res.statusCode} without a session cookie`));
    });
    req.on("error", reject);
    req.end();
  });
}

const cookie = await takeBoot();
writeFileSync(sessionFile, JSON.stringify({ origin, cookie }));
while (!existsSync(goFile)) await new Promise((resolve) => setTimeout(resolve, 20));

// One answer: the cookie, and on to the interface.
const server = createServer((req, res) => {
  res.writeHead(303, { "Set-Cookie": `${cookie}; HttpOnly; SameSite=Strict; Path=/`, Location: `${origin}/`, "Cache-Control": "no-store" });
  res.end();
  server.close();
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
args[appAt] = `--app=http://127.0.0.1:${server.address().port}/`;
args.push("--deny-permission-prompts", `--window-size=${process.env.CORVALIN_BENCH_WINDOW_SIZE ?? "768,600"}`);

const browser = spawn(CHROMIUM, args, { stdio: "inherit" });
writeFileSync(`${sessionFile}.pid`, String(browser.pid));
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => browser.kill(signal));
browser.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
