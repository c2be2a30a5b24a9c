// The sidebar: servers with the peers each reports, groups, incoming contact
// requests, contacts and recent conversations, the new-group form, the
// welcome panel and the footer. Every action goes through the network
// context or a store; nothing here calls the back end.

import { Bot, Check, Copy, PanelLeftClose, Plus, Settings, Share2, UserPlus, Users } from "lucide-react";
import { memo, useCallback, useMemo, useState, type ReactNode } from "react";
import { cn } from "../../base/cn";
import { StatusDot } from "../../base/StatusDot";
import { APP_VERSION } from "../../base/version";
import { isBotPeer } from "../../services/discovery/presenceTracker";
import { discoveryNotice, shownPresence } from "./reachability";
import { getServerList } from "../../services/discovery/serverList";
import { useNetwork } from "../../services/network/NetworkProvider";
import { BACK_END_STOPPED_TEXT, backEndState } from "../../services/network/backEndWatch";
import { useStoreVersion } from "../../base/useStore";
import { contactRequestQueue, contactsStore } from "../../stores/contacts";
import { MAX_GROUP_NAME_LENGTH } from "../../stores/groups";
import { clearUnread, conversationPeers, displayNameOrUnknown, findDisplayName } from "../../stores/messages";
import { useCopiedMark } from "../common/clipboard";
import { Identicon } from "../common/Identicon";
import {
  useContactRequestsVersion,
  useContactsVersion,
  sameItems,
  useMessagesSelection,
  useRemotePresenceVersion,
  useUnreadCounts,
} from "../common/useStores";
import { AddContactDialog } from "./AddContactDialog";
import { OutgoingRequests } from "./OutgoingRequests";
import { useGroupsVersion, type GroupsSource } from "./groups";
import {
  contactLabel,
  presenceSuffix,
  presenceToStatus,
  recentPeers,
  requestControl,
  serverDotStatus,
  serverEntries,
  serverPeerCount,
  showWelcome,
  withoutScheme,
} from "./sidebarModel";

export interface SidebarProps {
  selectedPeerId: string | null;
  onSelectPeer: (id: string | null) => void;
  selectedNodeUrl: string | null;
  onSelectNode: (url: string | null) => void;
  settingsOpen: boolean;
  onToggleSettings: () => void;
  onCollapse: () => void;
  groups: GroupsSource;
}

const OWN_ID_MARK = "own-id";

function SectionHeader({ icon, children, warning }: { icon: ReactNode; children: ReactNode; warning?: boolean }) {
  return (
    <h3 className={cn("mt-3 flex items-center gap-1.5 px-3 pb-1 text-[0.7rem] uppercase tracking-wide", warning ? "text-status-warning" : "text-text-subtle")}>
      {icon}
      {children}
    </h3>
  );
}

function UnreadBadge({ count }: { count: number }) {
  if (count <= 0) return null;
  return (
    <span data-testid="unread-badge" className="ml-auto shrink-0 rounded-full bg-primary px-1.5 text-[0.65rem] font-bold text-primary-foreground">
      {count}
    </span>
  );
}

function Avatar({ peerId, status }: { peerId: string; status?: Parameters<typeof StatusDot>[0]["status"] }) {
  return (
    <span className="relative shrink-0">
      <Identicon publicKey={peerId} size={24} />
      {status && <StatusDot status={status} className="absolute -bottom-0.5 -right-0.5" />}
    </span>
  );
}

// A row is a button-like element; inner buttons stop their clicks from selecting it.
function Row({
  selected,
  onSelect,
  children,
  testId,
  indent,
}: {
  selected: boolean;
  onSelect?: () => void;
  children: ReactNode;
  testId?: string;
  indent?: boolean;
}) {
  return (
    <div
      role={onSelect ? "button" : undefined}
      tabIndex={onSelect ? 0 : undefined}
      aria-current={selected || undefined}
      data-testid={testId}
      onClick={onSelect}
      onKeyDown={(event) => {
        if (onSelect && (event.key === "Enter" || event.key === " ") && event.target === event.currentTarget) {
          event.preventDefault();
          onSelect();
        }
      }}
      className={cn(
        "flex min-w-0 items-center gap-2 px-3 py-1 text-xs",
        indent && "pl-6",
        onSelect && "cursor-pointer hover:bg-surface-2",
        selected && "bg-surface-3",
      )}
    >
      {children}
    </div>
  );
}

function stop(action: () => void) {
  return (event: { stopPropagation(): void }) => {
    event.stopPropagation();
    action();
  };
}

export const Sidebar = memo(function Sidebar({
  selectedPeerId,
  onSelectPeer,
  selectedNodeUrl,
  onSelectNode,
  settingsOpen,
  onToggleSettings,
  onCollapse,
  groups,
}: SidebarProps) {
  const net = useNetwork();
  const { identity, topology, peers } = net;
  const getPeerPresence = (peerId: string) => shownPresence(net.getPeerPresence(peerId), net.connected, net.connectedPeerIds.has(peerId));
  const unreachable = discoveryNotice(net.connected, net.reconnectAttempt);
  useStoreVersion(backEndState);
  const backEndStopped = backEndState.isStopped();
  const ownId = identity?.public_key ?? null;

  const contactsVersion = useContactsVersion();
  useContactRequestsVersion();
  useRemotePresenceVersion();
  const groupsVersion = useGroupsVersion(groups);
  const unread = useUnreadCounts();

  const [formOpen, setFormOpen] = useState(false);
  const [groupName, setGroupName] = useState("");
  const [ticked, setTicked] = useState<string[]>([]);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [peerIdInput, setPeerIdInput] = useState("");
  const [copied, copy] = useCopiedMark();

  const peerNames = useMemo(() => new Map(peers.map((peer) => [peer.peerId, peer.displayName])), [peers]);
  // Known servers change with the network map (the session adds its servers).
  const servers = useMemo(() => serverEntries(topology, getServerList()), [topology]);
  const groupList = useMemo(() => {
    void groupsVersion;
    return groups.getGroups();
  }, [groups, groupsVersion]);
  const { accepted, incoming } = useMemo(() => {
    void contactsVersion;
    return { accepted: contactsStore.getAcceptedContacts(), incoming: contactsStore.getIncomingContactRequests() };
  }, [contactsVersion]);
  // Of the messages the sidebar shows only the recent partners and the names
  // learnt from them (read again below): it redraws when one of those
  // changes, not at every message.
  const fromMessages = useMessagesSelection(() => {
    const recentIds = recentPeers({
      ownPeerId: ownId,
      conversationPeers,
      topology,
      acceptedContactIds: new Set(accepted.map((contact) => contact.peerId)),
      hasGroup: (id) => groups.hasGroup(id),
      findDisplayName,
    });
    const named = [...incoming.map((request) => request.peerId), ...accepted.map((contact) => contact.peerId), ...recentIds];
    // Peer ids are never empty: "" parts the ids from the names.
    return [...recentIds, "", ...named.map(displayNameOrUnknown)];
  }, sameItems);
  const recent = useMemo(() => fromMessages.slice(0, fromMessages.indexOf("")), [fromMessages]);
  const pending = contactRequestQueue.getPendingContactRequests();

  const select = useCallback(
    (id: string) => {
      clearUnread(id);
      onSelectPeer(id);
      onSelectNode(null);
    },
    [onSelectPeer, onSelectNode],
  );

  const closeDialog = useCallback(() => {
    setDialogOpen(false);
    setPeerIdInput("");
  }, []);

  const closeForm = () => {
    setFormOpen(false);
    setGroupName("");
    setTicked([]);
  };

  const createGroup = async () => {
    const name = groupName.trim();
    if (name === "" || ticked.length === 0) return;
    // A failure is left to the global error hooks; the form keeps its input.
    await net.createGroup(name, ticked);
    closeForm();
  };

  const unreadMarks = (id: string) => unread.get(id) ?? 0;
  const label = (id: string, text: ReactNode, extra?: ReactNode) => (
    <span className={cn("min-w-0 flex-1 truncate", unreadMarks(id) > 0 && "font-bold")}>
      {text}
      {extra}
    </span>
  );

  const welcome = showWelcome({
    hasIdentity: identity !== null,
    topology,
    contacts: accepted.length,
    incomingRequests: incoming.length,
    recent: recent.length,
    groups: groupList.length,
  });

  return (
    <nav aria-label="Sidebar" className="flex h-full min-h-0 flex-col bg-surface-1 font-mono">
      <div className="flex items-center gap-1 border-b border-border-subtle px-3 py-2">
        <span className="text-xs font-bold uppercase tracking-wider text-text-strong">corvalin</span>
        <span className="text-[0.65rem] uppercase text-text-subtle">v{APP_VERSION}</span>
        <button
          type="button"
          aria-label="Add contact"
          title="Add contact by peer ID"
          onClick={() => setDialogOpen(true)}
          className="ml-auto rounded p-1 text-text-subtle hover:bg-surface-2 hover:text-foreground"
        >
          <Plus className="size-4" />
        </button>
        <button type="button" aria-label="Collapse sidebar" title="Collapse sidebar" onClick={onCollapse} className="rounded p-1 text-text-subtle hover:bg-surface-2 hover:text-foreground">
          <PanelLeftClose className="size-4" />
        </button>
      </div>

      {backEndStopped && (
        <p role="alert" data-testid="back-end-stopped" className="border-b border-border-subtle bg-status-danger/10 px-3 py-1 text-xs text-status-danger">
          {BACK_END_STOPPED_TEXT}
        </p>
      )}
      {unreachable && !backEndStopped && (
        <p role="status" data-testid="discovery-unreachable" className="border-b border-border-subtle bg-status-warning/10 px-3 py-1 text-xs text-status-warning">
          {unreachable}
        </p>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto pb-3">
        {servers.map((server) => {
          const connected = server.url === net.connectedServerUrl;
          const serverPeers = (topology?.peers ?? []).filter((peer) => peer.serverUrl === server.url);
          return (
            <div key={server.url} data-testid="server-group">
              <Row
                testId="server-row"
                selected={selectedNodeUrl === server.url}
                onSelect={() => {
                  onSelectNode(server.url);
                  onSelectPeer(null);
                }}
              >
                <StatusDot
                  status={serverDotStatus(server.url, net.connectedServerUrl, net.hopping, net.connected)}
                  className={cn((net.hopping || (connected && !net.connected)) && "animate-pulse")}
                />
                <span className={cn("min-w-0 flex-1 truncate", connected && "font-bold text-text-strong")}>
                  {withoutScheme(server.url)}
                  {server.version !== undefined && ` (v${server.version})`}
                </span>
                <span className="shrink-0 text-text-subtle">({serverPeerCount(topology, server.url, ownId)}p)</span>
              </Row>
              {serverPeers.map((peer) => {
                const own = peer.peerId === ownId;
                const control = own ? null : requestControl(contactsStore.getContact(peer.peerId), pending, peer.peerId);
                const version = own ? undefined : net.peerVersions.get(peer.peerId);
                return (
                  <Row key={peer.peerId} testId="peer-row" indent selected={selectedPeerId === peer.peerId} onSelect={() => select(peer.peerId)}>
                    <Avatar peerId={peer.peerId} status={own ? "success" : presenceToStatus(getPeerPresence(peer.peerId))} />
                    {label(
                      peer.peerId,
                      peerNames.get(peer.peerId) ?? peer.displayName,
                      <>
                        {!own && isBotPeer(peer.peerId) && <Bot aria-label="Bot" className="ml-1 inline size-3" />}
                        {own && " (you)"}
                        {version !== undefined && ` (v${version})`}
                      </>,
                    )}
                    <UnreadBadge count={unreadMarks(peer.peerId)} />
                    {control?.kind === "button" && (
                      <button
                        type="button"
                        aria-label="Send contact request"
                        title="Send contact request"
                        onClick={stop(() => net.sendContactRequest(peer.peerId))}
                        className="shrink-0 rounded p-0.5 text-text-subtle hover:bg-surface-3 hover:text-foreground"
                      >
                        <UserPlus className="size-3.5" />
                      </button>
                    )}
                    {control?.kind === "text" && <span className="shrink-0 text-status-warning">{control.text}</span>}
                  </Row>
                );
              })}
            </div>
          );
        })}

        {peers.length === 0 && groupList.length === 0 && <p className="px-3 py-1 text-xs text-text-subtle">No peers online</p>}

        {groupList.length > 0 && (
          <section>
            <SectionHeader icon={<Users className="size-3" />}>groups</SectionHeader>
            {groupList.map((group) => (
              <Row key={group.id} testId="group-row" selected={selectedPeerId === group.id} onSelect={() => select(group.id)}>
                <Users className="size-4 shrink-0 text-text-subtle" />
                {label(group.id, group.name)}
                {unreadMarks(group.id) > 0 ? (
                  <UnreadBadge count={unreadMarks(group.id)} />
                ) : (
                  <span className="ml-auto shrink-0 text-text-subtle">{group.members.length}</span>
                )}
              </Row>
            ))}
          </section>
        )}

        <OutgoingRequests />

        {incoming.length > 0 && (
          <section>
            <SectionHeader icon={<UserPlus className="size-3" />} warning>
              contact requests
            </SectionHeader>
            {incoming.map((request) => (
              <Row key={request.peerId} testId="request-row" selected={false}>
                <Avatar peerId={request.peerId} />
                <span className="min-w-0 flex-1 truncate">{request.displayName !== "" ? request.displayName : displayNameOrUnknown(request.peerId)}</span>
                <button
                  type="button"
                  onClick={() => net.respondToContactRequest(request.peerId, true)}
                  className="shrink-0 rounded px-1.5 py-0.5 text-status-success hover:bg-surface-2"
                >
                  accept
                </button>
                <button
                  type="button"
                  onClick={() => net.respondToContactRequest(request.peerId, false)}
                  className="shrink-0 rounded px-1.5 py-0.5 text-status-danger hover:bg-surface-2"
                >
                  decline
                </button>
              </Row>
            ))}
          </section>
        )}

        {accepted.length > 0 && (
          <section>
            <SectionHeader icon={<UserPlus className="size-3" />}>contacts</SectionHeader>
            {accepted.map((contact) => {
              const presence = getPeerPresence(contact.peerId);
              const bot = isBotPeer(contact.peerId);
              const mark = `bot:${contact.peerId}`;
              return (
                <Row key={contact.peerId} testId="contact-row" selected={selectedPeerId === contact.peerId} onSelect={() => select(contact.peerId)}>
                  <Avatar peerId={contact.peerId} status={presenceToStatus(presence)} />
                  {label(
                    contact.peerId,
                    contactLabel(contact, peerNames, displayNameOrUnknown),
                    <>
                      {bot && <Bot aria-label="Bot" className="ml-1 inline size-3" />}
                      {presenceSuffix(presence)}
                    </>,
                  )}
                  {bot && (
                    <button
                      type="button"
                      aria-label="Share bot ID"
                      title="Share bot ID"
                      onClick={stop(() => copy(mark, contact.peerId))}
                      className="flex shrink-0 items-center gap-1 rounded p-0.5 text-text-subtle hover:bg-surface-3"
                    >
                      {copied === mark ? (
                        <>
                          <Check className="size-3 text-status-success" /> Bot ID copied!
                        </>
                      ) : (
                        <Share2 className="size-3" />
                      )}
                    </button>
                  )}
                  <UnreadBadge count={unreadMarks(contact.peerId)} />
                </Row>
              );
            })}
          </section>
        )}

        {recent.length > 0 && (
          <section>
            <SectionHeader icon={null}>recent</SectionHeader>
            {recent.map((id) => (
              <Row key={id} testId="recent-row" selected={selectedPeerId === id} onSelect={() => select(id)}>
                <Avatar peerId={id} status="neutral" />
                {label(
                  id,
                  displayNameOrUnknown(id),
                  <>
                    {isBotPeer(id) && <Bot aria-label="Bot" className="ml-1 inline size-3" />}
                    {" (offline)"}
                  </>,
                )}
                <UnreadBadge count={unreadMarks(id)} />
              </Row>
            ))}
          </section>
        )}

        {peers.length > 1 &&
          (formOpen ? (
            <form
              className="mx-3 mt-3 flex flex-col gap-1.5 rounded border border-border-subtle p-2 text-xs"
              onSubmit={(event) => {
                event.preventDefault();
                void createGroup();
              }}
            >
              <input
                value={groupName}
                placeholder="Group name..."
                aria-label="Group name"
                maxLength={MAX_GROUP_NAME_LENGTH}
                onChange={(event) => setGroupName(event.target.value)}
                className="rounded border border-input bg-surface-0 px-2 py-1"
              />
              {/* The creator is a member anyway; the session lists this device among the peers. */}
              {peers.filter((peer) => peer.peerId !== ownId).map((peer) => (
                <label key={peer.peerId} className="flex items-center gap-1.5">
                  <input
                    type="checkbox"
                    checked={ticked.includes(peer.peerId)}
                    onChange={(event) =>
                      setTicked((list) => (event.target.checked ? [...list, peer.peerId] : list.filter((id) => id !== peer.peerId)))
                    }
                  />
                  <span className="truncate">{peer.displayName}</span>
                </label>
              ))}
              <div className="flex gap-2">
                <button type="submit" className="rounded bg-primary px-2 py-0.5 text-primary-foreground">
                  create
                </button>
                <button type="button" onClick={closeForm} className="rounded border border-input px-2 py-0.5">
                  cancel
                </button>
              </div>
            </form>
          ) : (
            <button
              type="button"
              onClick={() => setFormOpen(true)}
              className="mx-3 mt-3 w-[calc(100%-1.5rem)] rounded border border-dashed border-border-subtle py-1 text-xs text-text-subtle hover:bg-surface-2"
            >
              + new group
            </button>
          ))}

        {welcome && ownId && (
          <div data-testid="welcome" className="mx-3 mt-6 flex flex-col items-center gap-2 text-center text-xs">
            <UserPlus className="size-10 text-text-subtle" aria-hidden="true" />
            <h2 className="text-sm font-bold text-text-strong">Welcome to corvalin</h2>
            <p className="text-text-subtle">You haven't added any contacts yet. Share your peer ID to get started.</p>
            <div className="w-full rounded border border-border-subtle p-2">
              <p className="text-text-subtle">Your Peer ID:</p>
              <div className="flex items-center justify-center gap-1">
                <code>{ownId.slice(0, 16)}...</code>
                <button
                  type="button"
                  title="Copy full peer ID"
                  aria-label="Copy full peer ID"
                  onClick={() => copy(OWN_ID_MARK, ownId)}
                  className="flex items-center gap-1 rounded p-0.5 hover:bg-surface-2"
                >
                  {copied === OWN_ID_MARK ? (
                    <>
                      <Check className="size-3 text-status-success" /> Copied!
                    </>
                  ) : (
                    <Copy className="size-3" />
                  )}
                </button>
              </div>
            </div>
            <p className="text-text-subtle">Share this with friends to connect</p>
            <div className="text-left text-text-subtle">
              <p>To add contacts:</p>
              <p>1. Click the + button above</p>
              <p>2. Enter their peer ID</p>
              <p>3. Send a contact request</p>
            </div>
          </div>
        )}
      </div>

      {identity && (
        <footer className="flex items-center gap-2 border-t border-border-subtle px-3 py-2 text-xs">
          <Identicon publicKey={identity.public_key} size={20} className="shrink-0" />
          <span data-testid="own-identity" title={`Your Peer ID: ${identity.public_key}`} className="min-w-0 flex-1 truncate">
            <span data-testid="own-name">{identity.display_name}</span> · <span data-testid="own-fingerprint">{identity.fingerprint}</span>
          </span>
          <button
            type="button"
            aria-label="Copy your peer ID"
            title="Copy your peer ID"
            onClick={() => copy(OWN_ID_MARK, identity.public_key)}
            className="flex shrink-0 items-center gap-1 rounded p-1 text-text-subtle hover:bg-surface-2"
          >
            {copied === OWN_ID_MARK ? (
              <>
                <Check className="size-3.5 text-status-success" /> Peer ID copied!
              </>
            ) : (
              <Copy className="size-3.5" />
            )}
          </button>
          <button
            type="button"
            aria-label="Settings"
            title="Settings"
            aria-pressed={settingsOpen}
            onClick={onToggleSettings}
            className={cn("shrink-0 rounded p-1 hover:bg-surface-2", settingsOpen ? "bg-surface-3 text-foreground" : "text-text-subtle")}
          >
            <Settings className="size-3.5" />
          </button>
        </footer>
      )}

      {dialogOpen && (
        <AddContactDialog
          ownPeerId={ownId}
          value={peerIdInput}
          onChange={setPeerIdInput}
          onClose={closeDialog}
          onSend={(peerId) => {
            net.sendContactRequest(peerId);
            closeDialog();
          }}
        />
      )}
    </nav>
  );
});
