'use strict';
// Test clients that speak to the server over real sockets with real keys.

const crypto = require('node:crypto');
const { WebSocket } = require('ws');

const WAIT_MS = 3000;

/** A fresh Ed25519 identity: its peer id (raw public key, hex) and a signer. */
function makeIdentity() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return {
    peerId: raw.toString('hex'),
    sign: (bytes) => crypto.sign(null, bytes, privateKey).toString('hex'),
  };
}

class TestClient {
  /** `localAddress`: the loopback address to connect from (127.0.0.1 when not given). */
  constructor(url, { localAddress } = {}) {
    this.frames = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => {
      this.ws = new WebSocket(url, localAddress ? { localAddress } : undefined);
      this.ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() }));
    });
    this.ws.on('message', (data) => {
      this.frames.push(JSON.parse(data.toString()));
      this.flush();
    });
    this.ws.on('error', () => {});
    this.opened = new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
  }

  flush() {
    for (const waiter of [...this.waiters]) {
      const index = this.frames.findIndex(waiter.match);
      if (index === -1) continue;
      const [frame] = this.frames.splice(index, 1);
      this.waiters.splice(this.waiters.indexOf(waiter), 1);
      clearTimeout(waiter.timer);
      waiter.resolve(frame);
    }
  }

  /** The next frame of the given type (taken from the queue), or a failure after a bound. */
  next(type, match = () => true, ms = WAIT_MS) {
    return new Promise((resolve, reject) => {
      const waiter = {
        match: (f) => f.type === type && match(f),
        resolve,
        timer: setTimeout(() => {
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          reject(new Error(`no "${type}" frame within ${ms} ms`));
        }, ms),
      };
      this.waiters.push(waiter);
      this.flush();
    });
  }

  /** True when a frame of that type is already queued. */
  has(type) {
    return this.frames.some((f) => f.type === type);
  }

  send(frame) {
    this.ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
  }

  async register(identity, deviceId = crypto.randomUUID(), extra = {}) {
    await this.opened;
    this.send({ type: 'register', peerId: identity.peerId, displayName: 'test', deviceId, ...extra });
    return this.next('challenge');
  }

  /** Registers and answers the challenge; resolves once the first map arrived. */
  async join(identity, deviceId, extra) {
    const challenge = await this.register(identity, deviceId, extra);
    this.send({ type: 'challenge-response', signature: identity.sign(Buffer.from(challenge.nonce, 'hex')) });
    await this.next('ice-servers');
    return this.next('network-map');
  }

  close() {
    this.ws.terminate();
  }
}

/** Resolves after `ms`; used only to give the server a chance to send what it must not. */
function settle(ms = 100) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

module.exports = { makeIdentity, TestClient, settle };
