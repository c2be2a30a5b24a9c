// The page's areas as the session drives them: the page-wide stores and the
// protocol areas built for one session (the contact flows keep their
// per-session set of requests sent). Areas the interface does not have yet
// are left out, so their steps are skipped and their operations do nothing.

import { getBotAutoApprovalEnabled, notifyContactAccepted, notifyContactRequest, NotificationService, NotificationSound } from "../notifications";
import { MessageStore, ReactionStore, UnreadStore } from "../../stores/messages";
import { contactRequestQueue, contactsStore } from "../../stores/contacts";
import { groupsStore } from "../../stores/groups";
import { createGroupMessaging } from "../groups/groupMessaging";
import type { ContactRequestQueue, ContactsStore } from "../../stores/contacts";
import type { ContactRecord } from "../../base/records";
import { isBotPeer } from "../discovery/presenceTracker";
import { createContactFlows } from "../messaging/contactFlows";
import type { ContactNotificationAccess } from "../messaging/contactFlows";
import { createDirectMessaging } from "../messaging/directMessaging";
import * as commands from "../../base/commands";
import { createSyncCoordinator } from "../sync";
import { createSyncedIntake } from "../sync/intake";
import { createReactionForwarding } from "../sync/reactionForwarding";
import { pushOnLocalChange } from "../sync/localChanges";
import { log } from "../../base/log";
import { fileArea } from "../files";
import { SyncOutbox } from "../../stores/sync";
import type { ContactArea, GroupArea, MessagingArea, SessionAreas, SyncArea } from "./areas";
import type { NetworkSession } from "./session";
import { createCallArea } from "../calls/callArea";
import { wire } from "../../stores/session/wire";
import { identityRotations, OWN_ROTATIONS_SETTING, PEER_ROTATION_RECORDS_SETTING, PEER_ROTATIONS_SETTING } from "../rotation/identityRotations";
import { CONTACTS_MIGRATION_SETTING, DECLINED_CONTACTS_SETTING } from "../../stores/contacts/contactsStore";
import { LEFT_GROUPS_SETTING, ROTATED_MEMBERS_SETTING } from "../../stores/groups/groupsStore";
import { GROUP_INVITES_SETTING } from "../../stores/groups/groupInvites";
import { loadRetiredIdsFor, RETIRED_IDS_SETTING } from "../identity/retiredIds";

export interface ContactAreaParts {
  store: Pick<
    ContactsStore,
    "loadContacts" | "migrateKnownKeysToContacts" | "getContact" | "getAcceptedContacts" | "subscribeContacts" | "addContact" | "updateContactStatus" | "removeContact" | "isDeclined" | "declineContactRequest" | "moveContact"
  >;
  queue: ContactRequestQueue;
  names: { setDisplayName(peerId: string, name: string): void };
  notifications: ContactNotificationAccess;
  isBotPeer(peerId: string): boolean;
}

/** The contact list, its request queue and this session's contact flows, as one area. */
export function contactArea(
  session: NetworkSession,
  parts: ContactAreaParts,
): ContactArea & { takeSyncedContacts(accepted: readonly ContactRecord[]): Promise<void> } {
  const { store, queue } = parts;
  const flows = createContactFlows({
    contacts: store,
    queue,
    names: parts.names,
    notifications: parts.notifications,
    isBotPeer: parts.isBotPeer,
    getDiscoveryClient: () => session.client,
  });
  return {
    loadContacts: () => store.loadContacts(),
    migrateKnownKeysToContacts: () => store.migrateKnownKeysToContacts(),
    getContact: (peerId) => store.getContact(peerId),
    getAcceptedContacts: () => store.getAcceptedContacts(),
    subscribeContacts: (callback) => store.subscribeContacts(callback),
    setContactRequestSender: (sender) => queue.setContactRequestSender(sender),
    clearContactRequestQueue: () => queue.clearContactRequestQueue(),
    contactRequestsSent: flows.contactRequestsSent,
    sendContactRequest: flows.sendContactRequest,
    respondToContactRequest: flows.respondToContactRequest,
    receiveRelayedContactRequest: flows.receiveRelayedContactRequest,
    contactStepsOnChannelOpen: flows.contactStepsOnChannelOpen,
    takeSyncedContacts: flows.takeSyncedContacts,
    moveContact: (oldPeerId, newPeerId) => store.moveContact(oldPeerId, newPeerId),
    peerHandlers: flows.peerHandlers,
  };
}

export function pageAreas(session: NetworkSession): SessionAreas {
  const contacts = contactArea(session, {
    store: contactsStore,
    queue: contactRequestQueue,
    names: MessageStore,
    notifications: { notifyContactRequest, notifyContactAccepted, getBotAutoApprovalEnabled },
    isBotPeer,
  });

  const outbox = new SyncOutbox();
  const sync: SyncArea = createSyncCoordinator({
    commands,
    messages: MessageStore,
    groups: groupsStore,
    outbox,
    intake: createSyncedIntake({
      contacts: {
        takeStoredContacts: async () => {
          await contactsStore.takeStoredContacts();
          await contacts.takeSyncedContacts(contactsStore.getAcceptedContacts());
        },
      },
      groups: {
        getGroups: groupsStore.getGroups,
        // A group, member list or key changed on the other device reaches the
        // members this device holds the channel to: invitations and removal
        // notices go out from here too.
        takeSynced: async () => {
          const fresh = await groupsStore.takeSynced();
          const own = session.localPeerId;
          for (const peerId of session.connMgr.getConnectedPeerIds()) {
            if (peerId === own) continue;
            await groups.redistributeGroupKeys(session.sendContext(), peerId);
          }
          return fresh;
        },
      },
      messages: MessageStore,
      reactions: ReactionStore,
      forwarding: createReactionForwarding({ messages: MessageStore, storedMessage: commands.dbGetMessage, groups: groupsStore }),
    }),
  });
  // Every change here to a replicated table tells the user's other device.
  commands.observeCommands(pushOnLocalChange(() => sync.schedulePush(session.syncContext())));

  const messaging: MessagingArea = createDirectMessaging({
    store: MessageStore,
    reactions: ReactionStore,
    unread: UnreadStore,
    groups: groupsStore,
    schedulePush: (ctx) => sync.schedulePush(ctx),
    outbox,
    onGroupPost: (ctx, peerId, message) => groupMessaging.checkGroupPost(ctx, peerId, message),
    onGap: (peerId) => sync.requestOnGap?.(session.syncContext(), peerId),
    notifications: {
      notifyMessage: (title, body) => NotificationService.notifyMessage(title, body),
      playNotificationSound: () => NotificationSound.playNotificationSound(),
    },
  });

  // Messages are filed under their group only when the group is held as they are indexed.
  MessageStore.setGroupLookup(groupsStore.hasGroup);
  const groupMessaging = createGroupMessaging({
    groups: groupsStore,
    messages: MessageStore,
    reactions: ReactionStore,
    onGap: (peerId) => sync.requestOnGap?.(session.syncContext(), peerId),
  });
  const groups: GroupArea = {
    ...groupMessaging,
    replaceMember: groupsStore.replaceMember,
    subscribeGroups: groupsStore.subscribe,
  };

  // One call controller per session; it reads the session's live state at each use.
  const calls = session.callBridge
    ? createCallArea({
        bridgeRef: session.callBridge,
        getConnection: (peerId) => session.connMgr.get(peerId),
        wire,
        isBotPeer,
        isRelayConnected: () => session.getContext().connected,
        localPeerId: () => session.localPeerId,
      })
    : undefined;

  return {
    startSettings: [
      LEFT_GROUPS_SETTING,
      ROTATED_MEMBERS_SETTING,
      GROUP_INVITES_SETTING,
      DECLINED_CONTACTS_SETTING,
      CONTACTS_MIGRATION_SETTING,
      RETIRED_IDS_SETTING,
      OWN_ROTATIONS_SETTING,
      PEER_ROTATIONS_SETTING,
      PEER_ROTATION_RECORDS_SETTING,
    ],
    notifications: {
      initNotificationPermission: () => NotificationService.initNotificationPermission(),
      prepareNotificationSound: () => NotificationSound.prepareNotificationSound(),
    },
    messages: {
      // The user's messages sent under a retired id are taken as the user's own from the first page on.
      loadMessages: (start) => {
        const ownPeerId = start?.ownPeerId ?? commands.getIdentityInfo().then((info) => info.public_key);
        const retired = loadRetiredIdsFor(ownPeerId);
        const aliases = ownPeerId
          .then(async (own) => {
            if (!own) throw new Error("no own peer id");
            MessageStore.setOwnAliases(await retired, own);
          })
          .catch((err) => log.db.warn("failed to load retired own ids:", err));
        return MessageStore.loadMessages({
          ownPeerId: ownPeerId.catch(() => ""),
          after: Promise.all([start?.after, aliases]),
          onShown: start?.onShown,
        });
      },
      holdOlderPages: MessageStore.holdOlderPages,
      loadDisplayNames: MessageStore.loadDisplayNames,
      setDisplayName: MessageStore.setDisplayName,
      groupReceivedMessageIds: MessageStore.groupReceivedMessageIds,
      setPeerAliases: MessageStore.setPeerAliases,
    },
    contacts,
    messaging,
    groups,
    sync,
    calls,
    rotations: identityRotations,
    files: fileArea({
      channels: {
        bufferedAmount: (peerId) => {
          const conn = session.connMgr.get(peerId);
          return conn?.isOpen ? conn.bufferedAmount : null;
        },
        maxMessageSize: (peerId) => session.connMgr.maxMessageSize(peerId),
        whenBufferedAtMost: (peerId, limit) => {
          const conn = session.connMgr.get(peerId);
          return conn?.isOpen ? conn.whenBufferedAmountAtMost(limit) : Promise.resolve(false);
        },
      },
      entries: MessageStore,
    }),
  };
}
