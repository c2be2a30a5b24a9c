// What the call panel and the incoming-call banner show for a call, as plain
// functions of the call record, so the views stay a thin drawing of it.

import type { CallState } from "../../stores/calls/callStore";

export const CLOCK_REFRESH_MS = 1000;

/** Whole seconds as the call timer shows them: minutes unpadded, seconds two digits. */
export function formatCallDuration(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

/** A muted remote track brings no frames (the peer turned its camera off): the avatar shows instead of a black box. */
function hasEnabledVideo(stream: MediaStream | null): boolean {
  return stream !== null && stream.getVideoTracks().some((t) => t.enabled && t.muted !== true && t.readyState !== "ended");
}

/** The peer's picture: in a video call with the own camera on and video coming in, or while the peer shares. */
export function showsMediaArea(call: CallState): boolean {
  return (call.mediaType === "video" && !call.isVideoOff && hasEnabledVideo(call.remoteStream)) || call.remoteIsScreenSharing;
}

/** The small own picture: while the local stream has video and the camera is on. */
export function showsLocalPreview(call: CallState): boolean {
  return call.localStream !== null && call.localStream.getVideoTracks().length > 0 && !call.isVideoOff;
}

/** The status line; `elapsedSeconds` is what the clock last counted. */
export function callStatusText(call: CallState, elapsedSeconds: number): string {
  if (call.state === "ringing" && call.direction === "outgoing") return "Ringing...";
  if (call.state === "active" && call.startedAt !== null) return formatCallDuration(elapsedSeconds);
  return "Connecting...";
}

export type CallButtonKind = "mute" | "camera" | "screen" | "end";

export interface CallButton {
  kind: CallButtonKind;
  label: string;
  /** The icon's state: the "off" variant of the microphone, camera or monitor. */
  off: boolean;
  tone: "danger" | "success" | null;
}

/** The panel's buttons, in order, with their accessible labels. */
export function callButtons(call: CallState): CallButton[] {
  const buttons: CallButton[] = [
    call.isMuted
      ? { kind: "mute", label: "Unmute", off: true, tone: "danger" }
      : { kind: "mute", label: "Mute", off: false, tone: null },
  ];
  if (call.mediaType === "video") {
    buttons.push(
      call.isVideoOff
        ? { kind: "camera", label: "Turn on camera", off: true, tone: "danger" }
        : { kind: "camera", label: "Turn off camera", off: false, tone: null },
    );
  }
  if (call.state === "active") {
    buttons.push(
      call.isScreenSharing
        ? { kind: "screen", label: "Stop screen sharing", off: true, tone: "success" }
        : { kind: "screen", label: "Share screen", off: false, tone: null },
    );
  }
  buttons.push({ kind: "end", label: "End call", off: false, tone: "danger" });
  return buttons;
}

/** The banner's text for a ringing incoming call; an unexpected media type is shown as sent. */
export function incomingCallText(peerName: string, mediaType: string): string {
  return `${peerName} is calling (${mediaType})...`;
}

/** What the conversation with `peerId` shows of the current call. */
export function callPlacement(call: CallState | null, peerId: string): "banner" | "panel" | null {
  if (!call || call.peerId !== peerId) return null;
  if (call.state === "ringing" && call.direction === "incoming") return "banner";
  if (call.state === "active" || (call.state === "ringing" && call.direction === "outgoing")) return "panel";
  return null;
}

/** Identity of the stream's track set: media elements are re-attached when it changes. */
export function trackSignature(stream: MediaStream | null): string {
  return stream ? stream.getTracks().map((t) => t.id).join(",") : "";
}

/**
 * Whether the layout's call bar shows: while a call runs and the pane on
 * screen is not that peer's conversation (which has the call panel itself).
 */
export function showsCallBar(call: CallState | null, shownPeerId: string | null): boolean {
  if (!call) return false;
  return callPlacement(call, shownPeerId ?? "") === null;
}

/** The bar's status: the panel's, or the incoming call's. */
export function callBarStatus(call: CallState, elapsedSeconds: number): string {
  if (call.state === "ringing" && call.direction === "incoming") return "Incoming call...";
  return callStatusText(call, elapsedSeconds);
}

/** How often the peer's picture is checked for new frames. */
export const FRAME_CHECK_MS = 500;
/** No new frame for this long: the peer's camera sends nothing (turned off), and its avatar shows. */
export const FRAME_STALL_MS = 1500;

export function framesStalled(lastFrameAt: number, now: number): boolean {
  return now - lastFrameAt >= FRAME_STALL_MS;
}
