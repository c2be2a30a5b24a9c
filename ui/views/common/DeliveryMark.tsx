import { memo } from "react";
import { cn } from "../../base/cn";
import type { DeliveryStatus } from "../../stores/messages";

const MARKS: Record<DeliveryStatus, { mark: string; colour: string; tooltip: string }> = {
  read: { mark: "✓✓", colour: "text-status-info", tooltip: "Read by recipient" },
  delivered: { mark: "✓✓", colour: "text-status-success", tooltip: "Delivered to peer" },
  sent: { mark: "✓", colour: "text-text-subtle", tooltip: "Sent to network" },
  queued: { mark: "●", colour: "text-status-warning", tooltip: "Queued — peer is offline" },
  failed: { mark: "✗", colour: "text-status-danger", tooltip: "Failed to send" },
};

export const DeliveryMark = memo(function DeliveryMark({ status }: { status: DeliveryStatus | undefined }) {
  if (!status) return null;
  const { mark, colour, tooltip } = MARKS[status];
  return (
    <span title={tooltip} aria-label={tooltip} data-status={status} className={cn("text-xs", colour)}>
      {mark}
    </span>
  );
});
