// Stand-ins for the web view's media objects and for one peer's connection,
// small enough to read: tracks, streams, senders and media lines behave as
// the web view's do in the ways the call controller depends on.

import { CallController } from "./callController";
import type { CallConnection, CallControllerDeps, CallMedia } from "./callController";
import type { CallContextValue } from "../../stores/calls/callStore";

let nextId = 0;

export class FakeTrack {
  readonly id = `track-${++nextId}`;
  enabled = true;
  readyState: "live" | "ended" = "live";
  private readonly listeners = new Map<string, Set<() => void>>();
  constructor(readonly kind: "audio" | "video", readonly label: string = kind) {}
  stop(): void {
    this.readyState = "ended";
  }
  addEventListener(type: string, fn: () => void): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(fn);
  }
  removeEventListener(type: string, fn: () => void): void {
    this.listeners.get(type)?.delete(fn);
  }
  /** The user stopped sharing through the system's own control. */
  end(): void {
    this.readyState = "ended";
    for (const fn of [...(this.listeners.get("ended") ?? [])]) fn();
  }
}

export class FakeStream {
  readonly id = `stream-${++nextId}`;
  constructor(readonly tracks: FakeTrack[] = []) {}
  getTracks(): FakeTrack[] {
    return [...this.tracks];
  }
  getAudioTracks(): FakeTrack[] {
    return this.tracks.filter((t) => t.kind === "audio");
  }
  getVideoTracks(): FakeTrack[] {
    return this.tracks.filter((t) => t.kind === "video");
  }
  addTrack(track: FakeTrack): void {
    if (!this.tracks.includes(track)) this.tracks.push(track);
  }
}

export class FakeSender {
  streams: unknown[] = [];
  constructor(public track: FakeTrack | null) {}
  async replaceTrack(track: FakeTrack | null): Promise<void> {
    this.track = track;
  }
  setStreams(...streams: unknown[]): void {
    this.streams = streams;
  }
}

export class FakeTransceiver {
  direction: RTCRtpTransceiverDirection = "sendrecv";
  currentDirection: RTCRtpTransceiverDirection | null = null;
  stopped = false;
  readonly sender: FakeSender;
  readonly receiver: { track: FakeTrack };
  constructor(readonly kind: "audio" | "video", track: FakeTrack | null, readonly mid: string) {
    this.sender = new FakeSender(track);
    this.receiver = { track: new FakeTrack(kind, `remote ${kind}`) };
  }
}

/** A main peer connection reduced to its media lines and signalling state. */
export class FakeMediaPc {
  readonly transceivers: FakeTransceiver[] = [];
  signalingState: RTCSignalingState = "stable";
  private readonly listeners = new Set<() => void>();

  getTransceivers(): FakeTransceiver[] {
    return [...this.transceivers];
  }
  addTrack(track: FakeTrack): FakeSender {
    const t = new FakeTransceiver(track.kind, track, String(this.transceivers.length));
    this.transceivers.push(t);
    return t.sender;
  }
  removeTrack(sender: FakeSender): void {
    const t = this.transceivers.find((x) => x.sender === sender);
    if (!t) throw new Error("InvalidAccessError: not a sender of this connection");
    sender.track = null;
    if (t.direction === "sendrecv") t.direction = "recvonly";
    else if (t.direction === "sendonly") t.direction = "inactive";
  }
  addEventListener(type: string, fn: () => void): void {
    if (type === "signalingstatechange") this.listeners.add(fn);
  }
  removeEventListener(type: string, fn: () => void): void {
    if (type === "signalingstatechange") this.listeners.delete(fn);
  }
  /** A finished offer/answer exchange with a peer whose lines mirror ours. */
  settle(remoteSends: (t: FakeTransceiver) => boolean = () => true): void {
    for (const t of this.transceivers) {
      const weSend = t.direction === "sendrecv" || t.direction === "sendonly";
      const weReceive = t.direction === "sendrecv" || t.direction === "recvonly";
      const recv = weReceive && remoteSends(t);
      t.currentDirection = weSend ? (recv ? "sendrecv" : "sendonly") : recv ? "recvonly" : "inactive";
    }
    this.signalingState = "have-local-offer";
    for (const fn of [...this.listeners]) fn();
    this.signalingState = "stable";
    for (const fn of [...this.listeners]) fn();
  }
  /** Stands for the size of an offer: one media section per line. */
  get mediaSections(): number {
    return this.transceivers.length;
  }
}

export class FakeCallConnection {
  isOpen = true;
  readonly pc = new FakeMediaPc();
  readonly sent: Array<Record<string, unknown>> = [];
  readonly raw: string[] = [];
  renegotiations = 0;
  /** Where sent texts go besides the record (the other side of a linked pair). */
  deliver: ((text: string) => void) | null = null;

  send(text: string): boolean {
    if (!this.isOpen) return false;
    this.raw.push(text);
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
    this.deliver?.(text);
    return true;
  }
  addTrack(track: FakeTrack): FakeSender {
    return this.pc.addTrack(track);
  }
  removeTrack(sender: FakeSender): void {
    this.pc.removeTrack(sender);
  }
  async renegotiate(): Promise<void> {
    this.renegotiations += 1;
  }
  types(): unknown[] {
    return this.sent.map((m) => m.type);
  }
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(err: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export class FakeVoicePc {
  onicecandidate: ((e: { candidate: { candidate: string; sdpMid: string | null } | null }) => void) | null = null;
  ontrack: ((e: { track: FakeTrack }) => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  iceConnectionState = "new";
  readonly tracks: FakeTrack[] = [];
  remote: RTCSessionDescriptionInit | null = null;
  local: RTCSessionDescriptionInit | null = null;
  readonly candidates: RTCIceCandidateInit[] = [];
  closed = false;
  constructor(readonly config: RTCConfiguration | undefined) {}
  addTrack(track: FakeTrack): void {
    this.tracks.push(track);
  }
  async createOffer(): Promise<RTCSessionDescriptionInit> {
    return { type: "offer", sdp: "v=0 voice-offer" };
  }
  async setLocalDescription(d: RTCSessionDescriptionInit): Promise<void> {
    this.local = d;
  }
  async setRemoteDescription(d: RTCSessionDescriptionInit): Promise<void> {
    this.remote = d;
  }
  async addIceCandidate(c: RTCIceCandidateInit): Promise<void> {
    this.candidates.push(c);
  }
  close(): void {
    this.closed = true;
  }
}

export class FakeMedia implements CallMedia {
  readonly requests: MediaStreamConstraints[] = [];
  readonly displayRequests: unknown[] = [];
  readonly opened: FakeStream[] = [];
  readonly voice: FakeVoicePc[] = [];
  /** When set, the next device request fails with this error. */
  failNext: unknown = null;
  /** When true, device requests wait for `release`. */
  hold = false;
  private held: Array<() => void> = [];
  displayFails: unknown = null;
  readonly displays: FakeStream[] = [];

  async getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream> {
    this.requests.push(constraints);
    if (this.failNext !== null) {
      const err = this.failNext;
      this.failNext = null;
      throw err;
    }
    const tracks: FakeTrack[] = [];
    if (constraints.audio) tracks.push(new FakeTrack("audio", "mic"));
    if (constraints.video) tracks.push(new FakeTrack("video", "camera"));
    const stream = new FakeStream(tracks);
    this.opened.push(stream);
    if (this.hold) {
      const gate = deferred<void>();
      this.held.push(() => gate.resolve());
      await gate.promise;
    }
    return stream as unknown as MediaStream;
  }
  release(): void {
    for (const fn of this.held.splice(0)) fn();
  }
  async getDisplayMedia(constraints: DisplayMediaStreamOptions): Promise<MediaStream> {
    this.displayRequests.push(constraints);
    if (this.displayFails !== null) throw this.displayFails;
    const stream = new FakeStream([new FakeTrack("video", "screen")]);
    this.displays.push(stream);
    return stream as unknown as MediaStream;
  }
  createStream(tracks?: MediaStreamTrack[]): MediaStream {
    return new FakeStream((tracks ?? []) as unknown as FakeTrack[]) as unknown as MediaStream;
  }
  createVoiceConnection(config?: RTCConfiguration): RTCPeerConnection {
    const pc = new FakeVoicePc(config);
    this.voice.push(pc);
    return pc as unknown as RTCPeerConnection;
  }
}

export function notAllowed(): Error {
  return Object.assign(new Error("Permission denied"), { name: "NotAllowedError" });
}

export const PEER_LOW = "1".repeat(64);
export const PEER_HIGH = "f".repeat(64);
export const PEER_OTHER = "8".repeat(64);

export interface Harness {
  ctl: CallController;
  media: FakeMedia;
  conns: Map<string, FakeCallConnection>;
  conn(peerId: string): FakeCallConnection;
  values: CallContextValue[];
  relay: { connected: boolean };
  bots: Set<string>;
  ice: RTCIceServer[];
  stun: { value: string | null };
}

export function makeHarness(localPeerId: string = PEER_LOW, overrides: Partial<CallControllerDeps> = {}): Harness {
  const media = new FakeMedia();
  const conns = new Map<string, FakeCallConnection>();
  const values: CallContextValue[] = [];
  const relay = { connected: true };
  const bots = new Set<string>();
  const ice: RTCIceServer[] = [];
  const stun = { value: null as string | null };
  const conn = (peerId: string) => {
    let c = conns.get(peerId);
    if (!c) {
      c = new FakeCallConnection();
      conns.set(peerId, c);
    }
    return c;
  };
  const ctl = new CallController({
    getConnection: (peerId) => conns.get(peerId) as unknown as CallConnection | undefined,
    wire: (m) => JSON.stringify({ ...m, v: 1 }),
    bridgeRef: { current: null },
    onChange: (v) => values.push(v),
    isBotPeer: (p) => bots.has(p),
    isRelayConnected: () => relay.connected,
    localPeerId: () => localPeerId,
    getIceServers: () => ice,
    voiceStunServer: () => stun.value,
    media,
    audioInputDeviceId: () => null,
    now: () => 1_000_000,
    ...overrides,
  });
  return { ctl, media, conns, conn, values, relay, bots, ice, stun };
}

/** Lets queued promise steps run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/**
 * Two controllers whose channels reach each other; messages arrive on a
 * later turn, in order, as over the data channel.
 */
export function linkedPair(idA: string, idB: string): { a: Harness; b: Harness } {
  const a = makeHarness(idA);
  const b = makeHarness(idB);
  const ab = a.conn(idB);
  const ba = b.conn(idA);
  ab.deliver = (text) => queueMicrotask(() => b.ctl.handleCallSignal(idA, JSON.parse(text)));
  ba.deliver = (text) => queueMicrotask(() => a.ctl.handleCallSignal(idB, JSON.parse(text)));
  return { a, b };
}
