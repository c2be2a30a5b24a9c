#!/usr/bin/env node
'use strict';
// What one churning client costs the server: the bytes it sends per second
// while one address joins with fresh keys and leaves as fast as it can.
//   node tools/discovery/bench/churn.js [--server <path of server.js>] [--listeners 200] [--seconds 5]
// --server measures another copy of the server (an older one, for a before
// and after); its module must export createDiscoveryServer.

const path = require('node:path');
const { startListeners, churn } = require('../test/churn');

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index === -1 ? fallback : process.argv[index + 1];
}

async function main() {
  const serverPath = path.resolve(option('--server', path.join(__dirname, '..', 'server.js')));
  const count = Number(option('--listeners', '200'));
  const seconds = Number(option('--seconds', '5'));
  const { createDiscoveryServer } = require(serverPath);
  const server = createDiscoveryServer();
  const { url } = await server.listen(0);
  const listeners = await startListeners(url, count);
  await new Promise((r) => setTimeout(r, 1500)); // the broadcasts of the listeners' own joins
  for (const c of listeners) {
    c.maps = 0;
    c.bytes = 0;
  }
  const started = Date.now();
  const result = await churn(url, seconds * 1000);
  const elapsed = (Date.now() - started) / 1000;
  await new Promise((r) => setTimeout(r, 1500)); // what the churn still has on its way
  const bytes = listeners.reduce((n, c) => n + c.bytes, 0);
  const maps = listeners.reduce((n, c) => n + c.maps, 0);
  const mostMaps = Math.max(...listeners.map((c) => c.maps));
  console.log(
    JSON.stringify({
      server: serverPath,
      listeners: count,
      seconds: Number(elapsed.toFixed(2)),
      churnJoins: result.joined,
      churnRefused: result.refused,
      mapsToListeners: maps,
      mostMapsToOneListener: mostMaps,
      bytesToListeners: bytes,
      bytesPerSecond: Math.round(bytes / elapsed),
    }),
  );
  for (const c of listeners) c.close();
  await server.close();
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
