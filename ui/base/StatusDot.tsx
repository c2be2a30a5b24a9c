import { memo } from "react";
import { cn } from "./cn";

export type Status = "success" | "warning" | "danger" | "neutral";
export type StatusDotSize = "sm" | "md";

const COLOUR: Record<Status, string> = {
  success: "bg-status-success",
  warning: "bg-status-warning",
  danger: "bg-status-danger",
  neutral: "bg-status-neutral",
};

const SIZE: Record<StatusDotSize, string> = { sm: "size-2", md: "size-3" };

export const StatusDot = memo(function StatusDot({
  status,
  size = "sm",
  className,
}: {
  status: Status;
  size?: StatusDotSize;
  className?: string;
}) {
  return (
    <span
      aria-hidden="true"
      data-status={status}
      className={cn("inline-block shrink-0 rounded-full", COLOUR[status], SIZE[size], className)}
    />
  );
});
