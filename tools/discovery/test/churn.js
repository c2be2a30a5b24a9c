'use strict';
// The churn of one hostile client, for the test and the measurement of what
// it costs the server: listeners that each join from an address of their
// own and count what reaches them, and a client that joins with a fresh key
// and leaves again as fast as the server lets it, all from one address.

const { makeIdentity, TestClient } = require('./helpers');

/** `count` joined listeners, each from 127.0.3.<n> upwards, counting maps and bytes. */
async function startListeners(url, count) {
  const listeners = [];
  for (let i = 0; i < count; i++) {
    const localAddress = `127.0.${3 + Math.floor(i / 250)}.${(i % 250) + 1}`;
    const c = new TestClient(url, { localAddress });
    c.identity = makeIdentity();
    await c.join(c.identity);
    c.maps = 0;
    c.bytes = 0;
    c.ws.on('message', (data) => {
      c.bytes += data.length;
      if (data.includes('"network-map"')) c.maps += 1;
    });
    listeners.push(c);
  }
  return listeners;
}

/**
 * Joins with a fresh key and leaves, from `localAddress`, until `ms` have
 * passed. Resolves with the joins that got through and the refusals.
 */
async function churn(url, ms, localAddress = '127.0.0.2') {
  const end = Date.now() + ms;
  let joined = 0;
  let refused = 0;
  while (Date.now() < end) {
    const c = new TestClient(url, { localAddress });
    try {
      await c.opened;
      const identity = makeIdentity();
      c.send({ type: 'register', peerId: identity.peerId, displayName: 'churn', deviceId: `d${joined}` });
      const first = await Promise.race([c.next('challenge', () => true, 2000), c.next('error', () => true, 2000)]);
      if (first.type === 'error') {
        refused += 1;
      } else {
        c.send({ type: 'challenge-response', signature: identity.sign(Buffer.from(first.nonce, 'hex')) });
        await c.next('network-map', () => true, 2000);
        joined += 1;
      }
    } catch {
      refused += 1;
    } finally {
      c.close();
    }
    await c.closed;
  }
  return { joined, refused };
}

module.exports = { startListeners, churn };
