// What the main layout and the sidebar show, worked out from the network map,
// the stores and the layout state as plain data, so the rules can be checked
// without drawing anything.

import type { Status } from "../../base/StatusDot";
import type { ContactRecord } from "../../base/records";
import type { PresenceStatus, Topology, TopologyServer } from "../../services/discovery/types";
import type { SessionPeer } from "../../stores/session/contexts";
import { contactRequestStateText } from "../../stores/contacts/contactRequestQueue";

export function presenceToStatus(presence: PresenceStatus): Status {
  if (presence === "online") return "success";
  if (presence === "away") return "warning";
  return "neutral";
}

export function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

// ---- Add Contact ------------------------------------------------------------

const PEER_ID_INPUT = /^[0-9a-fA-F]{64}$/;

export function isValidPeerIdInput(text: string): boolean {
  return PEER_ID_INPUT.test(text.trim());
}

/**
 * The id to request: trimmed and lower-cased. Peer ids are lower-case hex
 * everywhere else, so an id pasted in capitals would otherwise never match
 * the peer it names.
 */
export function normalizePeerIdInput(text: string): string {
  return text.trim().toLowerCase();
}

// ---- servers ----------------------------------------------------------------

export function withoutScheme(url: string): string {
  return url.replace(/^wss?:\/\//, "");
}

/** The map's servers plus every known one it lacks (count 0, no version), by url. */
export function serverEntries(topology: Topology | null, knownUrls: readonly string[]): TopologyServer[] {
  const servers = topology?.servers ?? [];
  const listed = new Set(servers.map((server) => server.url));
  const entries: TopologyServer[] = [...servers];
  for (const url of knownUrls) {
    if (listed.has(url)) continue;
    listed.add(url);
    entries.push({ url, peerCount: 0, geo: null });
  }
  // Array sort is stable: equal urls keep the order above.
  return entries.sort((a, b) => a.url.localeCompare(b.url));
}

export function serverPeerCount(topology: Topology | null, url: string, ownPeerId: string | null): number {
  return (topology?.peers ?? []).filter((peer) => peer.serverUrl === url && peer.peerId !== ownPeerId).length;
}

/** The dot follows the connection: the server last reached is "success" only while the socket is open. */
export function serverDotStatus(url: string, connectedServerUrl: string | null, hopping: boolean, connected = true): Status {
  if (url === connectedServerUrl) return connected ? "success" : "warning";
  return hopping ? "warning" : "neutral";
}

// ---- rows -------------------------------------------------------------------

export type RequestControl = { kind: "button" } | { kind: "text"; text: string } | null;

/** What stands at the right of another peer's row. */
export function requestControl(
  contact: Pick<ContactRecord, "status" | "direction"> | undefined,
  pending: readonly { targetPeerId: string; attempts: number; exhausted?: boolean }[],
  peerId: string,
): RequestControl {
  if (!contact) return { kind: "button" };
  if (contact.status !== "pending" || contact.direction !== "outgoing") return null;
  const queued = pending.find((entry) => entry.targetPeerId === peerId);
  return { kind: "text", text: contactRequestStateText(queued && { attempts: queued.attempts, exhausted: queued.exhausted === true }) };
}

export function contactLabel(
  contact: Pick<ContactRecord, "peerId" | "displayName">,
  peerNames: ReadonlyMap<string, string>,
  displayNameOrUnknown: (peerId: string) => string,
): string {
  return peerNames.get(contact.peerId) ?? (contact.displayName !== "" ? contact.displayName : displayNameOrUnknown(contact.peerId));
}

export function presenceSuffix(presence: PresenceStatus): string {
  if (presence === "offline") return " (offline)";
  if (presence === "away") return " (away)";
  return "";
}

export interface RecentInputs {
  ownPeerId: string | null;
  conversationPeers: (peerId: string) => readonly string[];
  topology: Topology | null;
  acceptedContactIds: ReadonlySet<string>;
  hasGroup: (id: string) => boolean;
  findDisplayName: (peerId: string) => string | undefined;
}

/** Conversation partners not listed elsewhere in the sidebar and known by name. */
export function recentPeers(inputs: RecentInputs): string[] {
  const { ownPeerId } = inputs;
  if (!ownPeerId) return [];
  const inTopology = new Set((inputs.topology?.peers ?? []).map((peer) => peer.peerId));
  return inputs
    .conversationPeers(ownPeerId)
    .filter(
      (id) =>
        id !== ownPeerId &&
        !inTopology.has(id) &&
        !inputs.acceptedContactIds.has(id) &&
        !inputs.hasGroup(id) &&
        inputs.findDisplayName(id) !== undefined,
    );
}

export function showWelcome(inputs: {
  hasIdentity: boolean;
  topology: Topology | null;
  contacts: number;
  incomingRequests: number;
  recent: number;
  groups: number;
}): boolean {
  return (
    inputs.hasIdentity &&
    (inputs.topology?.peers.length ?? 0) === 0 &&
    inputs.contacts === 0 &&
    inputs.incomingRequests === 0 &&
    inputs.recent === 0 &&
    inputs.groups === 0
  );
}

// ---- main pane --------------------------------------------------------------

export interface GroupLike {
  id: string;
  name: string;
  members: string[];
  /** Absent when the group records no creator. */
  creatorPeerId?: string;
}

export type MainPane<G extends GroupLike = GroupLike> =
  | { kind: "settings" }
  | { kind: "direct"; peerId: string; peerName: string }
  | { kind: "node"; url: string }
  | { kind: "group"; group: G }
  | { kind: "idle" };

export interface PaneInputs<G extends GroupLike> {
  settingsOpen: boolean;
  selectedId: string | null;
  selectedServer: string | null;
  peers: readonly SessionPeer[];
  hasGroup: (id: string) => boolean;
  getGroup: (id: string) => G | undefined;
  findDisplayName: (peerId: string) => string | undefined;
}

/** The first rule that holds decides what the main pane shows. */
export function chooseMainPane<G extends GroupLike>(inputs: PaneInputs<G>): MainPane<G> {
  const { selectedId } = inputs;
  if (inputs.settingsOpen) return { kind: "settings" };
  if (selectedId !== null) {
    const peer = inputs.peers.find((entry) => entry.peerId === selectedId);
    if (peer) return { kind: "direct", peerId: selectedId, peerName: peer.displayName };
  }
  if (inputs.selectedServer !== null) return { kind: "node", url: inputs.selectedServer };
  if (selectedId !== null && !inputs.hasGroup(selectedId)) {
    return { kind: "direct", peerId: selectedId, peerName: inputs.findDisplayName(selectedId) ?? selectedId.slice(-6) };
  }
  if (selectedId !== null) {
    const group = inputs.getGroup(selectedId);
    if (group) return { kind: "group", group };
  }
  return { kind: "idle" };
}

export function idleCardLines(topology: Topology, sidebarOpen: boolean, version: string): [string, string, string] {
  return [
    `corvalin v${version}`,
    `${plural(topology.servers.length, "node")} · ${plural(topology.peers.length, "peer")}`,
    sidebarOpen ? "Select a peer or group to start chatting." : "Open the sidebar to select a peer or group.",
  ];
}

// ---- layout operations ------------------------------------------------------

export interface LayoutState {
  selectedId: string | null;
  selectedServer: string | null;
  settingsOpen: boolean;
  sidebarOpen: boolean;
}

/** Selecting on a narrow layout closes the sidebar for this run only (nothing is stored). */
export function selectConversation(state: LayoutState, id: string | null, narrow: boolean): LayoutState {
  return {
    selectedId: id,
    selectedServer: id !== null ? null : state.selectedServer,
    settingsOpen: false,
    sidebarOpen: id !== null && narrow ? false : state.sidebarOpen,
  };
}

export function selectServer(state: LayoutState, url: string | null, narrow: boolean): LayoutState {
  return {
    selectedId: url !== null ? null : state.selectedId,
    selectedServer: url,
    settingsOpen: false,
    sidebarOpen: url !== null && narrow ? false : state.sidebarOpen,
  };
}

export function toggleSettings(state: LayoutState, narrow: boolean): LayoutState {
  if (state.settingsOpen) return { ...state, settingsOpen: false };
  return { selectedId: null, selectedServer: null, settingsOpen: true, sidebarOpen: narrow ? false : state.sidebarOpen };
}

export function leavePane(state: LayoutState): LayoutState {
  return { ...state, selectedId: null, selectedServer: null, settingsOpen: false };
}
