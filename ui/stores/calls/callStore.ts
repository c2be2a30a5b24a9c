// The call state as the views read it: one `CallContext` value for the whole
// page, published by the session's call controller on every change and back
// to the inert defaults when the session (and with it its controller) ends.

import { createNotifier } from "../../base/notifier";

export type CallMediaType = "audio" | "video";

/** The current call; an ended call is no record. Fields in their fixed order. */
export interface CallState {
  peerId: string;
  state: "ringing" | "active";
  /** As the caller chose it; an incoming call keeps the offered text as sent. */
  mediaType: CallMediaType | string;
  direction: "incoming" | "outgoing";
  localStream: MediaStream | null;
  remoteStream: MediaStream | null;
  startedAt: number | null;
  isMuted: boolean;
  isVideoOff: boolean;
  isScreenSharing: boolean;
  remoteIsScreenSharing: boolean;
}

/** What the views get of the call controller; keys in their fixed order. */
export interface CallContextValue {
  activeCall: CallState | null;
  callError: string | null;
  startCall: (peerId: string, mediaType: CallMediaType) => Promise<void>;
  answerCall: () => Promise<void>;
  declineCall: () => void;
  endCall: () => void;
  toggleMute: () => void;
  toggleVideo: () => Promise<void>;
  toggleScreenShare: () => Promise<void>;
}

/** The name the views know the call state and operations by. */
export type CallContext = CallContextValue;

const resolved = async (): Promise<void> => {};
const nothing = (): void => {};

/** Outside a controller: no call, no error, every operation does nothing. */
export const DEFAULT_CALL_CONTEXT: CallContextValue = Object.freeze({
  activeCall: null,
  callError: null,
  startCall: resolved,
  answerCall: resolved,
  declineCall: nothing,
  endCall: nothing,
  toggleMute: nothing,
  toggleVideo: resolved,
  toggleScreenShare: resolved,
});

/** A fresh record of a call that has just begun: both streams none, every switch off. */
export function newCallRecord(
  peerId: string,
  state: CallState["state"],
  mediaType: CallState["mediaType"],
  direction: CallState["direction"],
): CallState {
  return {
    peerId,
    state,
    mediaType,
    direction,
    localStream: null,
    remoteStream: null,
    startedAt: null,
    isMuted: false,
    isVideoOff: false,
    isScreenSharing: false,
    remoteIsScreenSharing: false,
  };
}

export class CallStore {
  private value: CallContextValue = DEFAULT_CALL_CONTEXT;
  private owner: object | null = null;
  private readonly notifier = createNotifier();

  subscribe = (listener: () => void): (() => void) => this.notifier.subscribe(listener);
  getVersion = (): number => this.notifier.getVersion();
  getContext = (): CallContextValue => this.value;

  /** The controller `owner` publishes its value; a replaced owner can no longer publish. */
  publish(owner: object, value: CallContextValue): void {
    if (this.owner !== null && this.owner !== owner) return;
    this.owner = owner;
    if (this.value === value) return;
    this.value = value;
    this.notifier.notify();
  }

  /** Takes the store for a new controller, dropping whatever the last one showed. */
  claim(owner: object): void {
    this.owner = owner;
    this.reset();
  }

  /** The owner goes away: the views fall back to the defaults. */
  release(owner: object): void {
    if (this.owner !== owner) return;
    this.owner = null;
    this.reset();
  }

  private reset(): void {
    if (this.value === DEFAULT_CALL_CONTEXT) return;
    this.value = DEFAULT_CALL_CONTEXT;
    this.notifier.notify();
  }
}

/** The page's one call store. */
export const callStore = new CallStore();
