// Desktop notifications and the notification sound, one instance each for
// the page.

import { createNotificationService } from "./notificationService";
import { createNotificationSound } from "./notificationSound";

export * from "./platform";
export * from "./notificationService";
export * from "./notificationSound";

export const NotificationService = createNotificationService();
export const NotificationSound = createNotificationSound();

export const {
  getNotificationsEnabled,
  setNotificationsEnabled,
  getBotAutoApprovalEnabled,
  needsOwnAsk,
  answerOwnAsk,
  initNotificationPermission,
  notifyMessage,
  notifyContactRequest,
  notifyContactAccepted,
} = NotificationService;

export const { prepareNotificationSound, playNotificationSound, getSoundsEnabled, setSoundsEnabled } =
  NotificationSound;
