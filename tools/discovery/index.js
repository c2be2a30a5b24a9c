#!/usr/bin/env node
'use strict';
// Runs the local discovery server:
//   node tools/discovery [--port <port>] [--nonce-bytes <n>] [--address-burst <n>]
// Listens on 127.0.0.1 only; port 0 picks a free one. --nonce-bytes changes
// the challenge length, for tests of how clients treat a hostile server.
// --address-burst sets how many joins and leaves one source address may make
// at once: tests run every user of a scenario from 127.0.0.1.

const { createDiscoveryServer } = require('./server');

const DEFAULT_PORT = 7717;

function numberOption(argv, name, fallback, max) {
  const index = argv.indexOf(name);
  if (index === -1) return fallback;
  const text = argv[index + 1] ?? '';
  const value = Number(text);
  if (!/^\d+$/.test(text) || value > max) {
    process.stderr.write(`[discovery] invalid ${name.slice(2)}: ${text}\n`);
    process.exit(2);
  }
  return value;
}

async function main() {
  const argv = process.argv.slice(2);
  const nonceBytes = numberOption(argv, '--nonce-bytes', undefined, 1024);
  const addressBurst = numberOption(argv, '--address-burst', undefined, 100000);
  const server = createDiscoveryServer({ nonceBytes, addressBurst, log: (line) => console.log(line) });
  let address;
  try {
    address = await server.listen(numberOption(argv, '--port', DEFAULT_PORT, 65535));
  } catch (err) {
    process.stderr.write(`[discovery] cannot listen: ${err.message}\n`);
    process.exit(1);
  }
  console.log(`[discovery] listening on ${address.url}`);
  const stop = () => {
    server.close().then(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();
