#!/usr/bin/env node
// A Chromium for the harness's pages whose debugging pipe never turns on the
// Network domain. With that domain on, the browser copies every request
// body and every bridge-socket frame into a protocol event for the driver:
// a 16 MiB piece of a received file becomes a 123 MB event, a chunk read
// a 350 KB one, so a benchmark would charge the program for its own
// observer. Nothing the harness or the benchmarks do needs those events.
//
// Named as CORVALIN_E2E_BROWSER (files.bench.js does so itself unless
// CORVALIN_E2E_BROWSER is set). Chromium reads the driver's messages from
// fd 3 and writes its own to fd 4, each ending in a NUL byte; this sits
// between the two, answers "Network.enable" itself with an empty result and
// passes everything else through whole.

import { spawn } from "node:child_process";
import { createReadStream, createWriteStream } from "node:fs";

const CHROMIUM = process.env.CORVALIN_BENCH_CHROMIUM ?? "/usr/bin/chromium";

const child = spawn(CHROMIUM, process.argv.slice(2), { stdio: ["inherit", "inherit", "inherit", "pipe", "pipe"] });
const fromDriver = createReadStream(null, { fd: 3 });
const toDriver = createWriteStream(null, { fd: 4 });
const toBrowser = child.stdio[3];
const fromBrowser = child.stdio[4];

/** Calls `onMessage` with each NUL-ended message of `stream`, as one Buffer. */
function splitMessages(stream, onMessage) {
  let pending = [];
  stream.on("data", (chunk) => {
    let from = 0;
    for (let at = chunk.indexOf(0); at >= 0; at = chunk.indexOf(0, from)) {
      pending.push(chunk.subarray(from, at + 1));
      onMessage(pending.length === 1 ? pending[0] : Buffer.concat(pending));
      pending = [];
      from = at + 1;
    }
    if (from < chunk.length) pending.push(chunk.subarray(from));
  });
}

const ENABLE = Buffer.from('"method":"Network.enable"');

splitMessages(fromDriver, (message) => {
  if (message.length < 4096 && message.includes(ENABLE)) {
    const { id, sessionId } = JSON.parse(message.subarray(0, message.length - 1).toString("utf8"));
    toDriver.write(`${JSON.stringify(sessionId === undefined ? { id, result: {} } : { id, sessionId, result: {} })}\0`);
    return;
  }
  toBrowser.write(message);
});
splitMessages(fromBrowser, (message) => toDriver.write(message));
fromDriver.on("end", () => toBrowser.end());

for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => child.kill(signal));
child.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
