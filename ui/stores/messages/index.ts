// The page's message, reaction and unread stores: one instance each, made at
// load and kept for the life of the page. The named functions below are the
// instances' own operations, for callers that import them one by one.

import { createMessageStore } from "./messageStore";
import { createReactionStore } from "./reactionStore";
import { createUnreadStore } from "./unreadStore";

export * from "./messageStore";
export * from "./reactionStore";
export * from "./unreadStore";

export const ReactionStore = createReactionStore();
export const UnreadStore = createUnreadStore();
export const MessageStore = createMessageStore({ reactions: ReactionStore });

export const {
  createMessage,
  createFileOfferEntry,
  addMessage,
  persistMessage,
  markSent,
  markDelivered,
  markRead,
  markFailed,
  clearFailed,
  isSent,
  isFailed,
  getDeliveryStatus,
  getMessage,
  getConversation,
  getGroupConversation,
  getConversationIds,
  knownMessageIds,
  missingMessages,
  receivedMessageIds,
  receivedMessageIdsSince,
  groupReceivedMessageIds,
  unsentMessages,
  conversationPeers,
  subscribeMessages,
  getMessagesVersion,
  editMessage,
  deleteMessage,
  deleteConversation,
  clearAllMessages,
  getCachedPlaintext,
  cachePlaintext,
  decryptConversation,
  indexForSearch,
  searchMessages,
  setDisplayName,
  loadDisplayNames,
  findDisplayName,
  displayNameOrUnknown,
  loadMessages,
  whenWhole,
  hasOlderMessages,
  hasOlderGroupMessages,
  loadOlderMessages,
  loadOlderGroupMessages,
  loadDeletedIds,
  loadNewMessages,
  setDisappearingTimer,
  getDisappearingTimer,
  sweepExpiredMessages,
  startExpirySweep,
  setGroupLookup,
} = MessageStore;

export const {
  addReaction,
  removeReaction,
  hasReaction,
  getReactions,
  getReactionEntries,
  subscribeReactions,
  getReactionsVersion,
  loadReactions,
  forgetReactions,
  clearReactions,
} = ReactionStore;

export const { incrementUnread, clearUnread, setReading, getUnreadCounts, subscribeUnread, getUnreadVersion } = UnreadStore;
