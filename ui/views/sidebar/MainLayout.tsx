// The one screen once the identity is unlocked: the sidebar on the left and
// one main pane on the right. Views that other parts of the interface add
// can come in through `panes`; without one, the settings toggle shows the
// settings view, a selected group its conversation and a selected server its
// details.

import { PanelLeftOpen } from "lucide-react";
import { lazy, memo, Suspense, useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { cn } from "../../base/cn";
import { ErrorBoundary } from "../../base/ErrorBoundary";
import { readSidebarOpen, writeSidebarOpen } from "../../base/layout";
import { useIsMobileLayout } from "../../base/useLayout";
import { APP_VERSION } from "../../base/version";
import type { Topology } from "../../services/discovery/types";
import { useNetwork } from "../../services/network/NetworkProvider";
import { groupsStore } from "../../stores/groups";
import { findDisplayName } from "../../stores/messages";
import { DirectChatView } from "../chat/DirectChatView";
import { SessionCall } from "../calls/CallBar";
import { GlobeNote } from "../globe/GlobeNote";
import { GroupChatView } from "../group/GroupChatView";
import { NodeInfoView } from "../node/NodeInfoView";
import { SettingsView } from "../settings/SettingsView";
import { startUpdateChecks, stopUpdateChecks } from "../../services/updates";
import { NotificationAsk } from "../notifications/NotificationAsk";
import { UpdateBanner } from "../updates/UpdateBanner";
import { IdentityMovedBanner } from "../identity/IdentityMovedBanner";
import { useMessagesSelection } from "../common/useStores";
import { useGroupsVersion, type GroupsSource } from "./groups";
import { Sidebar } from "./Sidebar";
import {
  chooseMainPane,
  idleCardLines,
  leavePane,
  selectConversation,
  selectServer,
  toggleSettings,
  type GroupLike,
  type LayoutState,
} from "./sidebarModel";

const GlobeView = lazy(() => import("../globe/GlobeView"));

interface PaneControls {
  onToggleSidebar: () => void;
  sidebarOpen: boolean;
}

export interface MainLayoutPanes<G extends GroupLike = GroupLike> {
  settings?: (inputs: PaneControls & { onClose: () => void }) => ReactNode;
  node?: (inputs: PaneControls & { nodeUrl: string }) => ReactNode;
  group?: (inputs: PaneControls & { group: G; onBack: () => void }) => ReactNode;
}

export interface MainLayoutProps<G extends GroupLike = GroupLike> {
  groups?: GroupsSource<G>;
  panes?: MainLayoutPanes<G>;
}

const IdleScreen = memo(function IdleScreen({
  topology,
  localPeerId,
  sidebarOpen,
  onToggleSidebar,
  onSelectPeer,
  onSelectNode,
}: {
  topology: Topology | null;
  localPeerId: string | null;
  sidebarOpen: boolean;
  onToggleSidebar: () => void;
  onSelectPeer: (id: string) => void;
  onSelectNode: (url: string) => void;
}) {
  const lines = topology ? idleCardLines(topology, sidebarOpen, APP_VERSION) : null;
  return (
    <div data-testid="idle-screen" className="relative h-full w-full overflow-hidden font-mono">
      {topology && localPeerId && (
        <div className="absolute inset-0">
          {/* A globe that fails takes only itself down, never the layout. */}
          <ErrorBoundary fallback={<GlobeNote reason="failed" />}>
            <Suspense fallback={null}>
              <GlobeView topology={topology} localPeerId={localPeerId} onSelectPeer={onSelectPeer} onSelectNode={onSelectNode} />
            </Suspense>
          </ErrorBoundary>
        </div>
      )}
      {!sidebarOpen && (
        <button
          type="button"
          aria-label="Open sidebar"
          title="Open sidebar"
          onClick={onToggleSidebar}
          className="absolute left-2 top-2 z-10 rounded p-1.5 text-text-subtle hover:bg-surface-2 hover:text-foreground"
        >
          <PanelLeftOpen className="size-4" />
        </button>
      )}
      {lines && (
        <div
          data-testid="idle-card"
          className="absolute bottom-6 left-1/2 z-10 -translate-x-1/2 rounded-lg border border-border-subtle bg-surface-1/90 px-4 py-3 text-center text-xs"
        >
          <p className="font-bold text-text-strong">{lines[0]}</p>
          <p className="text-text-subtle">{lines[1]}</p>
          <p className="text-text-subtle">{lines[2]}</p>
        </div>
      )}
    </div>
  );
});

export const MainLayout = memo(function MainLayout<G extends GroupLike = GroupLike>({ groups, panes }: MainLayoutProps<G>) {
  // Background update checks run while the main layout is shown.
  useEffect(() => (startUpdateChecks(), stopUpdateChecks), []);
  const source = (groups ?? groupsStore) as GroupsSource<G>;
  const net = useNetwork();
  const narrow = useIsMobileLayout();
  const [state, setState] = useState<LayoutState>(() => ({
    selectedId: null,
    selectedServer: null,
    settingsOpen: false,
    sidebarOpen: readSidebarOpen(),
  }));
  // Of the messages the pane needs only the selected peer's name: the layout
  // redraws when that name changes, not at every message.
  const selectedName = useMessagesSelection(() => (state.selectedId === null ? undefined : findDisplayName(state.selectedId)));
  const groupsVersion = useGroupsVersion(source);

  const onSelectPeer = useCallback((id: string | null) => setState((s) => selectConversation(s, id, narrow)), [narrow]);
  // A peer that rotated its identity goes on in the same conversation, now under its new id.
  useEffect(() => {
    const moved = net.keyRotations.find((notice) => notice.oldPeerId === state.selectedId);
    if (moved) setState((s) => (s.selectedId === moved.oldPeerId ? { ...s, selectedId: moved.newPeerId } : s));
  }, [net.keyRotations, state.selectedId]);
  // A second click on the server shown closes its pane, as the × and Escape do.
  const onSelectNode = useCallback(
    (url: string | null) => setState((s) => selectServer(s, url !== null && url === s.selectedServer && !s.settingsOpen ? null : url, narrow)),
    [narrow],
  );
  const onCloseNode = useCallback(() => setState((s) => selectServer(s, null, narrow)), [narrow]);
  const onToggleSettings = useCallback(() => setState((s) => toggleSettings(s, narrow)), [narrow]);
  const onLeave = useCallback(() => setState(leavePane), []);
  const onToggleSidebar = useCallback(() => {
    setState((s) => {
      writeSidebarOpen(!s.sidebarOpen);
      return { ...s, sidebarOpen: !s.sidebarOpen };
    });
  }, []);

  const pane = useMemo(() => {
    void groupsVersion;
    return chooseMainPane({
      settingsOpen: state.settingsOpen,
      selectedId: state.selectedId,
      selectedServer: state.selectedServer,
      peers: net.peers,
      hasGroup: (id) => source.hasGroup(id),
      getGroup: (id) => source.getGroup(id),
      findDisplayName: () => selectedName,
    });
  }, [state, net.peers, source, selectedName, groupsVersion]);

  const controls = { onToggleSidebar, sidebarOpen: state.sidebarOpen };
  const callPeerName = useCallback(
    (peerId: string) =>
      net.peers.find((p) => p.peerId === peerId)?.displayName ??
      findDisplayName(peerId) ??
      net.topology?.peers.find((p) => p.peerId === peerId)?.displayName ??
      peerId.slice(-6),
    [net.peers, net.topology],
  );
  let main: ReactNode = null;
  switch (pane.kind) {
    case "settings":
      main = panes?.settings ? panes.settings({ ...controls, onClose: onToggleSettings }) : <SettingsView {...controls} onClose={onToggleSettings} />;
      break;
    case "direct":
      main = <DirectChatView peerId={pane.peerId} peerName={pane.peerName} onClose={onLeave} {...controls} />;
      break;
    case "node":
      main = panes?.node ? panes.node({ ...controls, nodeUrl: pane.url }) : <NodeInfoView nodeUrl={pane.url} onClose={onCloseNode} {...controls} />;
      break;
    case "group":
      main = panes?.group ? panes.group({ ...controls, group: pane.group, onBack: onLeave }) : <GroupChatView group={pane.group} onBack={onLeave} {...controls} />;
      break;
    case "idle":
      main = (
        <IdleScreen
          topology={net.topology}
          localPeerId={net.identity?.public_key ?? null}
          sidebarOpen={state.sidebarOpen}
          onToggleSidebar={onToggleSidebar}
          onSelectPeer={onSelectPeer}
          onSelectNode={onSelectNode}
        />
      );
      break;
  }

  return (
    <div data-testid="main-layout" data-narrow={narrow} data-sidebar-open={state.sidebarOpen} className="flex h-full w-full overflow-hidden bg-surface-0 font-mono text-foreground">
      <aside
        aria-hidden={!state.sidebarOpen}
        inert={!state.sidebarOpen}
        className={cn(
          "h-full shrink-0 overflow-hidden border-border-subtle transition-[width] duration-300 ease-in-out",
          state.sidebarOpen ? (narrow ? "w-full" : "w-[300px] border-r") : "w-0",
        )}
      >
        <div className={cn("h-full", narrow ? "w-screen" : "w-[300px]")}>
          <Sidebar
            selectedPeerId={state.selectedId}
            onSelectPeer={onSelectPeer}
            selectedNodeUrl={state.selectedServer}
            onSelectNode={onSelectNode}
            settingsOpen={state.settingsOpen}
            onToggleSettings={onToggleSettings}
            onCollapse={onToggleSidebar}
            groups={source}
          />
        </div>
      </aside>
      <main className="relative flex h-full min-w-0 flex-1 flex-col overflow-hidden">
        <SessionCall shownPeerId={pane.kind === "direct" ? pane.peerId : null} nameOf={callPeerName} onOpen={onSelectPeer} />
        {main}
      </main>
      <UpdateBanner />
      <IdentityMovedBanner />
      <NotificationAsk />
    </div>
  );
}) as <G extends GroupLike = GroupLike>(props: MainLayoutProps<G>) => ReactNode;
