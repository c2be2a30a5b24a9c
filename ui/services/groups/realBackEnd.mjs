// A real back end for interface tests that need the back end's own answers
// (signatures, group keys): `corvalin --no-window` on a temporary data
// directory, called over its command bridge as the page calls it. Node only;
// imported by tests alone (plain JavaScript: the interface's types know no
// Node modules).

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const INTERFACE_LINE = /\[shell\] interface at (http:\/\/127\.0\.0\.1:(\d+))\/\?boot=([0-9a-f]+)/;

/** The program tests run: CORVALIN_BIN, else the build's. */
export const CORVALIN_BIN = process.env.CORVALIN_BIN ?? resolve(new URL(".", import.meta.url).pathname, "../../../build/corvalin");

export function hasRealBackEnd() {
  return existsSync(CORVALIN_BIN);
}

/** Starts a back end with a new identity of that user name. */
export async function startRealBackEnd(username) {
  const dataDir = mkdtempSync(join(tmpdir(), "corvalin-unit-"));
  const child = spawn(CORVALIN_BIN, ["--no-window"], {
    env: { ...process.env, CORVALIN_DATA_DIR: dataDir, CORVALIN_DISCOVERY_URL: "ws://127.0.0.1:9" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const match = await new Promise((done, fail) => {
    let seen = "";
    const timer = setTimeout(() => fail(new Error(`no interface line from ${CORVALIN_BIN}: ${seen}`)), 20_000);
    child.stdout?.on("data", (chunk) => {
      seen += chunk.toString();
      const m = seen.match(INTERFACE_LINE);
      if (m) {
        clearTimeout(timer);
        done(m);
      }
    });
    child.stderr?.on("data", () => {});
    child.on("exit", (code) => fail(new Error(`back end ended (${code}): ${seen}`)));
  });
  const origin = match[1];
  const boot = await fetch(`${origin}/?boot=${match[3]}`, { redirect: "manual" });
  const cookie = (boot.headers.get("set-cookie") ?? "").split(";")[0];

  async function call(name, args) {
    const answer = await fetch(`${origin}/invoke/${encodeURIComponent(name)}`, {
      method: "POST",
      headers: { Origin: origin, Cookie: cookie, "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
    });
    const body = await answer.json();
    if (!body.ok) throw new Error(body.error);
    return body.value;
  }

  await call("setup_identity", { username, password: "correct horse battery", displayName: username });
  const info = await call("get_identity_info");
  return {
    call,
    peerId: info.public_key,
    async stop() {
      await new Promise((done) => {
        if (child.exitCode !== null) return done();
        child.once("exit", () => done());
        child.kill("SIGTERM");
      });
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
