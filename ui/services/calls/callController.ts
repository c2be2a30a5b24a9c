// One-to-one voice and video calls. Call control travels as peer messages
// over the data channel; the media ride the same peer connection, added to it
// by renegotiation (the caller renegotiates once the callee has answered, and
// the callee's tracks join that offer). A bot's audio runs on a second
// connection of its own, negotiated with "voice-sdp" and "voice-ice".
//
// At most one call exists at a time, across all peers. The record lives in
// one slot that every operation and received message reads synchronously;
// operations that wait (devices, the screen picker) write back only while the
// call they began with is still the current one, and then patch the record as
// it is at that moment.
//
// Ways this differs from the plain protocol, each for a fault seen in use:
// - a "call-answer" counts only for our outgoing ringing call to its sender;
// - when both sides call each other at once, the side with the greater peer
//   id drops its own call silently and takes the other's, so one call results;
// - a call's media lines are reused by later calls instead of adding new
//   ones, so the offer stays the same size however many calls were made
//   (the caller's tracks go on reused lines only once the call is accepted);
// - camera off and on re-enables the same track instead of adding a second;
// - every remote track of a call goes into one stream;
// - devices that open after their call ended are stopped and nothing is sent;
// - a "call-answer" is taken only once the call's own devices are open and
//   its offer went out (an earlier one answers nothing we sent), and every
//   stream a call opened is stopped at its end, whichever open finished last.

import { log } from "../../base/log";
import { peer8 } from "../protocol/limits";
import type { PeerConnection } from "../peer/peerConnection";
import { newCallRecord } from "../../stores/calls/callStore";
import type { CallContextValue, CallMediaType, CallState } from "../../stores/calls/callStore";
import { getAudioInputDeviceId } from "./audioDevices";

export const CALL_ERROR_CLEAR_MS = 5000;

export const ERROR_PERMISSION_DENIED = "Microphone/camera permission denied";
export const ERROR_DEVICE_FAILED = "Could not access microphone/camera";
export const ERROR_NEEDS_DISCOVERY = "Call media needs the discovery server";

/** What the controller uses of a peer's connection. */
export type CallConnection = Pick<PeerConnection, "isOpen" | "send" | "addTrack" | "removeTrack" | "renegotiate"> & {
  readonly pc: RTCPeerConnection;
};

export interface CallBridgeOps {
  handleCallSignal: (peerId: string, message: Record<string, unknown>) => void;
  handleTrack: (peerId: string, event: RTCTrackEvent) => void;
  cleanupForPeer: (peerId: string) => void;
}

/** The web view's media interfaces; tests stand in for them. */
export interface CallMedia {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  getDisplayMedia(constraints: DisplayMediaStreamOptions): Promise<MediaStream>;
  createStream(tracks?: MediaStreamTrack[]): MediaStream;
  createVoiceConnection(config?: RTCConfiguration): RTCPeerConnection;
}

export interface CallControllerDeps {
  getConnection: (peerId: string) => CallConnection | undefined;
  wire: (message: object) => string;
  bridgeRef: { current: Partial<CallBridgeOps> | null };
  /** Every change of the call state: the `CallContext` value to show. */
  onChange: (value: CallContextValue) => void;
  isBotPeer: (peerId: string) => boolean;
  /** Whether the discovery relay that carries offers and answers is reachable now. */
  isRelayConnected: () => boolean;
  localPeerId: () => string | null;
  getIceServers: () => RTCIceServer[];
  /** The STUN server for a bot's voice connection when no ICE server was handed out; none when unset. */
  voiceStunServer: () => string | null;
  media?: CallMedia;
  audioInputDeviceId?: () => string | null;
  now?: () => number;
}

function markDevicesReady(call: LiveCall): void {
  call.devicesReady = true;
}

/** One call as the controller holds it: the record and what belongs to it alone. */
interface LiveCall {
  record: CallState;
  /** The connection the call's media were added to; its signalling is watched for remote tracks. */
  watched: RTCPeerConnection | null;
  onSignalling: (() => void) | null;
  /** The devices are open and the offer went out: only now can an answer count. */
  devicesReady: boolean;
  /** Every stream opened for this call, stopped when it ends. */
  streams: MediaStream[];
}

function pageMedia(): CallMedia {
  return {
    getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
    getDisplayMedia: (c) => navigator.mediaDevices.getDisplayMedia(c),
    createStream: (tracks) => new MediaStream(tracks ?? []),
    createVoiceConnection: (config) => new RTCPeerConnection(config),
  };
}

function deviceErrorText(err: unknown): string {
  return (err as { name?: unknown } | null)?.name === "NotAllowedError" ? ERROR_PERMISSION_DENIED : ERROR_DEVICE_FAILED;
}

function isLive(track: MediaStreamTrack | null | undefined): track is MediaStreamTrack {
  return track !== null && track !== undefined && track.readyState !== "ended";
}

const RECEIVING = new Set<RTCRtpTransceiverDirection | null>(["sendrecv", "recvonly"]);

export class CallController {
  private call: LiveCall | null = null;
  private callError: string | null = null;
  private errorTimer: ReturnType<typeof setTimeout> | null = null;
  private senders: RTCRtpSender[] = [];
  private screenTrack: MediaStreamTrack | null = null;
  private screenEnded: (() => void) | null = null;
  private savedCameraTrack: MediaStreamTrack | null = null;
  /**
   * The caller's tracks on reused media lines, put on their senders only once
   * the call is accepted: a reused line is still negotiated for sending, so
   * a track on it would reach the peer while the call is only ringing.
   */
  private heldTracks: Array<{ sender: RTCRtpSender; track: MediaStreamTrack }> = [];
  /**
   * Camera senders taken off while the camera is off: a disabled track would
   * still send black frames, which the peer shows as a black box; with no
   * track the peer's receiving track mutes and it shows the avatar.
   */
  private cameraOff: Array<{ sender: RTCRtpSender; track: MediaStreamTrack }> = [];
  private voiceConnection: RTCPeerConnection | null = null;
  private value: CallContextValue;
  private disposed = false;
  private readonly media: CallMedia;
  private readonly now: () => number;
  private readonly audioInputDeviceId: () => string | null;

  readonly bridge: CallBridgeOps = {
    handleCallSignal: (peerId, message) => this.handleCallSignal(peerId, message),
    handleTrack: (peerId, event) => this.handleTrack(peerId, event),
    cleanupForPeer: (peerId) => this.cleanupForPeer(peerId),
  };

  constructor(private readonly deps: CallControllerDeps) {
    this.media = deps.media ?? pageMedia();
    this.now = deps.now ?? Date.now;
    this.audioInputDeviceId = deps.audioInputDeviceId ?? (() => getAudioInputDeviceId());
    this.value = this.buildValue();
    deps.bridgeRef.current = this.bridge;
  }

  get activeCall(): CallState | null {
    return this.call?.record ?? null;
  }

  get error(): string | null {
    return this.callError;
  }

  /** The value the views read; the same object until the next change. */
  getContext = (): CallContextValue => this.value;

  /** The session is over: the call (if any) is cleaned up and nothing more is published. */
  dispose(): void {
    if (this.disposed) return;
    this.cleanupCall();
    this.clearErrorTimer();
    if (this.deps.bridgeRef.current === this.bridge) this.deps.bridgeRef.current = null;
    this.disposed = true;
  }

  // ---- publishing ---------------------------------------------------------------

  private buildValue(): CallContextValue {
    return {
      activeCall: this.activeCall,
      callError: this.callError,
      startCall: this.startCall,
      answerCall: this.answerCall,
      declineCall: this.declineCall,
      endCall: this.endCall,
      toggleMute: this.toggleMute,
      toggleVideo: this.toggleVideo,
      toggleScreenShare: this.toggleScreenShare,
    };
  }

  private publish(): void {
    if (this.disposed) return;
    this.value = this.buildValue();
    this.deps.onChange(this.value);
  }

  private setRecord(call: LiveCall | null): void {
    this.call = call;
    this.publish();
  }

  /** Patches the record of `call` when it is still the current call; false otherwise. */
  private patch(call: LiveCall, changes: Partial<CallState>): boolean {
    if (this.call !== call) return false;
    call.record = { ...call.record, ...changes };
    this.publish();
    return true;
  }

  private setError(text: string | null): void {
    this.clearErrorTimer();
    this.callError = text;
    if (text !== null) {
      // Clears whatever text is shown by then.
      this.errorTimer = setTimeout(() => {
        this.errorTimer = null;
        this.callError = null;
        this.publish();
      }, CALL_ERROR_CLEAR_MS);
    }
    this.publish();
  }

  private clearErrorTimer(): void {
    if (this.errorTimer !== null) clearTimeout(this.errorTimer);
    this.errorTimer = null;
  }

  // ---- sending ------------------------------------------------------------------

  /** Sends over the peer's open channel; false when nothing went out. */
  private sendTo(peerId: string, message: object): boolean {
    const conn = this.deps.getConnection(peerId);
    if (!conn || !conn.isOpen) return false;
    return conn.send(this.deps.wire(message));
  }

  /** The voice messages are written as they stand, with the version last. */
  private sendVoice(peerId: string, message: Record<string, unknown>): void {
    const conn = this.deps.getConnection(peerId);
    if (!conn || !conn.isOpen) return;
    conn.send(JSON.stringify({ ...message, v: 1 }));
  }

  // ---- devices and tracks ---------------------------------------------------------

  /** Opens the devices for a call; the stream is the call's to stop, also when the call ended meanwhile. */
  private async openDevices(call: LiveCall, mediaType: string): Promise<MediaStream> {
    const deviceId = this.audioInputDeviceId();
    const audio: boolean | MediaTrackConstraints = deviceId ? { deviceId: { exact: deviceId } } : true;
    const stream = await this.media.getUserMedia({ audio, video: mediaType === "video" });
    call.streams.push(stream);
    return stream;
  }

  /**
   * Puts a track on the connection: on an idle media line of the same kind
   * when an earlier call left one (its sender has no live track), else on a
   * new one. Reuse keeps the session description from growing with every call.
   */
  private attachTrack(conn: CallConnection, track: MediaStreamTrack, stream: MediaStream, hold = false): RTCRtpSender {
    const transceivers = typeof conn.pc.getTransceivers === "function" ? conn.pc.getTransceivers() : [];
    const idle = transceivers.find(
      (t) =>
        !(t as { stopped?: boolean }).stopped &&
        t.currentDirection !== "stopped" &&
        t.receiver.track?.kind === track.kind &&
        !isLive(t.sender.track) &&
        !this.senders.includes(t.sender),
    );
    if (!idle) return conn.addTrack(track, stream);
    idle.direction = "sendrecv";
    idle.sender.setStreams?.(stream);
    if (hold) this.heldTracks.push({ sender: idle.sender, track });
    else this.putTrack(idle.sender, track);
    return idle.sender;
  }

  private putTrack(sender: RTCRtpSender, track: MediaStreamTrack | null): void {
    sender.replaceTrack(track).catch((err) => log.webrtc.warn("failed to reuse a media line:", err));
  }

  private attachStream(conn: CallConnection, stream: MediaStream, hold = false): RTCRtpSender[] {
    return stream.getTracks().map((track) => this.attachTrack(conn, track, stream, hold));
  }

  /** The call was accepted: the held tracks go on their senders. */
  private releaseHeldTracks(): void {
    const cameraOff = this.call?.record.isVideoOff === true;
    for (const { sender, track } of this.heldTracks.splice(0)) {
      if (cameraOff && track.kind === "video") this.cameraOff.push({ sender, track });
      else this.putTrack(sender, track);
    }
  }

  private stopStream(stream: MediaStream | null): void {
    for (const track of stream?.getTracks() ?? []) track.stop();
  }

  /** Renegotiates the main connection, first saying so when the offer has no way to travel. */
  private renegotiate(conn: CallConnection): void {
    if (!this.deps.isRelayConnected()) this.setError(ERROR_NEEDS_DISCOVERY);
    conn.renegotiate().catch((err) => log.webrtc.error("call renegotiation failed:", err));
  }

  /** Adds a remote track to the call's one remote stream (made on the first track). */
  private collectRemoteTrack(call: LiveCall, track: MediaStreamTrack): void {
    if (this.call !== call) return;
    const stream = call.record.remoteStream ?? this.media.createStream();
    const fresh = call.record.remoteStream === null;
    if (!fresh && stream.getTracks().includes(track)) return;
    stream.addTrack(track);
    // A new record each time, so the views see the added track.
    this.patch(call, { remoteStream: stream });
  }

  /**
   * Reused media lines fire no track event when their direction did not
   * change, so once an exchange of descriptions settles, every line that now
   * receives contributes its track.
   */
  private watchConnection(call: LiveCall, conn: CallConnection): void {
    const pc = conn.pc;
    if (typeof pc.addEventListener !== "function") return;
    const collect = () => {
      if (this.call !== call || pc.signalingState !== "stable") return;
      for (const t of pc.getTransceivers?.() ?? []) {
        if (RECEIVING.has(t.currentDirection) && t.receiver.track) this.collectRemoteTrack(call, t.receiver.track);
      }
    };
    pc.addEventListener("signalingstatechange", collect);
    call.watched = pc;
    call.onSignalling = collect;
  }

  private unwatch(call: LiveCall): void {
    if (call.watched && call.onSignalling) call.watched.removeEventListener?.("signalingstatechange", call.onSignalling);
    call.watched = null;
    call.onSignalling = null;
  }

  private beginCall(peerId: string, state: CallState["state"], mediaType: string, direction: CallState["direction"]): LiveCall {
    const call: LiveCall = {
      record: newCallRecord(peerId, state, mediaType, direction),
      watched: null,
      onSignalling: null,
      devicesReady: false,
      streams: [],
    };
    this.setRecord(call);
    return call;
  }

  // ---- the operations ----------------------------------------------------------------

  startCall = async (peerId: string, mediaType: CallMediaType): Promise<void> => {
    if (this.disposed || this.call !== null) return;
    const conn = this.deps.getConnection(peerId);
    if (!conn || !conn.isOpen) return;
    this.setError(null);
    const call = this.beginCall(peerId, "ringing", mediaType, "outgoing");
    let stream: MediaStream | null = null;
    try {
      stream = await this.openDevices(call, mediaType);
      if (this.call !== call) {
        // Ended or replaced while the devices opened: nothing of it goes out.
        this.stopStream(stream);
        return;
      }
      const current = this.deps.getConnection(peerId) ?? conn;
      this.senders = this.attachStream(current, stream, true);
      this.watchConnection(call, current);
      this.patch(call, { localStream: stream });
      markDevicesReady(call);
      this.sendTo(peerId, { type: "call-offer", mediaType });
      log.webrtc.info(`started ${mediaType} call with ${peer8(peerId)}...`);
    } catch (err) {
      log.webrtc.error("failed to start call:", err);
      if (this.call !== call) {
        this.stopStream(stream);
        return;
      }
      this.cleanupCall();
      this.stopStream(stream);
      this.setError(deviceErrorText(err));
    }
  };

  answerCall = async (): Promise<void> => {
    const call = this.call;
    if (this.disposed || !call || call.record.state !== "ringing" || call.record.direction !== "incoming") return;
    const peerId = call.record.peerId;
    const conn = this.deps.getConnection(peerId);
    if (!conn || !conn.isOpen) return;
    const mediaType = call.record.mediaType;
    let stream: MediaStream | null = null;
    try {
      stream = await this.openDevices(call, mediaType);
      if (this.call !== call) {
        this.stopStream(stream);
        return;
      }
      const current = this.deps.getConnection(peerId) ?? conn;
      this.senders = this.attachStream(current, stream);
      this.watchConnection(call, current);
      call.devicesReady = true;
      this.patch(call, { state: "active", localStream: stream, startedAt: this.now() });
      this.sendTo(peerId, { type: "call-answer", accepted: true });
      log.webrtc.info(`answered ${mediaType} call from ${peer8(peerId)}...`);
    } catch (err) {
      log.webrtc.error("failed to answer call:", err);
      if (this.call !== call) {
        this.stopStream(stream);
        return;
      }
      this.sendTo(peerId, { type: "call-answer", accepted: false });
      this.cleanupCall();
      this.stopStream(stream);
      this.setError(deviceErrorText(err));
    }
  };

  declineCall = (): void => {
    const call = this.call;
    if (!call || call.record.state !== "ringing") return;
    this.sendTo(call.record.peerId, { type: "call-answer", accepted: false });
    this.cleanupCall();
  };

  endCall = (): void => {
    const call = this.call;
    if (!call) return;
    this.sendTo(call.record.peerId, { type: "call-end" });
    this.cleanupCall();
  };

  toggleMute = (): void => {
    const call = this.call;
    const stream = call?.record.localStream;
    if (!call || !stream) return;
    const isMuted = !call.record.isMuted;
    for (const track of stream.getAudioTracks()) track.enabled = !isMuted;
    this.patch(call, { isMuted });
  };

  toggleVideo = async (): Promise<void> => {
    const call = this.call;
    const stream = call?.record.localStream;
    if (!call || !stream) return;
    const conn = this.deps.getConnection(call.record.peerId);
    if (!conn) return;

    if (!call.record.isVideoOff) {
      const cameras = stream.getVideoTracks();
      for (const track of cameras) track.enabled = false;
      for (const sender of this.senders) {
        const track = sender.track;
        if (track && cameras.includes(track)) {
          this.cameraOff.push({ sender, track });
          this.putTrack(sender, null);
        }
      }
      this.patch(call, { isVideoOff: true });
      return;
    }

    // The camera track that was turned off still rides its sender: turning
    // it back on is all the peer needs to see it again.
    const camera = stream.getVideoTracks().filter((t) => isLive(t));
    if (camera.length > 0) {
      for (const track of camera) track.enabled = true;
      for (const { sender, track } of this.cameraOff.splice(0)) if (isLive(track)) this.putTrack(sender, track);
      this.patch(call, { isVideoOff: false, mediaType: "video" });
      return;
    }

    try {
      const fresh = await this.media.getUserMedia({ video: true });
      call.streams.push(fresh);
      const track = fresh.getVideoTracks()[0];
      if (this.call !== call) {
        this.stopStream(fresh);
        return;
      }
      if (track) {
        stream.addTrack(track);
        this.senders.push(this.attachTrack(conn, track, stream));
        this.renegotiate(conn);
      }
      this.patch(call, { isVideoOff: false, mediaType: "video" });
    } catch (err) {
      log.webrtc.error("failed to re-enable video:", err);
    }
  };

  toggleScreenShare = async (): Promise<void> => {
    const call = this.call;
    if (!call || call.record.state !== "active") return;
    const peerId = call.record.peerId;
    const conn = this.deps.getConnection(peerId);
    if (!conn) return;

    if (!call.record.isScreenSharing) {
      try {
        const display = await this.media.getDisplayMedia({ video: true });
        const track = display.getVideoTracks()[0];
        if (!track) return;
        if (this.call !== call || call.record.isScreenSharing) {
          this.stopStream(display);
          return;
        }
        this.screenTrack = track;
        const onEnded = () => {
          if (this.screenTrack === track) void this.toggleScreenShare();
        };
        this.screenEnded = onEnded;
        track.addEventListener("ended", onEnded);
        const videoSender = this.senders.find((s) => s.track?.kind === "video");
        if (videoSender) {
          this.savedCameraTrack = videoSender.track;
          await videoSender.replaceTrack(track);
          // The call ended while the sender switched: its clean-up took the screen track too.
          if (this.call !== call) return;
        } else {
          this.savedCameraTrack = null;
          this.senders.push(this.attachTrack(conn, track, display));
          this.renegotiate(conn);
        }
        this.sendTo(peerId, { type: "screen-share", sharing: true });
        this.patch(call, { isScreenSharing: true });
        log.webrtc.info("started screen sharing");
      } catch (err) {
        log.webrtc.error("failed to start screen sharing:", err);
      }
      return;
    }

    const screen = this.screenTrack;
    if (screen) {
      if (this.screenEnded) screen.removeEventListener("ended", this.screenEnded);
      screen.stop();
    }
    this.screenTrack = null;
    this.screenEnded = null;
    const sender = this.senders.find((s) => s.track === null || s.track === screen || s.track?.kind === "video");
    const restore = this.savedCameraTrack;
    this.savedCameraTrack = null;
    if (sender) {
      try {
        await sender.replaceTrack(restore);
      } catch (err) {
        log.webrtc.error("failed to restore the camera:", err);
      }
    }
    this.sendTo(peerId, { type: "screen-share", sharing: false });
    // Patched on the record as it stands now, should the call have changed meanwhile.
    if (this.call === call) this.patch(call, { isScreenSharing: false });
    log.webrtc.info("stopped screen sharing");
  };

  // ---- received messages, tracks, closed channels -------------------------------------------

  handleCallSignal(peerId: string, message: Record<string, unknown>): void {
    if (this.disposed) return;
    const call = this.call;
    const fromCallPeer = call !== null && call.record.peerId === peerId;
    switch (message.type) {
      case "voice-sdp": {
        const voice = this.voiceConnection;
        if (!voice || !fromCallPeer) return;
        if (message.sdpType === "answer" && typeof message.sdp === "string") {
          voice
            .setRemoteDescription({ type: "answer", sdp: message.sdp })
            .catch((err) => log.webrtc.error("failed to set bot voice answer:", err));
        }
        return;
      }
      case "voice-ice": {
        const voice = this.voiceConnection;
        if (!voice || !fromCallPeer) return;
        if (typeof message.candidate === "string") {
          const init: RTCIceCandidateInit = { candidate: message.candidate };
          if (typeof message.mid === "string") init.sdpMid = message.mid;
          voice.addIceCandidate(init).catch((err) => log.webrtc.error("failed to add bot voice ICE candidate:", err));
        }
        return;
      }
      case "call-offer":
        return this.receiveOffer(peerId, message);
      case "call-answer":
        return this.receiveAnswer(peerId, message);
      case "call-end":
        if (fromCallPeer) this.cleanupCall();
        return;
      case "screen-share":
        if (fromCallPeer && call) this.patch(call, { remoteIsScreenSharing: message.sharing === true });
        return;
      default:
        return;
    }
  }

  private receiveOffer(peerId: string, message: Record<string, unknown>): void {
    const call = this.call;
    if (call !== null) {
      const own = this.deps.localPeerId();
      const crossing =
        call.record.peerId === peerId &&
        call.record.state === "ringing" &&
        call.record.direction === "outgoing" &&
        own !== null &&
        own > peerId;
      if (!crossing) {
        this.sendTo(peerId, { type: "call-answer", accepted: false });
        return;
      }
      // Both called at once: the lower peer id keeps its call, so this side
      // drops its own without a word (the other side's refusal of it is then
      // ignored) and takes the incoming one.
      log.webrtc.info(`call offers crossed with ${peer8(peerId)}... — taking theirs`);
      this.cleanupCall();
    }
    const offered = message.mediaType;
    const mediaType = typeof offered === "string" ? offered : String(offered);
    this.beginCall(peerId, "ringing", mediaType, "incoming");
  }

  private receiveAnswer(peerId: string, message: Record<string, unknown>): void {
    const call = this.call;
    // Only our own ringing call to that peer can be answered.
    if (!call || call.record.peerId !== peerId || call.record.state !== "ringing" || call.record.direction !== "outgoing") return;
    if (!call.devicesReady) {
      log.webrtc.warn(`call answer from ${peer8(peerId)}... before our offer went out — ignored`);
      return;
    }
    if (message.accepted !== true) {
      this.cleanupCall();
      return;
    }
    this.patch(call, { state: "active", startedAt: this.now() });
    const conn = this.deps.getConnection(peerId);
    if (!conn) return;
    if (this.deps.isBotPeer(peerId)) {
      // A bot's audio runs on its own connection; nothing goes out on the main one.
      this.heldTracks = [];
      this.setupBotVoiceConnection(call).catch((err) => log.webrtc.error("bot voice PC setup failed:", err));
    } else {
      this.releaseHeldTracks();
      this.renegotiate(conn);
    }
  }

  handleTrack(peerId: string, event: RTCTrackEvent): void {
    const call = this.call;
    if (!call || call.record.peerId !== peerId) return;
    this.collectRemoteTrack(call, event.track);
  }

  cleanupForPeer(peerId: string): void {
    if (this.call?.record.peerId === peerId) this.cleanupCall();
  }

  // ---- the bot voice connection ------------------------------------------------------------

  private async setupBotVoiceConnection(call: LiveCall): Promise<void> {
    const peerId = call.record.peerId;
    const handedOut = this.deps.getIceServers();
    const stun = this.deps.voiceStunServer();
    const iceServers = handedOut.length > 0 ? handedOut : stun ? [{ urls: stun }] : [];
    const voice = this.media.createVoiceConnection(iceServers.length > 0 ? { iceServers } : undefined);
    this.voiceConnection = voice;
    voice.onicecandidate = (event) => {
      const c = event.candidate;
      if (!c || !c.candidate) return;
      this.sendVoice(peerId, { type: "voice-ice", candidate: c.candidate, mid: c.sdpMid ?? null });
    };
    voice.ontrack = (event) => {
      if (this.call === call) this.collectRemoteTrack(call, event.track);
    };
    voice.oniceconnectionstatechange = () => {
      const state = voice.iceConnectionState;
      if (state === "failed" || state === "closed") log.webrtc.warn(`bot voice PC ICE ${state} for ${peer8(peerId)}...`);
    };

    let stream = call.record.localStream;
    if (!stream) {
      stream = await this.openDevices(call, "audio");
      if (this.call !== call || this.voiceConnection !== voice) {
        this.stopStream(stream);
        return;
      }
      this.patch(call, { localStream: stream });
    }
    for (const track of stream.getAudioTracks()) voice.addTrack(track, stream);
    const offer = await voice.createOffer();
    await voice.setLocalDescription(offer);
    if (this.voiceConnection !== voice) return;
    if (offer.sdp) this.sendVoice(peerId, { type: "voice-sdp", sdp: offer.sdp, sdpType: "offer" });
    log.webrtc.info(`bot voice PC created for ${peer8(peerId)}...`);
  }

  // ---- clean-up ----------------------------------------------------------------------------

  /** Releases everything of the current call and forgets it. Nothing is sent. */
  cleanupCall(): void {
    const call = this.call;
    this.stopStream(call?.record.localStream ?? null);
    for (const stream of call?.streams.splice(0) ?? []) this.stopStream(stream);
    if (this.screenTrack) {
      if (this.screenEnded) this.screenTrack.removeEventListener("ended", this.screenEnded);
      this.screenTrack.stop();
    }
    this.screenTrack = null;
    this.screenEnded = null;
    this.savedCameraTrack = null;
    const conn = call ? this.deps.getConnection(call.record.peerId) : undefined;
    if (conn) {
      for (const sender of this.senders) {
        try {
          conn.removeTrack(sender);
        } catch {
          // A sender of an older connection: nothing to take back.
        }
      }
    }
    this.senders = [];
    this.heldTracks = [];
    this.cameraOff = [];
    if (this.voiceConnection) {
      try {
        this.voiceConnection.close();
      } catch {
        // Already closed.
      }
    }
    this.voiceConnection = null;
    if (call) this.unwatch(call);
    if (call !== null) this.setRecord(null);
  }
}
