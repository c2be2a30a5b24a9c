'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { describe, it, beforeEach, afterEach } = require('node:test');

const { createDiscoveryServer, MAX_DISPLAY_NAME_UNITS, MAX_FRAME_UNITS } = require('../server');
const { makeIdentity, TestClient, settle } = require('./helpers');
const { startListeners, churn } = require('./churn');

const TEST_TIMEOUT = { timeout: 15000 };

let server;
let url;
let port;
let clients;

function client(options) {
  const c = new TestClient(url, options);
  clients.push(c);
  return c;
}

async function startServer(options = {}) {
  server = createDiscoveryServer(options);
  ({ url, port } = await server.listen(0));
}

async function health() {
  const res = await fetch(`http://127.0.0.1:${port}/health`);
  return { cors: res.headers.get('access-control-allow-origin'), body: await res.json() };
}

beforeEach(async () => {
  clients = [];
  await startServer();
});

afterEach(async () => {
  for (const c of clients) c.close();
  await server.close();
});

const offer = { type: 'offer', sdp: 'v=0\r\n' };

describe('challenge', TEST_TIMEOUT, () => {
  it('sends 48 random bytes as hex, fresh for every registration', async () => {
    const id = makeIdentity();
    const a = await client().register(id);
    const b = await client().register(id);
    assert.match(a.nonce, /^[0-9a-f]{96}$/);
    assert.notEqual(a.nonce, b.nonce);
  });

  const wrongAnswers = [
    ['signed by another key', (id, other, nonce) => other.sign(nonce)],
    ['over other bytes', (id, other, nonce) => id.sign(Buffer.concat([nonce, Buffer.from([0])]))],
    ['not hex', () => 'zz'.repeat(64)],
    ['too short', (id, other, nonce) => id.sign(nonce).slice(0, 126)],
    ['missing', () => undefined],
  ];

  for (const [name, answer] of wrongAnswers) {
    it(`refuses a signature ${name} and closes the socket`, async () => {
      const id = makeIdentity();
      const c = client();
      const challenge = await c.register(id);
      c.send({ type: 'challenge-response', signature: answer(id, makeIdentity(), Buffer.from(challenge.nonce, 'hex')) });
      assert.equal((await c.next('error')).message, 'challenge failed');
      assert.equal((await c.closed).code, 1008);
      assert.equal((await health()).body.peers, 0);

      const other = client();
      await other.join(makeIdentity());
      other.send({ type: 'signal', targetPeerId: id.peerId, payload: offer });
      assert.equal((await other.next('error')).message, 'peer not found');
    });
  }

  it('sends a nonce of another length when told to', async () => {
    await server.close();
    await startServer({ nonceBytes: 32 });
    assert.match((await client().register(makeIdentity())).nonce, /^[0-9a-f]{64}$/);
  });

  it('closes a socket that never answers the challenge', async () => {
    await server.close();
    await startServer({ challengeTimeoutMs: 100 });
    const c = client();
    await c.register(makeIdentity());
    assert.equal((await c.closed).code, 1008);
  });

  const badRegisters = [
    ['an upper-case peer id', (id) => ({ peerId: id.peerId.toUpperCase() })],
    ['a short peer id', (id) => ({ peerId: id.peerId.slice(2) })],
    ['no display name', () => ({ displayName: 7 })],
    ['an empty device id', () => ({ deviceId: '' })],
  ];
  for (const [name, change] of badRegisters) {
    it(`answers a register with ${name} by an error and no challenge`, async () => {
      const id = makeIdentity();
      const c = client();
      await c.opened;
      c.send({ type: 'register', peerId: id.peerId, displayName: 'x', deviceId: 'd', ...change(id) });
      assert.match((await c.next('error')).message, /^invalid register/);
      await settle();
      assert.equal(c.has('challenge'), false);
    });
  }
});

describe('relay', TEST_TIMEOUT, () => {
  it('relays nothing for a peer before its signature verified', async () => {
    const a = makeIdentity();
    const b = makeIdentity();
    const ca = client();
    const cb = client();
    const challenge = await ca.register(a);
    await cb.join(b);

    ca.send({ type: 'signal', targetPeerId: b.peerId, payload: offer });
    assert.equal((await ca.next('error')).message, 'not verified');
    cb.send({ type: 'signal', targetPeerId: a.peerId, payload: offer });
    assert.equal((await cb.next('error')).message, 'peer not found');
    await settle();
    assert.equal(cb.has('signal'), false);

    ca.send({ type: 'challenge-response', signature: a.sign(Buffer.from(challenge.nonce, 'hex')) });
    await ca.next('network-map');
    cb.send({ type: 'signal', targetPeerId: a.peerId, payload: offer });
    assert.deepEqual(await ca.next('signal'), { type: 'signal', fromPeerId: b.peerId, payload: offer });
  });

  it('refuses frames from a socket that has not registered', async () => {
    const c = client();
    await c.opened;
    c.send({ type: 'signal', targetPeerId: makeIdentity().peerId, payload: offer });
    assert.equal((await c.next('error')).message, 'not registered');
  });

  it('stamps the verified sender as fromPeerId whatever the client wrote', async () => {
    const a = makeIdentity();
    const b = makeIdentity();
    const victim = makeIdentity();
    const ca = client();
    const cb = client();
    await ca.join(a);
    await cb.join(b);

    ca.send({ type: 'signal', fromPeerId: victim.peerId, targetPeerId: b.peerId, payload: offer });
    ca.send({ type: 'contact-request', fromPeerId: victim.peerId, targetPeerId: b.peerId, displayName: 'Ann' });
    const signal = await cb.next('signal');
    const request = await cb.next('contact-request');
    assert.equal(signal.fromPeerId, a.peerId);
    assert.deepEqual(request, { type: 'contact-request', fromPeerId: a.peerId, displayName: 'Ann' });
  });

  it('answers an unknown target with an error', async () => {
    const ca = client();
    await ca.join(makeIdentity());
    const nobody = makeIdentity().peerId;
    ca.send({ type: 'signal', targetPeerId: nobody, payload: offer });
    assert.equal((await ca.next('error')).message, 'peer not found');
    ca.send({ type: 'contact-request', targetPeerId: nobody, displayName: 'x' });
    assert.equal((await ca.next('error')).message, 'peer not found');
  });

  it('refuses a signal without an object payload', async () => {
    const a = makeIdentity();
    const b = makeIdentity();
    const ca = client();
    const cb = client();
    await ca.join(a);
    await cb.join(b);
    for (const payload of [null, 'offer', [offer]]) {
      ca.send({ type: 'signal', targetPeerId: b.peerId, payload });
      assert.equal((await ca.next('error')).message, 'invalid signal');
    }
    await settle();
    assert.equal(cb.has('signal'), false);
  });
});

describe('frame limit', TEST_TIMEOUT, () => {
  // A signal frame padded to exactly `units` UTF-16 code units with `fill`.
  function signalFrame(target, units, fill) {
    const base = JSON.stringify({ type: 'signal', targetPeerId: target, payload: { type: 'offer', sdp: '' } });
    const padding = fill.repeat(Math.ceil((units - base.length) / fill.length)).slice(0, units - base.length);
    const text = JSON.stringify({ type: 'signal', targetPeerId: target, payload: { type: 'offer', sdp: padding } });
    assert.equal(text.length, units);
    return text;
  }

  const cases = [
    [MAX_FRAME_UNITS, 'a', true],
    [MAX_FRAME_UNITS + 1, 'a', false],
    // Three UTF-8 bytes per unit: the limit counts units, not bytes.
    [MAX_FRAME_UNITS, '\u20ac', true],
    [MAX_FRAME_UNITS + 1, '\u20ac', false],
  ];

  for (const [units, fill, relayed] of cases) {
    it(`${relayed ? 'relays' : 'refuses'} a frame of ${units} units of ${JSON.stringify(fill)}`, async () => {
      const a = makeIdentity();
      const b = makeIdentity();
      const ca = client();
      const cb = client();
      await ca.join(a);
      await cb.join(b);
      const text = signalFrame(b.peerId, units, fill);
      ca.send(text);
      if (relayed) {
        const got = await cb.next('signal');
        assert.equal(got.payload.sdp, JSON.parse(text).payload.sdp);
      } else {
        assert.equal((await ca.next('error')).message, 'frame too large');
        await settle();
        assert.equal(cb.has('signal'), false);
      }
    });
  }

  it('keeps the network map within the limit by leaving peers out', async () => {
    // Names at the listed bound, of characters JSON writes as six units each:
    // about 70 such entries fill a frame.
    const name = '\u0001'.repeat(MAX_DISPLAY_NAME_UNITS);
    // From addresses of their own: one address may join only so often.
    for (let i = 0; i < 100; i++) {
      await client({ localAddress: `127.0.2.${i + 1}` }).join(makeIdentity(), undefined, { displayName: name });
    }
    const watcher = client();
    const map = await watcher.join(makeIdentity());
    assert.ok(JSON.stringify(map).length <= MAX_FRAME_UNITS);
    assert.ok(map.topology.peers.length < 101 && map.topology.peers.length > 0);
    assert.equal(map.topology.servers[0].peerCount, 101);
  });

  const longNames = [
    ['65,300 letters', 'a'.repeat(65300), 'a'.repeat(MAX_DISPLAY_NAME_UNITS)],
    ['pairs of surrogates', '\u{1F600}'.repeat(30000), '\u{1F600}'.repeat(MAX_DISPLAY_NAME_UNITS / 2)],
    // A cut at the bound would split the last pair: it goes whole.
    ['a pair across the bound', 'a' + '\u{1F600}'.repeat(100), 'a' + '\u{1F600}'.repeat(MAX_DISPLAY_NAME_UNITS / 2 - 1)],
    ['a name at the bound', 'b'.repeat(MAX_DISPLAY_NAME_UNITS), 'b'.repeat(MAX_DISPLAY_NAME_UNITS)],
  ];
  for (const [what, name, listed] of longNames) {
    it(`lists a display name of ${what} cut to the bound, beside every other peer`, async () => {
      const long = makeIdentity();
      await client().join(long, undefined, { displayName: name });
      const others = [makeIdentity(), makeIdentity()];
      for (const id of others) await client().join(id);
      const watcher = client();
      const map = await watcher.join(makeIdentity());
      assert.equal(map.topology.peers.length, 4);
      assert.equal(map.topology.peers[0].peerId, long.peerId);
      assert.equal(map.topology.peers[0].displayName, listed);
      assert.deepEqual(map.topology.peers.slice(1, 3).map((p) => p.peerId), others.map((id) => id.peerId));
    });
  }
});

describe('devices of one identity', TEST_TIMEOUT, () => {
  it('routes a signal to the own peer id to the other device', async () => {
    const me = makeIdentity();
    const d1 = client();
    const d2 = client();
    await d1.join(me, 'device-1');
    await d2.join(me, 'device-2');
    assert.deepEqual((await health()).body, { nodes: 1, peers: 1 });

    d1.send({ type: 'signal', targetPeerId: me.peerId, payload: offer });
    assert.deepEqual(await d2.next('signal'), { type: 'signal', fromPeerId: me.peerId, payload: offer });
    const answer = { type: 'answer', sdp: 'v=0\r\n' };
    d2.send({ type: 'signal', targetPeerId: me.peerId, payload: answer });
    assert.deepEqual((await d1.next('signal')).payload, answer);
    await settle();
    assert.equal(d1.has('signal') || d2.has('signal'), false);
  });

  it('answers a signal to the own peer id with an error when no other device is there', async () => {
    const me = makeIdentity();
    const d1 = client();
    await d1.join(me, 'device-1');
    d1.send({ type: 'signal', targetPeerId: me.peerId, payload: offer });
    assert.equal((await d1.next('error')).message, 'peer not found');
  });

  it('sends the answer of another peer back to the device that made the offer', async () => {
    const me = makeIdentity();
    const peer = makeIdentity();
    const older = client();
    const newer = client();
    const cp = client();
    await older.join(me, 'device-1');
    await newer.join(me, 'device-2');
    await cp.join(peer);

    older.send({ type: 'signal', targetPeerId: peer.peerId, payload: offer });
    await cp.next('signal');
    cp.send({ type: 'signal', targetPeerId: me.peerId, payload: { type: 'answer', sdp: 'a' } });
    assert.equal((await older.next('signal')).payload.sdp, 'a');
    await settle();
    assert.equal(newer.has('signal'), false);
  });

  it('lists each device of an identity in the map, so a device sees its other one', async () => {
    const me = makeIdentity();
    const peer = makeIdentity();
    const d1 = client();
    const d2 = client();
    const cp = client();
    await cp.join(peer);
    await d1.join(me, 'device-1');
    const alone = await cp.next('network-map', (m) => m.topology.peers.length === 2);
    assert.deepEqual(alone.topology.peers.map((p) => p.peerId), [peer.peerId, me.peerId]);
    await d2.join(me, 'device-2', { displayName: 'laptop' });
    const both = await d1.next('network-map', (m) => m.topology.peers.length === 3);
    assert.deepEqual(both.topology.peers.map((p) => p.peerId), [peer.peerId, me.peerId, me.peerId]);
    assert.equal(both.topology.peers[2].displayName, 'laptop');
    assert.equal(both.topology.servers[0].peerCount, 2);
    d2.ws.close();
    const left = await d1.next('network-map', (m) => m.topology.peers.length === 2);
    assert.deepEqual(left.topology.peers.map((p) => p.peerId), [peer.peerId, me.peerId]);
  });

  it('lets a device that registers again take the place of its old socket', async () => {
    const me = makeIdentity();
    const first = client();
    const second = client();
    await first.join(me, 'device-1');
    await second.join(me, 'device-1');
    assert.equal((await first.closed).code, 4000);
    assert.deepEqual((await health()).body, { nodes: 1, peers: 1 });
  });
});

describe('network map and health', TEST_TIMEOUT, () => {
  it('counts distinct verified peers and allows any origin', async () => {
    assert.deepEqual(await health(), { cors: '*', body: { nodes: 1, peers: 0 } });
    const a = client();
    const b = client();
    await a.join(makeIdentity());
    await client().register(makeIdentity()); // unverified: not counted
    await b.join(makeIdentity());
    assert.deepEqual((await health()).body, { nodes: 1, peers: 2 });
    b.close();
    await a.next('network-map', (m) => m.topology.peers.length === 1);
    assert.deepEqual((await health()).body, { nodes: 1, peers: 1 });
  });

  it('sends the map to every verified peer on each change', async () => {
    const a = makeIdentity();
    const b = makeIdentity();
    const ca = client();
    const cb = client();
    const first = await ca.join(a, 'd', { displayName: 'Ann', geo: { lat: 10, lng: 20 } });
    assert.deepEqual(first.topology, {
      servers: [{ url, peerCount: 1, geo: null, version: '0.5.0' }],
      peers: [{ peerId: a.peerId, displayName: 'Ann', fingerprint: a.peerId.slice(-6), serverUrl: url, geo: { lat: 10, lng: 20 } }],
    });

    await cb.join(b);
    const joined = await ca.next('network-map');
    assert.deepEqual(joined.topology.peers.map((p) => p.peerId), [a.peerId, b.peerId]);

    cb.send({ type: 'geo-update', geo: { lat: -5, lng: 7 } });
    const moved = await ca.next('network-map');
    assert.deepEqual(moved.topology.peers[1].geo, { lat: -5, lng: 7 });

    cb.close();
    const left = await ca.next('network-map');
    assert.deepEqual(left.topology.peers.map((p) => p.peerId), [a.peerId]);
  });

  it('hands out an empty list of ICE servers, and the map, only after verification', async () => {
    const id = makeIdentity();
    const c = client();
    const challenge = await c.register(id);
    await settle();
    assert.equal(c.has('ice-servers') || c.has('network-map'), false);
    c.send({ type: 'challenge-response', signature: id.sign(Buffer.from(challenge.nonce, 'hex')) });
    assert.deepEqual(await c.next('ice-servers'), { type: 'ice-servers', servers: [] });
  });

  it('serves the socket on "/" only', async () => {
    const other = new TestClient(`${url}/elsewhere`);
    await assert.rejects(other.opened);
    const res = await fetch(`http://127.0.0.1:${port}/elsewhere`);
    assert.equal(res.status, 404);
  });
});

describe('floods and slow readers', TEST_TIMEOUT, () => {
  it('sends a burst of position updates from one peer as a few maps, ending at its last position', async () => {
    await server.close();
    await startServer({ mapIntervalMs: 100, geoIntervalMs: 300 });
    const listeners = [];
    for (let i = 0; i < 20; i++) {
      const c = client();
      await c.join(makeIdentity());
      listeners.push(c);
    }
    const id = makeIdentity();
    const flooder = client();
    await flooder.join(id);
    await settle(300); // the broadcast of the flooder's arrival
    const maps = listeners.map(() => 0);
    let bytes = 0;
    listeners.forEach((c, i) =>
      c.ws.on('message', (data) => {
        bytes += data.length;
        if (JSON.parse(data.toString()).type === 'network-map') maps[i] += 1;
      }),
    );

    for (let i = 1; i <= 200; i++) flooder.send({ type: 'geo-update', geo: { lat: i / 10, lng: 1 } });
    const last = (m) => m.topology.peers.some((p) => p.peerId === id.peerId && p.geo?.lat === 20);
    await Promise.all(listeners.map((c) => c.next('network-map', last)));
    await settle(400);
    // One map for the first position and one for the last, not 200 each.
    for (const n of maps) assert.ok(n >= 1 && n <= 3, `maps per listener: ${maps}`);
    assert.ok(bytes < 20 * 3 * 4096, `bytes sent: ${bytes}`);
  });

  it('drops a peer that stops reading instead of queueing frames for it without end', async () => {
    await server.close();
    await startServer({ maxQueuedBytes: 256 * 1024 });
    const slow = makeIdentity();
    const cs = client();
    await cs.join(slow);
    cs.ws._socket.pause();
    const sender = client();
    await sender.join(makeIdentity());

    let dropped = false;
    sender.next('error', (f) => f.message === 'peer not found', 10000).then(
      () => (dropped = true),
      () => {},
    );
    const signal = { type: 'signal', targetPeerId: slow.peerId, payload: { type: 'offer', sdp: 'x'.repeat(60000) } };
    // Up to 120 MB for the slow peer: the system's socket buffers take a few
    // MB, then the server's own queue must stop at its bound.
    for (let i = 0; i < 2000 && !dropped; i++) {
      sender.send(signal);
      if (i % 20 === 19) await settle(5);
    }
    await settle(100);
    assert.ok(dropped, 'the slow peer is still served');
    assert.deepEqual((await health()).body, { nodes: 1, peers: 1 });
  });
});

describe('churn', { timeout: 60000 }, () => {
  it('keeps what one churning address costs under listeners x map size x rate, and relays every honest signal', async () => {
    await server.close();
    const mapIntervalMs = 500;
    await startServer({ mapIntervalMs });
    const listeners = await startListeners(url, 200);
    clients.push(...listeners);
    await settle(2 * mapIntervalMs); // the broadcasts of the listeners' own joins
    const [a, b] = listeners;
    let largestMap = 0;
    for (const c of listeners) {
      c.maps = 0;
      c.bytes = 0;
      c.ws.on('message', (data) => {
        if (data.includes('"network-map"')) largestMap = Math.max(largestMap, data.length);
      });
    }
    const sentBefore = server.bytesSent();
    const started = Date.now();
    const signals = [];
    const churning = churn(url, 5000);
    for (let i = 0; i < 50; i++) {
      a.send({ type: 'signal', targetPeerId: b.identity.peerId, payload: { type: 'ice-candidate', candidate: `c${i}`, sdpMid: null, sdpMLineIndex: i } });
      signals.push(b.next('signal', (f) => f.payload.candidate === `c${i}`, 10000));
      await settle(100);
    }
    const got = await Promise.all(signals);
    const { joined, refused } = await churning;
    await settle(2 * mapIntervalMs);
    const seconds = (Date.now() - started) / 1000;

    assert.deepEqual(got.map((f) => [f.fromPeerId, f.payload.sdpMLineIndex]), got.map((_, i) => [a.identity.peerId, i]));
    assert.ok(joined >= 1 && refused >= 1, `churn joined ${joined}, refused ${refused}`);
    // At most one map per interval to each listener, whatever the churn did.
    const mostMaps = Math.max(...listeners.map((c) => c.maps));
    assert.ok(mostMaps <= Math.ceil((seconds * 1000) / mapIntervalMs) + 1, `maps to one listener: ${mostMaps} in ${seconds} s`);
    const bound = listeners.length * largestMap * (1000 / mapIntervalMs);
    const perSecond = (server.bytesSent() - sentBefore) / seconds;
    assert.ok(perSecond <= bound, `${perSecond} bytes/s against a bound of ${bound}`);
    // The address's budget, not the interval alone, is what keeps it small:
    // far fewer maps than one per interval went out.
    assert.ok(mostMaps <= 6, `maps to one listener: ${mostMaps}`);
  });

  it('refuses joins from an address beyond its budget, and takes it again once the budget has refilled', async () => {
    await server.close();
    await startServer({ addressBurst: 2, addressRatePerSecond: 4 });
    const first = client();
    await first.join(makeIdentity());
    first.close();
    await first.closed;
    // The join and the leave have spent the budget.
    const refused = client();
    await refused.opened;
    const id = makeIdentity();
    refused.send({ type: 'register', peerId: id.peerId, displayName: 'x', deviceId: 'd' });
    assert.equal((await refused.next('error')).message, 'too many joins from this address; try again later');
    assert.equal((await refused.closed).code, 1013);
    // Another address is not affected.
    await client({ localAddress: '127.0.0.9' }).join(makeIdentity());
    await settle(600);
    await client().join(makeIdentity());
  });
});

describe('heartbeat', TEST_TIMEOUT, () => {
  it('pings, keeps a peer that answers and drops one that stays silent', async () => {
    await server.close();
    await startServer({ pingIntervalMs: 50 });
    const talker = client();
    const silent = client();
    await talker.join(makeIdentity());
    await silent.join(makeIdentity());
    for (let i = 0; i < 5; i++) {
      await talker.next('ping');
      talker.send({ type: 'pong' });
    }
    await silent.closed;
    assert.equal(talker.ws.readyState, talker.ws.OPEN);
  });
});

describe('command line', TEST_TIMEOUT, () => {
  it('prints the address it listens on', async () => {
    const child = spawn(process.execPath, [path.join(__dirname, '..'), '--port', '0', '--nonce-bytes', '48']);
    try {
      const line = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no output')), 5000);
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          if (out.includes('\n')) {
            clearTimeout(timer);
            resolve(out.split('\n')[0]);
          }
        });
        child.on('exit', () => reject(new Error('exited early')));
      });
      assert.match(line, /^\[discovery\] listening on ws:\/\/127\.0\.0\.1:\d+$/);
      const listened = Number(line.split(':').pop());
      const res = await fetch(`http://127.0.0.1:${listened}/health`);
      assert.deepEqual(await res.json(), { nodes: 1, peers: 0 });
    } finally {
      child.kill('SIGTERM');
    }
  });
});
