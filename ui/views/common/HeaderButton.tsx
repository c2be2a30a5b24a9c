// The small icon button of a pane's header: its label is also its tooltip.

import type { ReactNode } from "react";
import { cn } from "../../base/cn";

export function HeaderButton({ label, onClick, children, className }: { label: string; onClick: () => void; children: ReactNode; className?: string }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
      className={cn("rounded p-1.5 text-text-subtle hover:bg-surface-2 hover:text-foreground", className)}
    >
      {children}
    </button>
  );
}
