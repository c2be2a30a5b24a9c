'use strict';
// A small discovery server for local use and tests. It introduces peers to
// each other and nothing more: it proves that a client holds the key behind
// its peer id, relays "signal" and "contact-request" frames between proven
// peers, and hands out the network map and the (empty) list of ICE servers.
// It binds to one address only (127.0.0.1 unless told otherwise).

const crypto = require('node:crypto');
const http = require('node:http');
const { WebSocketServer, WebSocket } = require('ws');

const VERSION = require('./package.json').version;

// Frames are limited in UTF-16 code units, as the client counts them; a frame
// of that many units takes at most three bytes per unit in UTF-8.
const MAX_FRAME_UNITS = 65536;
const MAX_PAYLOAD_BYTES = MAX_FRAME_UNITS * 3;
const MAX_MAP_ENTRIES = 5000;
// 48 bytes, not 32: a 32-byte nonce would have the client sign something
// shaped like an X25519 key, which its key exchange signs too.
const NONCE_BYTES = 48;
// The client gives up after 40 s without a ping.
const DEFAULT_PING_INTERVAL_MS = 25000;
const DEFAULT_CHALLENGE_TIMEOUT_MS = 30000;
const MAX_DEVICE_ID_LENGTH = 128;
// A display name is listed with at most this many UTF-16 code units: with
// names unbounded, one long name fills the map frame and leaves no room for
// any other peer.
const MAX_DISPLAY_NAME_UNITS = 128;
// A peer is sent the map at most once in this long, whatever changed: a burst
// of joins, leaves and moves costs each peer one frame, so the bytes sent per
// second stay below peers x map size / interval however fast the map churns.
const DEFAULT_MAP_INTERVAL_MS = 1000;
// Joins and leaves of one source address: a burst of this many, then this
// many per second. A join beyond them is refused; a leave cannot be, so it
// runs the address into debt and its next joins wait.
const DEFAULT_ADDRESS_BURST = 30;
const DEFAULT_ADDRESS_RATE_PER_SECOND = 0.5;
// A peer's position changes the map at most this often; a newer position
// waits and replaces an older waiting one.
const DEFAULT_GEO_INTERVAL_MS = 10000;
// A socket whose unsent frames pass this many bytes is not reading: it is
// dropped rather than buffered without end.
const DEFAULT_MAX_QUEUED_BYTES = 1024 * 1024;

const PEER_ID = /^[0-9a-f]{64}$/;
const SIGNATURE = /^[0-9a-fA-F]{128}$/;
// An Ed25519 public key in SubjectPublicKeyInfo form is this prefix followed
// by the raw 32 bytes.
const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function readGeo(value) {
  if (!isPlainObject(value)) return null;
  const { lat, lng } = value;
  if (typeof lat !== 'number' || typeof lng !== 'number') return null;
  if (!(lat >= -90 && lat <= 90 && lng >= -180 && lng <= 180)) return null;
  return { lat, lng };
}

/** True when `signatureHex` is a valid Ed25519 signature of `message` by `peerId`. */
function verifyPeerSignature(peerId, message, signatureHex) {
  if (!PEER_ID.test(peerId) || typeof signatureHex !== 'string' || !SIGNATURE.test(signatureHex)) {
    return false;
  }
  try {
    const key = crypto.createPublicKey({
      key: Buffer.concat([ED25519_SPKI_PREFIX, Buffer.from(peerId, 'hex')]),
      format: 'der',
      type: 'spki',
    });
    return crypto.verify(null, message, key, Buffer.from(signatureHex, 'hex'));
  } catch {
    return false;
  }
}

/** The name cut to the listed length, never inside a surrogate pair. */
function boundDisplayName(name) {
  if (name.length <= MAX_DISPLAY_NAME_UNITS) return name;
  let end = MAX_DISPLAY_NAME_UNITS;
  const last = name.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return name.slice(0, end);
}

/**
 * The key under which a source address's joins are counted: an IPv4 address
 * as it is (also when it comes mapped into IPv6), an IPv6 address by its /64
 * network, which one host holds whole.
 */
function addressKey(remote) {
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/i.exec(remote);
  if (mapped) return mapped[1];
  if (!remote.includes(':')) return remote;
  const [head, tail] = remote.split('::');
  const left = head ? head.split(':') : [];
  const right = tail === undefined ? [] : tail ? tail.split(':') : [];
  const groups = tail === undefined ? left : [...left, ...Array(8 - left.length - right.length).fill('0'), ...right];
  return `${groups.slice(0, 4).map((g) => g.toLowerCase().replace(/^0+(?=.)/, '')).join(':')}::/64`;
}

function shortId(peerId) {
  return `${peerId.slice(0, 8)}...`;
}

/**
 * Creates a server; nothing listens until `listen` resolves.
 * Options: host (default 127.0.0.1), port (0 picks a free one), pingIntervalMs,
 * challengeTimeoutMs, nonceBytes (48; end-to-end tests set 32 to play a
 * hostile server), mapIntervalMs, geoIntervalMs, maxQueuedBytes,
 * addressBurst, addressRatePerSecond (see the defaults above), log (a
 * function for progress lines; silent by default).
 */
function createDiscoveryServer(options = {}) {
  const host = options.host ?? '127.0.0.1';
  const pingIntervalMs = options.pingIntervalMs ?? DEFAULT_PING_INTERVAL_MS;
  const challengeTimeoutMs = options.challengeTimeoutMs ?? DEFAULT_CHALLENGE_TIMEOUT_MS;
  const nonceBytes = options.nonceBytes ?? NONCE_BYTES;
  const mapIntervalMs = options.mapIntervalMs ?? DEFAULT_MAP_INTERVAL_MS;
  const geoIntervalMs = options.geoIntervalMs ?? DEFAULT_GEO_INTERVAL_MS;
  const maxQueuedBytes = options.maxQueuedBytes ?? DEFAULT_MAX_QUEUED_BYTES;
  const addressBurst = options.addressBurst ?? DEFAULT_ADDRESS_BURST;
  const addressRate = options.addressRatePerSecond ?? DEFAULT_ADDRESS_RATE_PER_SECOND;
  const log = options.log ?? (() => {});

  /** Every open socket's state. */
  const connections = new Set();
  /** peer id -> Map device id -> connection, verified connections only, oldest first. */
  const peers = new Map();
  let url = '';
  let pingTimer = null;
  /** Rises with every change of the map; a peer is sent each version once. */
  let mapVersion = 0;
  let mapTimer = null;
  let mapTimerAt = Infinity;
  let lastMapAt = -Infinity;
  let closing = false;
  /** source address -> { tokens, at }: what is left of its joins and leaves. */
  const addressBudgets = new Map();
  let bytesSent = 0;

  const httpServer = http.createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    if (path === '/health') {
      const headers = {
        'Access-Control-Allow-Origin': '*',
        'Access-Control-Allow-Methods': 'GET, OPTIONS',
        'Cache-Control': 'no-store',
      };
      if (req.method === 'OPTIONS') {
        res.writeHead(204, headers);
        res.end();
        return;
      }
      if (req.method === 'GET' || req.method === 'HEAD') {
        const body = JSON.stringify({ nodes: 1, peers: peers.size });
        res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
        res.end(req.method === 'HEAD' ? undefined : body);
        return;
      }
      res.writeHead(405, headers);
      res.end();
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
  });

  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_PAYLOAD_BYTES });

  httpServer.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url ?? '/', 'http://localhost').pathname;
    if (path !== '/') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
      return;
    }
    const address = addressKey(req.socket.remoteAddress ?? '');
    wss.handleUpgrade(req, socket, head, (ws) => onConnection(ws, address));
  });

  /**
   * Queues one text frame (UTF-8 bytes) unless the socket already holds more
   * unsent bytes than allowed; such a socket is dropped.
   */
  function sendBytes(conn, bytes) {
    if (conn.ws.readyState !== WebSocket.OPEN) return;
    if (conn.ws.bufferedAmount + bytes.length > maxQueuedBytes) {
      log(`[discovery] dropping ${conn.verified ? shortId(conn.peerId) : 'a socket'}: not reading`);
      conn.ws.terminate();
      return;
    }
    bytesSent += bytes.length;
    conn.ws.send(bytes, { binary: false });
  }

  /** The budget of an address, refilled for the time since it was last used. */
  function budgetOf(address) {
    const now = Date.now();
    let budget = addressBudgets.get(address);
    if (!budget) {
      budget = { tokens: addressBurst, at: now };
      addressBudgets.set(address, budget);
    }
    budget.tokens = Math.min(addressBurst, budget.tokens + ((now - budget.at) / 1000) * addressRate);
    budget.at = now;
    return budget;
  }

  /** Takes one join from the address's budget; false when none is left. */
  function takeJoin(address) {
    const budget = budgetOf(address);
    if (budget.tokens < 1) return false;
    budget.tokens -= 1;
    return true;
  }

  /** A leave is never refused; it is paid for by the address's next joins. */
  function chargeLeave(address) {
    const budget = budgetOf(address);
    budget.tokens = Math.max(-addressBurst, budget.tokens - 1);
  }

  /** Forgets the addresses whose budgets have refilled: they cost nothing to recreate. */
  function pruneBudgets() {
    for (const [address, budget] of addressBudgets) {
      const now = Date.now();
      if (budget.tokens + ((now - budget.at) / 1000) * addressRate >= addressBurst) addressBudgets.delete(address);
    }
  }

  /** False only when the frame is over the limit (and so not sent). */
  function sendFrame(conn, frame) {
    const text = JSON.stringify(frame);
    if (text.length > MAX_FRAME_UNITS) return false;
    sendBytes(conn, Buffer.from(text));
    return true;
  }

  function sendError(conn, message) {
    sendFrame(conn, { type: 'error', message });
  }

  /**
   * The map shows one entry per registered device, the devices of one
   * identity together: an identity listed more than once is online on
   * several devices, which is how a device learns that its own other device
   * is there to connect to.
   */
  function buildTopology() {
    const entries = [];
    for (const [peerId, devices] of peers) {
      for (const conn of devices.values()) {
        if (entries.length === MAX_MAP_ENTRIES) break;
        entries.push({
          peerId,
          displayName: conn.displayName,
          fingerprint: peerId.slice(-6),
          serverUrl: url,
          geo: conn.geo,
        });
      }
    }
    const server = { url, peerCount: peers.size, geo: null, version: VERSION };
    return { servers: [server], peers: entries };
  }

  /** The map frame, with as many peers as the frame limit allows. */
  function buildMapFrame() {
    const topology = buildTopology();
    let text = JSON.stringify({ type: 'network-map', topology });
    if (text.length <= MAX_FRAME_UNITS) return text;
    const all = topology.peers;
    let low = 0;
    let high = all.length;
    while (low < high) {
      const mid = Math.ceil((low + high) / 2);
      topology.peers = all.slice(0, mid);
      if (JSON.stringify({ type: 'network-map', topology }).length <= MAX_FRAME_UNITS) low = mid;
      else high = mid - 1;
    }
    topology.peers = all.slice(0, low);
    text = JSON.stringify({ type: 'network-map', topology });
    return text;
  }

  /** A broadcast at `at` (or earlier, when one is already due sooner). */
  function scheduleBroadcast(at) {
    if (closing || at >= mapTimerAt) return;
    clearTimeout(mapTimer);
    mapTimerAt = at;
    mapTimer = setTimeout(() => {
      mapTimer = null;
      mapTimerAt = Infinity;
      lastMapAt = Date.now();
      broadcastMap();
    }, Math.max(0, at - Date.now()));
  }

  /**
   * Sends the current map to every verified peer that has not had it and
   * whose last map is at least an interval old; the others get it when their
   * interval has passed.
   */
  function broadcastMap() {
    const now = Date.now();
    let bytes = null;
    let nextDue = Infinity;
    for (const devices of peers.values()) {
      for (const conn of devices.values()) {
        if (conn.mapVersion === mapVersion) continue;
        const due = conn.lastMapAt + mapIntervalMs;
        if (due > now) {
          nextDue = Math.min(nextDue, due);
          continue;
        }
        bytes ??= Buffer.from(buildMapFrame());
        conn.mapVersion = mapVersion;
        conn.lastMapAt = now;
        sendBytes(conn, bytes);
      }
    }
    if (nextDue !== Infinity) scheduleBroadcast(nextDue);
  }

  /** Marks the map changed; the peers get it once the interval allows. */
  function mapChanged() {
    mapVersion += 1;
    scheduleBroadcast(Math.max(Date.now(), lastMapAt + mapIntervalMs));
  }

  function sendMapTo(conn) {
    conn.mapVersion = mapVersion;
    conn.lastMapAt = Date.now();
    sendBytes(conn, Buffer.from(buildMapFrame()));
  }

  function isCurrent(conn) {
    return conn.verified && peers.get(conn.peerId)?.get(conn.deviceId) === conn;
  }

  /**
   * The one device a signal goes to. A signal carries no device id, so a
   * device keeps talking to the device of the other identity it last talked
   * with (an answer goes back to the device that made the offer); otherwise
   * the newest device. The sending socket itself is never a target, which is
   * how a signal to one's own peer id reaches the other device.
   */
  function chooseSignalTarget(from, targetPeerId) {
    const devices = peers.get(targetPeerId);
    if (!devices) return null;
    const candidates = [...devices.values()].filter((c) => c !== from);
    if (candidates.length === 0) return null;
    const partner = from.partners.get(targetPeerId);
    if (partner && candidates.includes(partner)) return partner;
    return candidates[candidates.length - 1];
  }

  function onRegister(conn, frame) {
    if (conn.registered) {
      sendError(conn, 'already registered');
      return;
    }
    const { peerId, displayName, deviceId } = frame;
    if (typeof peerId !== 'string' || !PEER_ID.test(peerId)) {
      sendError(conn, 'invalid register: peerId must be 64 lower-case hex characters');
      return;
    }
    if (typeof displayName !== 'string') {
      sendError(conn, 'invalid register: displayName must be text');
      return;
    }
    if (typeof deviceId !== 'string' || deviceId.length === 0 || deviceId.length > MAX_DEVICE_ID_LENGTH) {
      sendError(conn, 'invalid register: deviceId must be text of 1 to 128 characters');
      return;
    }
    // Every register may end in a join and a leave, each a map for every peer.
    if (!takeJoin(conn.address)) {
      log(`[discovery] refusing a join from ${conn.address}: too many joins and leaves`);
      sendError(conn, 'too many joins from this address; try again later');
      conn.ws.close(1013, 'try again later');
      return;
    }
    conn.registered = true;
    conn.peerId = peerId;
    conn.displayName = boundDisplayName(displayName);
    conn.deviceId = deviceId;
    conn.geo = readGeo(frame.geo);
    conn.nonce = crypto.randomBytes(nonceBytes);
    sendFrame(conn, { type: 'challenge', nonce: conn.nonce.toString('hex') });
  }

  function onChallengeResponse(conn, frame) {
    if (!conn.registered || conn.verified || conn.nonce === null) return;
    const nonce = conn.nonce;
    // One answer per challenge: a wrong one ends the connection.
    conn.nonce = null;
    if (!verifyPeerSignature(conn.peerId, nonce, frame.signature)) {
      log(`[discovery] challenge failed for ${shortId(conn.peerId)}`);
      sendError(conn, 'challenge failed');
      conn.ws.close(1008, 'challenge failed');
      return;
    }
    conn.verified = true;
    clearTimeout(conn.challengeTimer);
    let devices = peers.get(conn.peerId);
    if (!devices) {
      devices = new Map();
      peers.set(conn.peerId, devices);
    }
    // A device that registers again (its old socket not yet noticed dead)
    // takes the place of its old connection.
    const previous = devices.get(conn.deviceId);
    if (previous) {
      devices.delete(conn.deviceId);
      previous.ws.close(4000, 'replaced by a newer connection');
    }
    devices.set(conn.deviceId, conn);
    log(`[discovery] peer ${shortId(conn.peerId)} verified (${devices.size} device(s))`);
    sendFrame(conn, { type: 'ice-servers', servers: [] });
    // The newcomer gets the map at once; the others with the next broadcast.
    mapChanged();
    sendMapTo(conn);
  }

  function applyGeo(conn, geo) {
    conn.geoAt = Date.now();
    if (conn.geo !== null && conn.geo.lat === geo.lat && conn.geo.lng === geo.lng) return;
    conn.geo = geo;
    if (isCurrent(conn)) mapChanged();
  }

  function onGeoUpdate(conn, frame) {
    const geo = readGeo(frame.geo);
    if (!conn.registered || geo === null) return;
    const due = conn.geoAt + geoIntervalMs - Date.now();
    if (due <= 0 && conn.geoTimer === null) {
      applyGeo(conn, geo);
      return;
    }
    conn.pendingGeo = geo;
    if (conn.geoTimer !== null) return;
    conn.geoTimer = setTimeout(() => {
      conn.geoTimer = null;
      const pending = conn.pendingGeo;
      conn.pendingGeo = null;
      applyGeo(conn, pending);
    }, Math.max(0, due));
  }

  function onSignal(conn, frame) {
    const { targetPeerId, payload } = frame;
    if (typeof targetPeerId !== 'string' || !isPlainObject(payload)) {
      sendError(conn, 'invalid signal');
      return;
    }
    const target = chooseSignalTarget(conn, targetPeerId);
    if (!target) {
      sendError(conn, 'peer not found');
      return;
    }
    // The sender is always the proven peer id of this socket, never a field
    // the client wrote.
    if (!sendFrame(target, { type: 'signal', fromPeerId: conn.peerId, payload })) {
      sendError(conn, 'frame too large');
      return;
    }
    conn.partners.set(targetPeerId, target);
    target.partners.set(conn.peerId, conn);
  }

  function onContactRequest(conn, frame) {
    const { targetPeerId, displayName } = frame;
    if (typeof targetPeerId !== 'string' || typeof displayName !== 'string') {
      sendError(conn, 'invalid contact-request');
      return;
    }
    const devices = peers.get(targetPeerId);
    const targets = devices ? [...devices.values()].filter((c) => c !== conn) : [];
    if (targets.length === 0) {
      sendError(conn, 'peer not found');
      return;
    }
    const relayed = { type: 'contact-request', fromPeerId: conn.peerId, displayName };
    for (const target of targets) {
      if (!sendFrame(target, relayed)) {
        sendError(conn, 'frame too large');
        return;
      }
    }
  }

  function onFrame(conn, frame) {
    switch (frame.type) {
      case 'register':
        onRegister(conn, frame);
        return;
      case 'pong':
        return;
      case 'challenge-response':
        onChallengeResponse(conn, frame);
        return;
      case 'geo-update':
        onGeoUpdate(conn, frame);
        return;
      case 'signal':
      case 'contact-request':
        if (!conn.registered) sendError(conn, 'not registered');
        else if (!isCurrent(conn)) sendError(conn, 'not verified');
        else if (frame.type === 'signal') onSignal(conn, frame);
        else onContactRequest(conn, frame);
        return;
      default:
        sendError(conn, 'unknown frame type');
    }
  }

  function onConnection(ws, address) {
    const conn = {
      ws,
      address,
      registered: false,
      verified: false,
      peerId: '',
      displayName: '',
      deviceId: '',
      geo: null,
      geoAt: -Infinity,
      pendingGeo: null,
      geoTimer: null,
      mapVersion: -1,
      lastMapAt: -Infinity,
      nonce: null,
      alive: true,
      partners: new Map(),
      challengeTimer: null,
    };
    connections.add(conn);
    conn.challengeTimer = setTimeout(() => {
      if (!conn.verified) ws.close(1008, 'challenge not answered');
    }, challengeTimeoutMs);

    ws.on('message', (data, isBinary) => {
      conn.alive = true;
      if (isBinary) {
        sendError(conn, 'invalid frame');
        return;
      }
      const text = data.toString('utf8');
      if (text.length > MAX_FRAME_UNITS) {
        sendError(conn, 'frame too large');
        return;
      }
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        sendError(conn, 'invalid frame');
        return;
      }
      if (!isPlainObject(frame) || typeof frame.type !== 'string') {
        sendError(conn, 'invalid frame');
        return;
      }
      onFrame(conn, frame);
    });

    ws.on('close', () => {
      clearTimeout(conn.challengeTimer);
      clearTimeout(conn.geoTimer);
      conn.geoTimer = null;
      connections.delete(conn);
      if (!isCurrent(conn)) return;
      const devices = peers.get(conn.peerId);
      devices.delete(conn.deviceId);
      if (devices.size === 0) peers.delete(conn.peerId);
      log(`[discovery] peer ${shortId(conn.peerId)} left`);
      chargeLeave(conn.address);
      mapChanged();
    });

    ws.on('error', () => {});
  }

  function pingAll() {
    pruneBudgets();
    for (const conn of connections) {
      if (!conn.alive) {
        conn.ws.terminate();
        continue;
      }
      conn.alive = false;
      sendFrame(conn, { type: 'ping' });
    }
  }

  return {
    /** Starts listening; resolves with the port and the server's ws URL. */
    listen(port = options.port ?? 0) {
      return new Promise((resolve, reject) => {
        httpServer.once('error', reject);
        httpServer.listen(port, host, () => {
          httpServer.off('error', reject);
          const actual = httpServer.address().port;
          url = `ws://${host}:${actual}`;
          pingTimer = setInterval(pingAll, pingIntervalMs);
          resolve({ port: actual, url });
        });
      });
    },

    /** Closes every socket and stops listening. */
    close() {
      closing = true;
      clearInterval(pingTimer);
      clearTimeout(mapTimer);
      mapTimer = null;
      mapTimerAt = Infinity;
      for (const conn of connections) {
        clearTimeout(conn.challengeTimer);
        clearTimeout(conn.geoTimer);
        conn.ws.terminate();
      }
      return new Promise((resolve) => {
        wss.close(() => httpServer.close(() => resolve()));
        httpServer.closeAllConnections?.();
      });
    },

    /** Counts for the health answer: one node, distinct verified peers. */
    stats() {
      return { nodes: 1, peers: peers.size };
    },

    /** Bytes of frames handed to the sockets since the start. */
    bytesSent() {
      return bytesSent;
    },
  };
}

module.exports = {
  createDiscoveryServer,
  addressKey,
  verifyPeerSignature,
  MAX_FRAME_UNITS,
  MAX_DISPLAY_NAME_UNITS,
  NONCE_BYTES,
};
