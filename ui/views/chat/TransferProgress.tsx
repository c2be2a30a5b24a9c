import { memo } from "react";
import { cn } from "../../base/cn";
import { transferLabel, transferPercent, transferTone } from "../common/files";
import type { TransferView } from "./fileRecords";

const BAR = { danger: "bg-status-danger", warning: "bg-status-warning", success: "bg-status-success" } as const;

export const TransferProgress = memo(function TransferProgress({ transfer }: { transfer: TransferView }) {
  const percent = transferPercent(transfer.progress);
  return (
    <div className="mt-1 flex items-center gap-2 text-xs">
      <div className="h-1.5 w-40 overflow-hidden rounded-full bg-surface-2">
        <div className={cn("h-full", BAR[transferTone(transfer.status)])} style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} />
      </div>
      <span className="text-text-subtle">{transferLabel(transfer.status, transfer.progress)}</span>
    </div>
  );
});
