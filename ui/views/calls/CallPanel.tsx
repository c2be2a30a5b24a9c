import { Camera, CameraOff, Mic, MicOff, Monitor, MonitorOff, Phone } from "lucide-react";
import { memo, useEffect, useRef, useState } from "react";
import { cn } from "../../base/cn";
import { getAudioOutputDeviceId } from "../../services/calls/audioDevices";
import type { CallState } from "../../stores/calls/callStore";
import { Identicon } from "../common/Identicon";
import { callButtons, callStatusText, CLOCK_REFRESH_MS, FRAME_CHECK_MS, framesStalled, showsLocalPreview, showsMediaArea, trackSignature } from "./callView";
import type { CallButton } from "./callView";

export interface CallPanelProps {
  call: CallState;
  peerName: string;
  onEndCall: () => void;
  onToggleMute: () => void;
  onToggleVideo: () => void | Promise<void>;
  onToggleScreenShare: () => void | Promise<void>;
}

type SinkElement = HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> };

/**
 * The peer's sound, for the whole session: it plays through this hidden
 * element at the layout's level, so opening another conversation or the
 * settings leaves the call audible, and the chosen speaker applies whether
 * or not the picture is shown (the picture element stays muted).
 */
export const CallAudio = memo(function CallAudio({ call }: { call: CallState | null }) {
  const audioRef = useRef<SinkElement | null>(null);
  const remote = call?.remoteStream ?? null;
  const remoteTracks = trackSignature(remote);
  useEffect(() => {
    const audio = audioRef.current;
    if (!audio) return;
    audio.srcObject = null;
    audio.srcObject = remote;
    if (!remote) return;
    const output = getAudioOutputDeviceId();
    if (output && typeof audio.setSinkId === "function") audio.setSinkId(output).catch(() => {});
    audio.play()?.catch(() => {});
  }, [remote, remoteTracks]);
  return <audio ref={audioRef} data-testid="remote-audio" autoPlay hidden />;
});

/** Draws again when a remote camera mutes or unmutes (the peer turned it off or on): the avatar or the picture follows. */
function useRemoteVideoMutes(stream: MediaStream | null): void {
  const [, setFlips] = useState(0);
  const signature = trackSignature(stream);
  useEffect(() => {
    const tracks = stream?.getVideoTracks() ?? [];
    const flip = () => setFlips((n) => n + 1);
    for (const track of tracks) {
      track.addEventListener?.("mute", flip);
      track.addEventListener?.("unmute", flip);
    }
    return () => {
      for (const track of tracks) {
        track.removeEventListener?.("mute", flip);
        track.removeEventListener?.("unmute", flip);
      }
    };
  }, [stream, signature]);
}

/** Whether the picture element got a new frame lately; true while not watched. */
function useFramesFlowing(ref: { current: HTMLVideoElement | null }, watch: boolean, signature: string): boolean {
  const [flowing, setFlowing] = useState(true);
  useEffect(() => {
    setFlowing(true);
    if (!watch) return;
    let frames = -1;
    let changedAt = Date.now();
    const timer = setInterval(() => {
      const quality = ref.current?.getVideoPlaybackQuality?.();
      if (!quality) return;
      const now = Date.now();
      if (quality.totalVideoFrames !== frames) {
        frames = quality.totalVideoFrames;
        changedAt = now;
        setFlowing(true);
      } else {
        setFlowing(!framesStalled(changedAt, now));
      }
    }, FRAME_CHECK_MS);
    return () => clearInterval(timer);
  }, [ref, watch, signature]);
  return flowing;
}

/** Counts whole seconds since `startedAt` once a second while the call is active; 0 until the first count. */
export function useCallClock(call: CallState): number {
  const [elapsed, setElapsed] = useState(0);
  const active = call.state === "active" && call.startedAt !== null;
  const startedAt = call.startedAt;
  useEffect(() => {
    setElapsed(0);
    if (!active || startedAt === null) return;
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - startedAt) / 1000)), CLOCK_REFRESH_MS);
    return () => clearInterval(timer);
  }, [active, startedAt]);
  return elapsed;
}

function ButtonIcon({ button }: { button: CallButton }) {
  const size = "size-4";
  switch (button.kind) {
    case "mute":
      return button.off ? <MicOff className={size} /> : <Mic className={size} />;
    case "camera":
      return button.off ? <CameraOff className={size} /> : <Camera className={size} />;
    case "screen":
      return button.off ? <MonitorOff className={size} /> : <Monitor className={size} />;
    case "end":
      return <Phone className={cn(size, "rotate-[135deg]")} />;
  }
}

export const CallPanel = memo(function CallPanel({ call, peerName, onEndCall, onToggleMute, onToggleVideo, onToggleScreenShare }: CallPanelProps) {
  const videoRef = useRef<HTMLVideoElement | null>(null);
  const previewRef = useRef<HTMLVideoElement | null>(null);
  const elapsed = useCallClock(call);
  useRemoteVideoMutes(call.remoteStream);
  const showMedia = showsMediaArea(call);
  const showPreview = showMedia && showsLocalPreview(call);
  // A camera that sends no frames (turned off on the other side) shows the
  // avatar over the kept picture element, which goes on watching for frames.
  const remote = call.remoteStream;
  const remoteTracks = trackSignature(remote);
  const flowing = useFramesFlowing(videoRef, showMedia && !call.remoteIsScreenSharing, remoteTracks);
  const local = call.localStream;

  useEffect(() => {
    const video = videoRef.current;
    if (!video) return;
    video.srcObject = null;
    video.srcObject = remote;
    if (remote) video.play()?.catch(() => {});
  }, [remote, remoteTracks, showMedia]);

  useEffect(() => {
    const preview = previewRef.current;
    if (!preview) return;
    preview.srcObject = local;
    if (local) preview.play()?.catch(() => {});
  }, [local, showPreview]);

  const handlers: Record<CallButton["kind"], () => unknown> = {
    mute: onToggleMute,
    camera: onToggleVideo,
    screen: onToggleScreenShare,
    end: onEndCall,
  };

  return (
    <div data-testid="call-panel" className="flex flex-col items-center gap-2 border-b border-border-subtle bg-surface-1 px-3 py-3">
      {showMedia ? (
        <div className="relative aspect-video w-full max-w-xl overflow-hidden rounded bg-media">
          {call.remoteIsScreenSharing && (
            <span className="absolute left-2 top-2 z-10 rounded bg-overlay/70 px-1.5 py-0.5 text-xs text-overlay-foreground">Screen shared</span>
          )}
          <video
            ref={videoRef}
            data-testid="remote-video"
            autoPlay
            playsInline
            muted
            className={cn("size-full", call.remoteIsScreenSharing ? "object-contain" : "object-cover")}
          />
          {!flowing && (
            <div data-testid="remote-avatar" className="absolute inset-0 flex flex-col items-center justify-center gap-1 bg-surface-1">
              <Identicon publicKey={call.peerId} size={64} />
              <span className="text-sm font-bold">{peerName}</span>
            </div>
          )}
          {showPreview && (
            <video
              ref={previewRef}
              data-testid="local-preview"
              autoPlay
              playsInline
              muted
              className="absolute bottom-2 right-2 w-1/4 rounded border border-border-subtle object-cover"
            />
          )}
        </div>
      ) : (
        <div data-testid="remote-avatar" className="flex flex-col items-center gap-1">
          <Identicon publicKey={call.peerId} size={64} />
          <span className="text-sm font-bold">{peerName}</span>
        </div>
      )}
      <span data-testid="call-status" className="text-xs text-text-subtle tabular-nums">
        {callStatusText(call, elapsed)}
      </span>
      <div className="flex items-center gap-2">
        {callButtons(call).map((button) => (
          <button
            key={button.kind}
            type="button"
            aria-label={button.label}
            title={button.label}
            onClick={() => void handlers[button.kind]()}
            className={cn(
              "rounded-full p-2 hover:opacity-90",
              button.tone === "danger" && "bg-status-danger text-status-foreground",
              button.tone === "success" && "bg-status-success text-status-foreground",
              button.tone === null && "bg-surface-2 text-foreground",
            )}
          >
            <ButtonIcon button={button} />
          </button>
        ))}
      </div>
    </div>
  );
});
