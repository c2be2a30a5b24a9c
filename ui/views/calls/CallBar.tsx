// The running call wherever the user is: a bar over the main pane with the
// peer's name, the call's time and hang-up, shown while the pane is not the
// conversation that holds the call panel. The name opens that conversation.

import { Phone } from "lucide-react";
import { memo } from "react";
import { useCall } from "../../stores/calls/useCall";
import { CallAudio, useCallClock } from "./CallPanel";
import { callBarStatus, showsCallBar } from "./callView";
import type { CallState } from "../../stores/calls/callStore";

function Bar({ call, peerName, onOpen, onHangUp }: { call: CallState; peerName: string; onOpen: () => void; onHangUp: () => void }) {
  const elapsed = useCallClock(call);
  return (
    <div data-testid="call-bar" role="status" className="flex shrink-0 items-center gap-2 border-b border-border-subtle bg-status-success/15 px-3 py-1.5 text-xs">
      <Phone aria-hidden="true" className="size-3.5 shrink-0 text-status-success" />
      <button type="button" onClick={onOpen} title="Open the conversation" className="min-w-0 flex-1 truncate text-left font-bold hover:underline">
        {peerName}
      </button>
      <span data-testid="call-bar-status" className="shrink-0 tabular-nums text-text-subtle">
        {callBarStatus(call, elapsed)}
      </span>
      <button
        type="button"
        aria-label="End call"
        title="End call"
        onClick={onHangUp}
        className="shrink-0 rounded-full bg-status-danger p-1.5 text-status-foreground hover:opacity-90"
      >
        <Phone className="size-3.5 rotate-[135deg]" />
      </button>
    </div>
  );
}

/** The call's audio and, away from its conversation, the bar; both live as long as the layout. */
export const SessionCall = memo(function SessionCall({
  shownPeerId,
  nameOf,
  onOpen,
}: {
  shownPeerId: string | null;
  nameOf: (peerId: string) => string;
  onOpen: (peerId: string) => void;
}) {
  const calls = useCall();
  const call = calls.activeCall;
  const hangUp = call?.state === "ringing" && call.direction === "incoming" ? calls.declineCall : calls.endCall;
  return (
    <>
      <CallAudio call={call} />
      {call && showsCallBar(call, shownPeerId) && (
        <Bar call={call} peerName={nameOf(call.peerId)} onOpen={() => onOpen(call.peerId)} onHangUp={hangUp} />
      )}
    </>
  );
});
