// The details of one discovery server as the last network map reports them,
// and the switch of the discovery connection to it. Holds no state: it
// follows the map and the connected server as they change.

import { Link, PanelLeftOpen, Server, X } from "lucide-react";
import { memo, useEffect } from "react";
import { useNetwork } from "../../services/network/NetworkProvider";
import { HeaderButton } from "../common/HeaderButton";
import { findServer, nodeInfoLines } from "./nodeInfo";

export interface NodeInfoViewProps {
  nodeUrl: string;
  onToggleSidebar?: () => void;
  sidebarOpen: boolean;
  /** Closes the pane (the × button and Escape), as the other panes close. */
  onClose?: () => void;
}

export const NodeInfoView = memo(function NodeInfoView({ nodeUrl, onToggleSidebar, sidebarOpen, onClose }: NodeInfoViewProps) {
  const { topology, connectedServerUrl, switchNode } = useNetwork();
  const lines = nodeInfoLines(findServer(topology, nodeUrl));
  const connected = connectedServerUrl === nodeUrl;

  useEffect(() => {
    if (!onClose) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <section data-testid="node-info" className="flex h-full min-w-0 flex-1 flex-col bg-surface-0 font-mono">
      <header className="flex items-center gap-2 border-b border-border-subtle bg-surface-1 px-3 py-2">
        {onToggleSidebar && !sidebarOpen && (
          <HeaderButton label="Open sidebar" onClick={onToggleSidebar}>
            <PanelLeftOpen className="size-4" />
          </HeaderButton>
        )}
        <Server aria-hidden className="size-4 text-text-subtle" />
        <h2 className="font-bold">Node Info</h2>
        {onClose && (
          <span className="ml-auto">
            <HeaderButton label="Close node info" onClick={onClose}>
              <X className="size-4" />
            </HeaderButton>
          </span>
        )}
      </header>
      <div className="flex flex-col gap-3 p-4">
        <div data-testid="node-card" className="flex flex-col gap-1.5 rounded-lg border border-border-subtle bg-surface-1 p-4 text-sm">
          <p className="text-[10px] uppercase tracking-wider text-text-subtle">Node</p>
          <p className="flex min-w-0 items-center gap-2">
            <Link aria-hidden className="size-3.5 shrink-0 text-text-subtle" />
            <span data-testid="node-url" className="break-all">
              {nodeUrl}
            </span>
          </p>
          {lines.version !== null && <p data-testid="node-version">{lines.version}</p>}
          <p data-testid="node-peers">{lines.peers}</p>
          <p data-testid="node-location" className="text-text-subtle">
            {lines.location}
          </p>
        </div>
        {connected ? (
          <span
            data-testid="node-connected"
            className="self-start rounded-full border border-status-success px-2.5 py-0.5 text-xs text-status-success"
          >
            Connected
          </span>
        ) : (
          <button
            type="button"
            onClick={() => switchNode(nodeUrl)}
            className="self-start rounded-md border border-input bg-secondary px-3 py-1.5 text-sm text-secondary-foreground hover:bg-accent"
          >
            Connect
          </button>
        )}
      </div>
    </section>
  );
});
