import { Phone, Video } from "lucide-react";
import { memo } from "react";
import { incomingCallText } from "./callView";

export interface IncomingCallBannerProps {
  peerName: string;
  mediaType: string;
  onAccept: () => void | Promise<void>;
  onDecline: () => void;
}

export const IncomingCallBanner = memo(function IncomingCallBanner({ peerName, mediaType, onAccept, onDecline }: IncomingCallBannerProps) {
  return (
    <div
      role="status"
      data-testid="incoming-call"
      className="flex animate-pulse items-center gap-2 border-b border-border-subtle bg-status-success/15 px-3 py-2 text-sm text-status-success"
    >
      {mediaType === "video" ? <Video className="size-4 shrink-0" /> : <Phone className="size-4 shrink-0" />}
      <span className="min-w-0 flex-1 truncate">{incomingCallText(peerName, mediaType)}</span>
      <button type="button" onClick={() => void onAccept()} className="rounded bg-status-success px-2 py-0.5 text-status-foreground hover:opacity-90">
        Accept
      </button>
      <button type="button" onClick={onDecline} className="rounded px-2 py-0.5 text-foreground hover:bg-surface-2">
        Decline
      </button>
    </div>
  );
});
