// A stand-in for the web view's peer connection, for tests. It keeps the
// signalling state machine (offers, answers, rollback), refuses candidates
// before a remote description, and lets a test drive ICE states and channel
// events. `linkPair` joins two fakes through an in-order relay and, once both
// sides hold each other's descriptions, opens every channel that was not
// closed before the link came up, the way the real SCTP association
// announces pending channels to the other side.

import type { PeerConnectionFactory, SignalPayload } from "./peerConnection";

type Handler<E> = ((event: E) => void) | null;

let serial = 0;

function randomFingerprint(): string {
  const bytes: string[] = [];
  for (let i = 0; i < 32; i++) bytes.push(Math.floor(Math.random() * 256).toString(16).padStart(2, "0"));
  return bytes.join(":").toUpperCase();
}

export class FakeDataChannel {
  readyState: RTCDataChannelState = "connecting";
  onopen: Handler<Event> = null;
  onclose: Handler<Event> = null;
  onerror: Handler<Event> = null;
  onmessage: Handler<MessageEvent> = null;
  onbufferedamountlow: Handler<Event> = null;
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  readonly sent: string[] = [];
  throwOnSend: Error | null = null;
  /** The connection's message limit in bytes, which the browser's channel itself enforces on send (null: none). */
  maxMessageSize: number | null = null;
  /** The channel on the other side, once the link is up. */
  peer: FakeDataChannel | null = null;

  constructor(
    readonly label: string,
    readonly init: RTCDataChannelInit | undefined,
  ) {}

  send(text: string): void {
    if (this.throwOnSend) throw this.throwOnSend;
    if (this.readyState !== "open") throw new Error("InvalidStateError: channel not open");
    if (this.maxMessageSize !== null && new TextEncoder().encode(text).length > this.maxMessageSize)
      throw new TypeError("Failed to execute 'send' on 'RTCDataChannel': Trying to send message larger than max-message-size");
    this.sent.push(text);
    this.peer?.onmessage?.({ data: text } as MessageEvent);
  }

  close(): void {
    this.readyState = "closed";
  }

  // Test drivers.
  open(): void {
    this.readyState = "open";
    this.onopen?.(new Event("open"));
  }

  /** The queue goes down to `amount`; the low-water event fires as the browser's does, on the way through its mark. */
  drainTo(amount: number): void {
    const before = this.bufferedAmount;
    this.bufferedAmount = amount;
    if (before > this.bufferedAmountLowThreshold && amount <= this.bufferedAmountLowThreshold) {
      this.onbufferedamountlow?.(new Event("bufferedamountlow"));
    }
  }

  closeFromRemote(): void {
    this.readyState = "closed";
    this.onclose?.(new Event("close"));
  }

  fail(error: unknown): void {
    this.onerror?.({ error } as unknown as Event);
  }

  receive(data: unknown): void {
    this.onmessage?.({ data } as MessageEvent);
  }
}

type Desc = { type: RTCSdpType; sdp: string };

export interface FakeOptions {
  fingerprint?: string;
  maxMessageSize?: number | null;
}

export class FakePeerConnection {
  static created: FakePeerConnection[] = [];

  readonly fingerprint: string;
  signalingState: RTCSignalingState = "stable";
  iceConnectionState: RTCIceConnectionState = "new";
  connectionState: RTCPeerConnectionState = "new";
  localDescription: Desc | null = null;
  remoteDescription: Desc | null = null;
  sctp: { maxMessageSize: number } | null;
  readonly channels: FakeDataChannel[] = [];
  readonly candidates: RTCIceCandidateInit[] = [];
  readonly offers: Array<{ iceRestart: boolean }> = [];
  readonly tracks: MediaStreamTrack[] = [];
  closed = false;
  /** Rollbacks applied, to tell how an offer was withdrawn. */
  rollbacks = 0;
  /** The next call of that name fails with this error. */
  failNext: Partial<Record<"createOffer" | "setRemoteDescription" | "createAnswer", Error>> = {};

  onicecandidate: Handler<RTCPeerConnectionIceEvent> = null;
  oniceconnectionstatechange: Handler<Event> = null;
  ondatachannel: Handler<RTCDataChannelEvent> = null;
  ontrack: Handler<RTCTrackEvent> = null;
  onnegotiationneeded: Handler<Event> = null;

  private committedLocal: Desc | null = null;
  private committedRemote: Desc | null = null;
  private linked: (() => void) | null = null;

  constructor(
    readonly config: RTCConfiguration | undefined,
    options: FakeOptions = {},
  ) {
    this.fingerprint = options.fingerprint ?? randomFingerprint();
    this.sctp = options.maxMessageSize === null ? null : { maxMessageSize: options.maxMessageSize ?? 262_144 };
    FakePeerConnection.created.push(this);
  }

  createDataChannel(label: string, init?: RTCDataChannelInit): FakeDataChannel {
    const channel = new FakeDataChannel(label, init);
    channel.maxMessageSize = this.sctp?.maxMessageSize ?? null;
    this.channels.push(channel);
    return channel;
  }

  async createOffer(options?: RTCOfferOptions): Promise<Desc> {
    this.takeFailure("createOffer");
    this.offers.push({ iceRestart: options?.iceRestart === true });
    return { type: "offer", sdp: this.sdp("offer") };
  }

  async createAnswer(): Promise<Desc> {
    this.takeFailure("createAnswer");
    if (this.signalingState !== "have-remote-offer") throw new Error("InvalidStateError: no remote offer");
    return { type: "answer", sdp: this.sdp("answer") };
  }

  async setLocalDescription(desc: Desc): Promise<void> {
    this.assertOpen();
    if (desc.type === "rollback") {
      if (this.signalingState === "stable") throw new Error("InvalidStateError: nothing to roll back");
      this.rollbacks += 1;
      this.localDescription = this.committedLocal;
      this.remoteDescription = this.committedRemote;
      this.signalingState = "stable";
      return;
    }
    if (desc.type === "offer") {
      if (this.signalingState !== "stable" && this.signalingState !== "have-local-offer") {
        throw new Error(`InvalidStateError: local offer in ${this.signalingState}`);
      }
      this.localDescription = desc;
      this.signalingState = "have-local-offer";
      return;
    }
    if (this.signalingState !== "have-remote-offer") throw new Error("InvalidStateError: answer without offer");
    this.localDescription = desc;
    this.commit();
  }

  async setRemoteDescription(desc: Desc): Promise<void> {
    this.assertOpen();
    this.takeFailure("setRemoteDescription");
    if (desc.type === "offer") {
      if (this.signalingState !== "stable") throw new Error(`InvalidStateError: remote offer in ${this.signalingState}`);
      this.remoteDescription = desc;
      this.signalingState = "have-remote-offer";
      return;
    }
    if (this.signalingState !== "have-local-offer") throw new Error("InvalidStateError: answer in wrong state");
    this.remoteDescription = desc;
    this.commit();
  }

  async addIceCandidate(candidate: RTCIceCandidateInit): Promise<void> {
    this.assertOpen();
    if (!this.remoteDescription) throw new Error("InvalidStateError: remote description is null");
    this.candidates.push(candidate);
  }

  addTrack(track: MediaStreamTrack): RTCRtpSender {
    this.tracks.push(track);
    return { track } as unknown as RTCRtpSender;
  }

  removeTrack(sender: RTCRtpSender): void {
    const i = this.tracks.indexOf(sender.track as MediaStreamTrack);
    if (i >= 0) this.tracks.splice(i, 1);
  }

  close(): void {
    this.closed = true;
    this.signalingState = "closed";
    this.connectionState = "closed";
    for (const ch of this.channels) ch.readyState = "closed";
  }

  // Test drivers.
  setIceState(state: RTCIceConnectionState): void {
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.(new Event("iceconnectionstatechange"));
  }

  setConnectionState(state: RTCPeerConnectionState): void {
    this.connectionState = state;
  }

  emitCandidate(candidate: string | null): void {
    const c = candidate === null ? null : { candidate, sdpMid: "0", sdpMLineIndex: 0 };
    this.onicecandidate?.({ candidate: c } as unknown as RTCPeerConnectionIceEvent);
  }

  /** The remote side opened a channel. */
  emitRemoteChannel(label = "data"): FakeDataChannel {
    const channel = new FakeDataChannel(label, { ordered: true });
    channel.maxMessageSize = this.sctp?.maxMessageSize ?? null;
    this.channels.push(channel);
    this.ondatachannel?.({ channel } as unknown as RTCDataChannelEvent);
    return channel;
  }

  /** Channels not closed by their owner: the ones the link would carry. */
  liveChannels(): FakeDataChannel[] {
    return this.channels.filter((c) => c.readyState !== "closed" && c.readyState !== "closing");
  }

  onLinkCheck(check: () => void): void {
    this.linked = check;
  }

  private commit(): void {
    this.committedLocal = this.localDescription;
    this.committedRemote = this.remoteDescription;
    this.signalingState = "stable";
    this.linked?.();
  }

  private sdp(kind: string): string {
    serial += 1;
    return ["v=0", `o=- ${serial} 1 IN IP4 127.0.0.1`, `s=${kind}`, `a=fingerprint:sha-256 ${this.fingerprint}`, ""].join(
      "\r\n",
    );
  }

  private takeFailure(name: keyof FakePeerConnection["failNext"]): void {
    const err = this.failNext[name];
    if (err) {
      delete this.failNext[name];
      throw err;
    }
  }

  private assertOpen(): void {
    if (this.closed) throw new Error("InvalidStateError: closed");
  }
}

export interface FakeFactory {
  factory: PeerConnectionFactory;
  made: FakePeerConnection[];
  /** Called with every fake made from now on. */
  onMade(listener: (fake: FakePeerConnection) => void): void;
}

/** A factory that records every fake it makes; `options` may depend on the call number. */
export function fakeFactory(options: FakeOptions | ((n: number) => FakeOptions) = {}): FakeFactory {
  const made: FakePeerConnection[] = [];
  const listeners: Array<(fake: FakePeerConnection) => void> = [];
  const factory: PeerConnectionFactory = (config) => {
    const fake = new FakePeerConnection(config, typeof options === "function" ? options(made.length) : options);
    made.push(fake);
    for (const listener of listeners) listener(fake);
    return fake as unknown as RTCPeerConnection;
  };
  return { factory, made, onMade: (listener) => void listeners.push(listener) };
}

/**
 * A relay between two sides that hands each signal over in order, one task
 * later, as the discovery server would. `deliver` gets the receiving side's
 * current handler so a replaced connection receives later signals.
 */
export class OrderedRelay {
  private queue: Array<() => Promise<void>> = [];
  private running = false;
  readonly errors: unknown[] = [];

  send(deliver: () => Promise<void> | undefined): void {
    this.queue.push(async () => {
      await deliver();
    });
    if (!this.running) void this.drain();
  }

  private async drain(): Promise<void> {
    this.running = true;
    while (this.queue.length > 0) {
      const next = this.queue.shift()!;
      await Promise.resolve();
      // The discovery relay does not wait for the receiver; its failures are logged there.
      next().catch((err) => this.errors.push(err));
    }
    this.running = false;
  }
}

/**
 * Once both fakes hold each other's current descriptions, ICE connects and
 * every live channel on each side opens together with a counterpart the
 * other side adopts.
 */
export function linkPair(a: FakePeerConnection, b: FakePeerConnection): void {
  let up = false;
  const check = () => {
    if (up) return;
    const matched =
      a.signalingState === "stable" &&
      b.signalingState === "stable" &&
      a.localDescription !== null &&
      a.remoteDescription?.sdp === b.localDescription?.sdp &&
      b.remoteDescription?.sdp === a.localDescription?.sdp;
    if (!matched) return;
    up = true;
    queueMicrotask(() => {
      a.setIceState("connected");
      b.setIceState("connected");
      for (const [from, to] of [
        [a, b],
        [b, a],
      ] as const) {
        for (const own of from.liveChannels().filter((c) => c.peer === null)) {
          const remote = to.emitRemoteChannel(own.label);
          own.peer = remote;
          remote.peer = own;
        }
      }
      for (const ch of [...a.liveChannels(), ...b.liveChannels()]) if (ch.readyState !== "open") ch.open();
    });
  };
  a.onLinkCheck(check);
  b.onLinkCheck(check);
}

/**
 * Links the newest fakes of two factories, now and whenever either makes
 * another, as two devices' connections to each other would pair up: a side
 * that replaces its connection talks to the other side's current one.
 */
export function linkFactories(a: FakeFactory, b: FakeFactory): void {
  const relink = () => {
    const fa = a.made.at(-1);
    const fb = b.made.at(-1);
    if (fa && fb) linkPair(fa, fb);
  };
  a.onMade(relink);
  b.onMade(relink);
  relink();
}

export type { SignalPayload };
