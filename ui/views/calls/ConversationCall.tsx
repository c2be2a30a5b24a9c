// The call as one conversation shows it: the header's call buttons, and
// between the banners and the message list the incoming-call banner or the
// call panel of a call with this peer, then the call error line.

import { Phone, Video } from "lucide-react";
import { memo } from "react";
import { useCall } from "../../stores/calls/useCall";
import { CallPanel } from "./CallPanel";
import { callPlacement } from "./callView";
import { IncomingCallBanner } from "./IncomingCallBanner";

const buttonClass = "rounded p-1.5 text-text-subtle hover:bg-surface-2 hover:text-foreground";

/** "Audio call" and "Video call", only while the peer is connected and there is no call at all. */
export const CallButtons = memo(function CallButtons({ peerId, connected }: { peerId: string; connected: boolean }) {
  const calls = useCall();
  if (!connected || calls.activeCall !== null) return null;
  return (
    <>
      <button type="button" aria-label="Audio call" title="Audio call" className={buttonClass} onClick={() => void calls.startCall(peerId, "audio")}>
        <Phone className="size-4" />
      </button>
      <button
        type="button"
        aria-label="Video call"
        title="Video call"
        className={`${buttonClass} hidden sm:block`}
        onClick={() => void calls.startCall(peerId, "video")}
      >
        <Video className="size-4" />
      </button>
    </>
  );
});

export const ConversationCall = memo(function ConversationCall({ peerId, peerName }: { peerId: string; peerName: string }) {
  const calls = useCall();
  const call = calls.activeCall;
  const placement = callPlacement(call, peerId);
  return (
    <>
      {placement === "banner" && call && (
        <IncomingCallBanner peerName={peerName} mediaType={call.mediaType} onAccept={calls.answerCall} onDecline={calls.declineCall} />
      )}
      {placement === "panel" && call && (
        <CallPanel
          call={call}
          peerName={peerName}
          onEndCall={calls.endCall}
          onToggleMute={calls.toggleMute}
          onToggleVideo={calls.toggleVideo}
          onToggleScreenShare={calls.toggleScreenShare}
        />
      )}
      {calls.callError !== null && (
        <p role="alert" data-testid="call-error" className="border-b border-border-subtle px-3 py-1.5 text-center text-xs text-status-danger">
          {calls.callError}
        </p>
      )}
    </>
  );
});

/** Whether any call exists: the header hides its contact control meanwhile. */
export function useHasCall(): boolean {
  return useCall().activeCall !== null;
}
