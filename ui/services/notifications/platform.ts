// What notifications and the sound need of the web view and the shell, in
// one seam so tests can stand in for it. Every member is looked up at the
// moment of use, so a notification interface installed later (an end-to-end
// test's recorder) is the one that is used.

import { isNotificationPermissionGranted } from "../../base/shell";

export type WebPermission = "default" | "granted" | "denied";

/** The web view's notification interface: its constructor with the permission members. */
export interface WebNotificationApi {
  readonly permission: WebPermission;
  requestPermission(): Promise<WebPermission>;
  new (title: string, options?: { body?: string }): unknown;
}

/** One playable sound item of the web view. */
export interface AudioItem {
  volume: number;
  currentTime: number;
  preload: string;
  play(): Promise<void> | void;
  addEventListener(type: string, listener: () => void, options?: { once?: boolean }): void;
}

export interface NotificationPlatform {
  /** Not guarded: a storage failure is the caller's failure. */
  storage(): Pick<Storage, "getItem" | "setItem">;
  /** Whether the window has the input focus. */
  hasFocus(): boolean;
  /** The notification interface, or undefined when the web view has none. */
  webNotification(): WebNotificationApi | undefined;
  /** The shell's answer when the web view has not decided yet. */
  shellPermissionGranted(): Promise<boolean>;
  /** A new audio item for the address; throws when the web view cannot play audio. */
  createAudio(src: string): AudioItem;
}

function windowStorage(): Storage {
  const storage = globalThis.localStorage as Storage | undefined;
  if (!storage) throw new Error("local storage is not available");
  return storage;
}

export const webPlatform: NotificationPlatform = {
  storage: windowStorage,
  hasFocus: () => globalThis.document?.hasFocus?.() ?? false,
  webNotification: () => (globalThis as { Notification?: WebNotificationApi }).Notification,
  shellPermissionGranted: isNotificationPermissionGranted,
  createAudio(src) {
    const AudioCtor = (globalThis as { Audio?: new (src: string) => AudioItem }).Audio;
    if (typeof AudioCtor !== "function") throw new Error("audio is not supported");
    return new AudioCtor(src);
  },
};
