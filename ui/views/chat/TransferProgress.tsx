import { memo } from "react";
import { cn } from "../../base/cn";
import { transferLabel, transferPercent, transferTone } from "../common/files";
import type { TransferView } from "./fileRecords";

const BAR = { danger: "bg-status-danger", warning: "bg-status-warning", success: "bg-status-success" } as const;

/** The label, and why the transfer waits or how it ended when the manager says. */
export function progressCaption(transfer: TransferView): string {
  if (transfer.direction === "receive" && transfer.status === "pending" && transfer.note) return transfer.note;
  const label = transferLabel(transfer.status, transfer.progress);
  return transfer.note ? `${label}: ${transfer.note}` : label;
}

export const TransferProgress = memo(function TransferProgress({ transfer }: { transfer: TransferView }) {
  const percent = transferPercent(transfer.progress);
  return (
    <div className="mt-1 flex items-center gap-2 text-xs">
      <div className="h-1.5 w-40 overflow-hidden rounded-full bg-surface-2">
        <div className={cn("h-full", BAR[transferTone(transfer.status)])} style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
      </div>
      <span data-testid="transfer-status" className="text-text-subtle">
        {progressCaption(transfer)}
      </span>
    </div>
  );
});
