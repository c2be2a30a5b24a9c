// Desktop notifications for received messages and for contact requests and
// their acceptance, the switch that turns them off, the permission to show
// them, and the switch that lets bots' contact requests through unasked.
// Nothing here fails outward: a failure is logged and, where the web view's
// own interface can still show the notification, it is shown directly.

import { log } from "../../base/log";
import { webPlatform, type NotificationPlatform } from "./platform";

export const NOTIFICATIONS_KEY = "corvalin:notifications";
export const BOT_AUTO_APPROVE_KEY = "corvalin:bot-auto-approve";
/** "true" once the user answered the program's own question about notifications. */
export const NOTIFICATIONS_ASKED_KEY = "corvalin:notifications-asked";

/** Names a peer without a display name by the start of its id. */
function requesterName(displayName: string, peerId: string): string {
  return displayName !== "" ? displayName : peerId.slice(0, 8);
}

export function createNotificationService(platform: NotificationPlatform = webPlatform) {
  function getNotificationsEnabled(): boolean {
    return platform.storage().getItem(NOTIFICATIONS_KEY) !== "false";
  }

  function setNotificationsEnabled(flag: boolean): void {
    platform.storage().setItem(NOTIFICATIONS_KEY, flag ? "true" : "false");
  }

  /**
   * Whether the program should ask, in its own words, if notifications are
   * wanted. The program's window lets its origin notify from the start (so
   * the browser never asks in its words, naming a loopback address), and
   * the user answers here once; the answer is kept with the other settings.
   * Where the web view has not decided (a plain browser), its own request is
   * the question, as before.
   */
  function needsOwnAsk(): boolean {
    if (platform.webNotification()?.permission !== "granted") return false;
    const storage = platform.storage();
    return storage.getItem(NOTIFICATIONS_ASKED_KEY) !== "true" && storage.getItem(NOTIFICATIONS_KEY) === null;
  }

  function answerOwnAsk(allow: boolean): void {
    setNotificationsEnabled(allow);
    platform.storage().setItem(NOTIFICATIONS_ASKED_KEY, "true");
  }

  function getBotAutoApprovalEnabled(): boolean {
    return platform.storage().getItem(BOT_AUTO_APPROVE_KEY) === "true";
  }

  async function permissionGranted(): Promise<boolean> {
    const web = platform.webNotification();
    if (web && web.permission !== "default") return web.permission === "granted";
    return platform.shellPermissionGranted();
  }

  async function requestPermission(): Promise<boolean> {
    const web = platform.webNotification();
    if (!web) throw new Error("notifications are not supported");
    return (await web.requestPermission()) === "granted";
  }

  function show(title: string, body: string): void {
    const web = platform.webNotification();
    if (!web) throw new Error("notifications are not supported");
    new web(title, { body });
  }

  async function showWithPermission(title: string, body: string): Promise<void> {
    let granted = await permissionGranted();
    if (!granted) granted = await requestPermission();
    if (granted) show(title, body);
  }

  /** The fallback after a failure: show only when the web view itself already allows it. */
  function showIfWebGranted(title: string, body: string): void {
    const web = platform.webNotification();
    if (web?.permission === "granted") new web(title, { body });
  }

  // The switch is read before anything that may fail: an unreadable storage
  // fails the caller rather than showing what the user may have turned off.
  async function notifyMessage(title: string, body: string): Promise<void> {
    if (!getNotificationsEnabled() || platform.hasFocus()) return;
    try {
      await showWithPermission(title, body);
    } catch (err) {
      log.app.warn("failed to send notification", err);
      try {
        const web = platform.webNotification();
        if (!web) return;
        if (web.permission === "default") {
          await web.requestPermission();
          return;
        }
        showIfWebGranted(title, body);
      } catch {
        // The web view refused as well; there is nothing further to try.
      }
    }
  }

  async function notifyContact(
    title: string,
    body: string,
    peerId: string,
    sentLog: string,
    failureLog: string,
  ): Promise<void> {
    if (!getNotificationsEnabled()) return;
    try {
      await showWithPermission(title, body);
      log.app.info(sentLog, peerId.slice(0, 8));
    } catch (err) {
      log.app.warn(failureLog, err);
      try {
        showIfWebGranted(title, body);
      } catch {
        // The web view refused as well; there is nothing further to try.
      }
    }
  }

  /** Shown whether or not the window has the focus: a request waits for an answer. */
  function notifyContactRequest(displayName: string, peerId: string): Promise<void> {
    return notifyContact(
      "Contact Request",
      `${requesterName(displayName, peerId)} wants to add you as a contact`,
      peerId,
      "sent contact request notification for",
      "failed to send contact request notification",
    );
  }

  function notifyContactAccepted(displayName: string, peerId: string): Promise<void> {
    return notifyContact(
      "Contact Request Accepted",
      `${requesterName(displayName, peerId)} accepted your contact request`,
      peerId,
      "sent contact accepted notification for",
      "failed to send contact accepted notification",
    );
  }

  async function initNotificationPermission(): Promise<void> {
    try {
      if (!(await permissionGranted())) await requestPermission();
    } catch (err) {
      log.app.warn("failed to request notification permission", err);
      try {
        const web = platform.webNotification();
        if (web?.permission === "default") await web.requestPermission();
      } catch {
        // The web view refused as well; the next notification asks again.
      }
    }
  }

  return {
    getNotificationsEnabled,
    setNotificationsEnabled,
    getBotAutoApprovalEnabled,
    needsOwnAsk,
    answerOwnAsk,
    initNotificationPermission,
    notifyMessage,
    notifyContactRequest,
    notifyContactAccepted,
  };
}

export type NotificationServiceApi = ReturnType<typeof createNotificationService>;
