// One direct connection to one remote peer: the web view's peer connection,
// its ordered data channel "data", the offer/answer and candidate exchange
// through the discovery relay, and ICE supervision (a 30-second timer from
// every offer, answer or restart until the channel opens; at most two ICE
// restarts on "failed" between two successes).
//
// Description and candidate operations (own offers, received signals, ICE
// restarts, renegotiations) run one after another in the order they were
// started, so a candidate never overtakes the offer it belongs to, and a
// crossing offer is judged against a finished local description. Crossing
// offers follow the rule written in ./negotiation. A yielded initial offer is
// answered on a fresh web-view connection held by this same object, so its
// owner's handle, handlers and retry entry stay valid across the swap.
//
// `close` detaches every handler before closing, so no event of a closed
// connection reaches the owner; `onClose` reports only ends the owner did not
// ask for (remote or network close, ICE failure, ICE timeout, a peer that
// came back from a new session).

import { log } from "../../base/log";
import { incrementMetric } from "../../base/metrics";
import type { MetricName } from "../../base/metrics";
import type { SignalPayload } from "../discovery/types";
import { MAX_MESSAGE_SIZE, peer8, utf8ByteLength } from "../protocol/limits";
import { getIceServers } from "./iceServers";
import { dtlsFingerprint, isPoliteSide } from "./negotiation";

export const ICE_TIMEOUT_MS = 30_000;
export const MAX_ICE_RESTARTS = 2;

/** Counted when `send` refuses a message the channel could not carry. */
export const SEND_REFUSED_METRIC = "webrtc.send_refused" as MetricName;

/**
 * Why a connection ended, when known:
 * - "ice-failed": ICE failed after two restarts, or a restart could not be made;
 * - "ice-timeout": no open channel 30 s after an offer, answer or restart;
 * - "data-channel-error": the channel reported an error before it closed;
 * - "peer-restarted": the peer offered from a new session (another DTLS
 *   certificate, as after a reload), so this connection can never carry it again.
 */
export type CloseReason = "ice-failed" | "ice-timeout" | "data-channel-error" | "peer-restarted" | "already-connected";

export type { SignalPayload };

export interface PeerConnectionHandlers {
  onTrack?: (event: RTCTrackEvent) => void;
  onOpen?: () => void | Promise<void>;
  /** The reason recorded when known; undefined when the channel just closed. */
  onClose?: (reason?: CloseReason) => void;
  onMessage?: (data: unknown) => void;
  /**
   * ICE lost the peer ("disconnected", "failed") or found it again while the
   * channel stayed open: the channel counts as closed meanwhile, so presence
   * and sends see the loss at once, not when the channel finally gives up.
   */
  onLinkChange?: (up: boolean) => void;
}

export type SignalSender = (payload: SignalPayload) => void;

/** Makes the web view's peer connection; tests pass a fake. */
export type PeerConnectionFactory = (config?: RTCConfiguration) => RTCPeerConnection;

export interface PeerConnectionOptions {
  createPeerConnection?: PeerConnectionFactory;
  /** Own peer id, to decide which side yields when offers cross. */
  localPeerId?: string | null;
}

/** Which of our offers the current local description is; decides what a yield undoes. */
type OfferKind = "initial" | "renegotiation" | "ice-restart";

const defaultFactory: PeerConnectionFactory = (config) => new RTCPeerConnection(config);

export class PeerConnection {
  dataChannel: RTCDataChannel | null = null;
  readonly handlers: PeerConnectionHandlers;
  readonly sendSignal: SignalSender;
  iceTimer: ReturnType<typeof setTimeout> | null = null;
  /** ICE restarts since the last "connected" or "completed". */
  iceRestartCount = 0;
  /** Whether a channel of this connection ever opened. */
  private channelOpened = false;
  /** ICE reported the path lost and has not found it again. */
  private linkDown = false;
  readonly remotePeerId: string;
  closeReason: CloseReason | null = null;

  private readonly localPeerId: string | null;
  /** Senders resting until the channel's queue is down to their mark. */
  private lowWaiters: { threshold: number; resolve: (open: boolean) => void }[] = [];
  private readonly makePeerConnection: () => RTCPeerConnection;
  private current: RTCPeerConnection;
  private steps: Promise<unknown> = Promise.resolve();
  private closed = false;
  private started = false;
  private lastOfferKind: OfferKind | null = null;
  /** Set while we keep our offer over a crossing one: that peer's stray candidates are expected to fail. */
  private ignoringRemoteOffer = false;

  constructor(
    remotePeerId: string,
    sendSignal: SignalSender,
    handlers: PeerConnectionHandlers = {},
    options: PeerConnectionOptions = {},
  ) {
    this.remotePeerId = remotePeerId;
    this.sendSignal = sendSignal;
    this.handlers = handlers;
    this.localPeerId = options.localPeerId ?? null;

    const factory = options.createPeerConnection ?? defaultFactory;
    this.makePeerConnection = () => {
      const servers = getIceServers();
      return factory(servers.length > 0 ? { iceServers: servers } : undefined);
    };
    this.current = this.makePeerConnection();
    this.attach(this.current);
  }

  /** The web view's connection this one runs on now; a yielded initial offer replaces it. */
  get pc(): RTCPeerConnection {
    return this.current;
  }

  private attach(pc: RTCPeerConnection): void {
    pc.onicecandidate = (event) => {
      const c = event.candidate;
      // A null candidate, or one with an empty text, marks the end of gathering.
      if (!c || !c.candidate) return;
      this.sendSignal({
        type: "ice-candidate",
        candidate: c.candidate,
        sdpMid: c.sdpMid ?? null,
        sdpMLineIndex: c.sdpMLineIndex ?? null,
      });
    };
    pc.oniceconnectionstatechange = () => this.onIceState(pc.iceConnectionState);
    pc.ondatachannel = (event) => this.setupDataChannel(event.channel);
    pc.ontrack = (event) => this.handlers.onTrack?.(event);
  }

  /** No event of a dropped web-view connection may reach this object. */
  private release(pc: RTCPeerConnection): void {
    pc.onicecandidate = null;
    pc.ontrack = null;
    pc.ondatachannel = null;
    pc.oniceconnectionstatechange = null;
    pc.onnegotiationneeded = null;
    try {
      pc.close();
    } catch {
      // Closing twice or a torn-down engine: nothing is left to release.
    }
  }

  get isOpen(): boolean {
    return !this.linkDown && this.dataChannel !== null && this.dataChannel.readyState === "open";
  }

  private setLinkDown(down: boolean): void {
    if (this.linkDown === down) return;
    this.linkDown = down;
    if (this.dataChannel?.readyState !== "open") return;
    if (down) log.webrtc.info(`link lost with ${peer8(this.remotePeerId)}... — counted offline until ICE recovers`);
    this.handlers.onLinkChange?.(!down);
  }

  get isAlive(): boolean {
    const state = this.pc.connectionState;
    return !this.closed && state !== "closed" && state !== "failed";
  }

  /** True once an offer was made or answered: such a connection is not dialled again. */
  get hasStarted(): boolean {
    return this.started;
  }

  /**
   * True when an offer comes from another session of the peer than the one
   * this connection negotiated with: its DTLS certificate differs.
   */
  isFromAnotherSession(offerSdp: string): boolean {
    const current = dtlsFingerprint(this.pc.remoteDescription?.sdp);
    const offered = dtlsFingerprint(offerSdp);
    return current !== null && offered !== null && current !== offered;
  }

  /**
   * Longest text `send` passes on: the channel's own limit (Chromium: 262,144
   * bytes), never above what a receiver accepts.
   */
  get maxMessageSize(): number {
    const channelLimit = this.pc.sctp?.maxMessageSize;
    const limit = typeof channelLimit === "number" && channelLimit > 0 ? channelLimit : Number.POSITIVE_INFINITY;
    return Math.min(limit, MAX_MESSAGE_SIZE);
  }

  /** Bytes handed to the channel and not yet sent; senders of long answers pace on it. */
  get bufferedAmount(): number {
    return this.dataChannel?.bufferedAmount ?? 0;
  }

  /**
   * Resolves true once the channel holds at most `threshold` unsent bytes,
   * false when it has no open channel or the channel goes. Waits on the
   * channel's own low-water event, so a long sender wakes when there is room
   * rather than on a timer.
   */
  whenBufferedAmountAtMost(threshold: number): Promise<boolean> {
    const channel = this.dataChannel;
    if (!channel || channel.readyState !== "open") return Promise.resolve(false);
    if (channel.bufferedAmount <= threshold) return Promise.resolve(true);
    return new Promise((resolve) => {
      this.lowWaiters.push({ threshold, resolve });
      this.armLowThreshold(channel);
    });
  }

  /** The event fires when the queue falls to the threshold: the lowest mark anyone waits for. */
  private armLowThreshold(channel: RTCDataChannel): void {
    if (this.lowWaiters.length === 0) return;
    channel.bufferedAmountLowThreshold = Math.min(...this.lowWaiters.map((w) => w.threshold));
  }

  private wakeLowWaiters(channel: RTCDataChannel): void {
    const amount = channel.bufferedAmount;
    const still: typeof this.lowWaiters = [];
    for (const waiter of this.lowWaiters) {
      if (amount <= waiter.threshold) waiter.resolve(true);
      else still.push(waiter);
    }
    this.lowWaiters = still;
    this.armLowThreshold(channel);
  }

  private releaseLowWaiters(): void {
    const waiters = this.lowWaiters;
    this.lowWaiters = [];
    for (const waiter of waiters) waiter.resolve(false);
  }

  createOffer(): Promise<void> {
    this.started = true;
    return this.run(async () => {
      this.setupDataChannel(this.pc.createDataChannel("data", { ordered: true }));
      const offer = await this.pc.createOffer();
      await this.pc.setLocalDescription(offer);
      this.lastOfferKind = "initial";
      this.sendSignal({ type: "offer", sdp: offer.sdp ?? "" });
      this.startIceTimer();
    });
  }

  /** Applies a relayed signal; failures go to the caller and leave the connection as it is. */
  handleSignal(payload: SignalPayload): Promise<void> {
    if (payload.type === "offer") this.started = true;
    return this.run(() => this.applySignal(payload));
  }

  /** Hands one text to the open channel; true when it was handed over. Never throws. */
  send(text: string): boolean {
    const channel = this.dataChannel;
    if (!channel || channel.readyState !== "open") {
      log.webrtc.warn(
        `send failed to ${peer8(this.remotePeerId)}... — data channel state: ${channel ? channel.readyState : "null"}`,
      );
      return false;
    }
    const limit = this.maxMessageSize;
    const refuse = (bytes: number) => {
      incrementMetric(SEND_REFUSED_METRIC);
      log.webrtc.warn(`refused to send ${bytes} bytes to ${peer8(this.remotePeerId)}... — the channel carries at most ${limit}`);
      return false;
    };
    // Three bytes per code unit at most: only long texts need counting. The
    // browser's channel refuses what is over its own limit itself (it has
    // the bytes at hand); only a limit of ours below it is counted here,
    // which spares every file chunk a pass over its 87 K units.
    const channelChecks = limit === this.pc.sctp?.maxMessageSize;
    if (!channelChecks && text.length * 3 > limit) {
      const bytes = utf8ByteLength(text);
      if (bytes > limit) return refuse(bytes);
    }
    try {
      channel.send(text);
      return true;
    } catch (err) {
      if (err instanceof TypeError && text.length * 3 > limit) {
        const bytes = utf8ByteLength(text);
        if (bytes > limit) return refuse(bytes);
      }
      log.webrtc.warn(`send threw for ${peer8(this.remotePeerId)}...:`, err);
      return false;
    }
  }

  addTrack(track: MediaStreamTrack, ...streams: MediaStream[]): RTCRtpSender {
    return this.pc.addTrack(track, ...streams);
  }

  removeTrack(sender: RTCRtpSender): void {
    this.pc.removeTrack(sender);
  }

  /** A fresh offer on the existing connection after tracks changed. */
  renegotiate(): Promise<void> {
    return this.run(async () => {
      const offer = await this.pc.createOffer();
      await this.pc.setLocalDescription(offer);
      this.lastOfferKind = "renegotiation";
      this.sendSignal({ type: "offer", sdp: offer.sdp ?? "" });
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.clearIceTimer();
    if (this.dataChannel) this.discardChannel(this.dataChannel);
    this.release(this.current);
  }

  closeWithReason(reason: CloseReason): void {
    if (this.closed) return;
    this.closeReason = reason;
    this.clearIceTimer();
    this.close();
    this.handlers.onClose?.(reason);
  }

  async attemptIceRestart(): Promise<void> {
    this.iceRestartCount += 1;
    const who = peer8(this.remotePeerId);
    log.webrtc.info(`ICE restart attempt ${this.iceRestartCount}/${MAX_ICE_RESTARTS} for ${who}...`);
    try {
      await this.run(async () => {
        const offer = await this.pc.createOffer({ iceRestart: true });
        await this.pc.setLocalDescription(offer);
        this.lastOfferKind = "ice-restart";
        this.sendSignal({ type: "offer", sdp: this.pc.localDescription?.sdp ?? "" });
        this.startIceTimer();
      });
    } catch (err) {
      if (this.closed) return;
      log.webrtc.warn(`ICE restart failed for ${who}...:`, err);
      this.closeWithReason("ice-failed");
    }
  }

  startIceTimer(): void {
    this.clearIceTimer();
    this.iceTimer = setTimeout(() => {
      this.iceTimer = null;
      if (this.isOpen) return;
      log.webrtc.warn(`ICE timeout for ${peer8(this.remotePeerId)}... — closing`);
      this.closeWithReason("ice-timeout");
    }, ICE_TIMEOUT_MS);
  }

  clearIceTimer(): void {
    if (this.iceTimer !== null) clearTimeout(this.iceTimer);
    this.iceTimer = null;
  }

  /** Adopts a channel (ours, or one the remote side opened); a connection holds one channel. */
  setupDataChannel(channel: RTCDataChannel): void {
    if (this.dataChannel && this.dataChannel !== channel) this.discardChannel(this.dataChannel);
    this.dataChannel = channel;
    channel.onopen = () => {
      this.channelOpened = true;
      this.clearIceTimer();
      const fail = (err: unknown) => log.webrtc.error("onOpen error:", err);
      try {
        const result = this.handlers.onOpen?.();
        if (result instanceof Promise) result.catch(fail);
      } catch (err) {
        fail(err);
      }
    };
    channel.onclose = () => {
      this.releaseLowWaiters();
      this.handlers.onClose?.(this.closeReason ?? undefined);
    };
    channel.onbufferedamountlow = () => this.wakeLowWaiters(channel);
    channel.onerror = (event) => {
      log.webrtc.warn(`data channel error for ${peer8(this.remotePeerId)}...:`, (event as RTCErrorEvent).error ?? event);
      if (this.closeReason === null) this.closeReason = "data-channel-error";
    };
    channel.onmessage = (event) => this.handlers.onMessage?.(event.data);
  }

  private onIceState(state: RTCIceConnectionState): void {
    switch (state) {
      case "connected":
      case "completed":
        this.setLinkDown(false);
        // ICE can connect to a side whose channel never opens (a new session
        // of the peer that answered an offer of the old one): only an open
        // channel ends the watch.
        if (this.isOpen) this.clearIceTimer();
        this.iceRestartCount = 0;
        this.closeReason = null;
        break;
      case "disconnected":
        if (this.closeIfNeverOpened()) break;
        this.setLinkDown(true);
        void this.attemptIceRestart();
        break;
      case "failed":
        if (this.closeIfNeverOpened()) break;
        this.setLinkDown(true);
        if (this.iceRestartCount < MAX_ICE_RESTARTS) {
          void this.attemptIceRestart();
        } else {
          log.webrtc.warn(`ICE restart exhausted for ${peer8(this.remotePeerId)}... — closing`);
          this.closeWithReason("ice-failed");
        }
        break;
      default:
        break;
    }
  }

  /**
   * A restart renews ICE only: it cannot bring up a channel that never
   * opened (no DTLS association to resume, as when the answer came from a
   * session that then went away). Such a connection is ended so that a
   * fresh offer replaces it.
   */
  private closeIfNeverOpened(): boolean {
    if (this.channelOpened) return false;
    log.webrtc.warn(`ICE lost for ${peer8(this.remotePeerId)}... before its channel opened — closing`);
    this.closeWithReason("ice-failed");
    return true;
  }

  private run<T>(step: () => Promise<T>): Promise<T> {
    const next = this.steps.then(() => {
      if (this.closed) throw new Error(`connection to ${peer8(this.remotePeerId)}... is closed`);
      return step();
    });
    this.steps = next.catch(() => undefined);
    return next;
  }

  private async applySignal(payload: SignalPayload): Promise<void> {
    switch (payload.type) {
      case "offer":
        return this.answerOffer(payload.sdp);
      case "answer":
        if (this.isFromAnotherSession(payload.sdp)) {
          // The peer restarted and its new session answered our ICE restart
          // or renegotiation. The two hold no DTLS association, so ICE would
          // connect to a side whose channel never opens while ours reads
          // open and sends into nothing: start over with a fresh offer.
          log.webrtc.info(`answer from a new session of ${peer8(this.remotePeerId)}... — starting over`);
          this.closeWithReason("peer-restarted");
          return;
        }
        await this.pc.setRemoteDescription({ type: "answer", sdp: payload.sdp });
        this.ignoringRemoteOffer = false;
        return;
      case "refused":
        // The connection manager acts on a refusal; nothing here to apply.
        return;
      case "ice-candidate":
        try {
          await this.pc.addIceCandidate({
            candidate: payload.candidate,
            sdpMid: payload.sdpMid,
            sdpMLineIndex: payload.sdpMLineIndex,
          });
        } catch (err) {
          // Candidates of an offer we kept ours over belong to nothing here.
          if (this.ignoringRemoteOffer) return;
          throw err;
        }
        return;
    }
  }

  private async answerOffer(sdp: string): Promise<void> {
    const who = peer8(this.remotePeerId);
    let offerAgain = false;
    const state = this.pc.signalingState;
    if (state === "have-local-offer") {
      if (!isPoliteSide(this.localPeerId, this.remotePeerId, this.pc.localDescription?.sdp, sdp)) {
        log.webrtc.info(`offers crossed with ${who}... — keeping ours`);
        this.ignoringRemoteOffer = true;
        return;
      }
      log.webrtc.info(`offers crossed with ${who}... — answering theirs`);
      if (this.lastOfferKind === "initial") {
        // Chromium can leave ICE gathering stuck on a connection whose fresh
        // offer was rolled back, so nothing would ever connect: a connection
        // that never negotiated is cheaper to replace than to roll back.
        this.replaceUnnegotiated();
      } else {
        await this.pc.setLocalDescription({ type: "rollback" });
        if (this.lastOfferKind === "renegotiation") offerAgain = true;
      }
    } else if (state !== "stable") {
      // A half-applied earlier offer: start over from the new one.
      await this.pc.setLocalDescription({ type: "rollback" });
    }
    this.ignoringRemoteOffer = false;
    await this.pc.setRemoteDescription({ type: "offer", sdp });
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    this.sendSignal({ type: "answer", sdp: answer.sdp ?? "" });
    this.startIceTimer();
    if (offerAgain) {
      // Our yielded track change still has to reach the peer.
      this.renegotiate().catch((err) => log.webrtc.warn(`renegotiation failed for ${who}...:`, err));
    }
  }

  /**
   * Drops the web-view connection of a withdrawn initial offer, with the
   * channel made for it (it never opened: the peer's channel replaces it),
   * and continues on a fresh one.
   */
  private replaceUnnegotiated(): void {
    // Made first: if the web view refuses a new one, the old stays to be timed out and retried.
    const fresh = this.makePeerConnection();
    if (this.dataChannel) this.discardChannel(this.dataChannel);
    this.dataChannel = null;
    this.release(this.current);
    this.current = fresh;
    this.attach(fresh);
    this.lastOfferKind = null;
  }

  private discardChannel(channel: RTCDataChannel): void {
    this.releaseLowWaiters();
    channel.onopen = null;
    channel.onclose = null;
    channel.onbufferedamountlow = null;
    channel.onerror = null;
    channel.onmessage = null;
    try {
      channel.close();
    } catch {
      // Already closed.
    }
  }
}
