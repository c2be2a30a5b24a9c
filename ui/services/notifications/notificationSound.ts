// A short sound for a message that arrives while the window is in the
// background. The sound is prepared once per start-up and plays only after
// the web view said it can play it through; until then, or without the
// file, nothing plays and nothing else is affected.

import { log } from "../../base/log";
import { webPlatform, type AudioItem, type NotificationPlatform } from "./platform";

export const NOTIFICATION_SOUND_PATH = "/sounds/notification.mp3";
export const NOTIFICATION_SOUND_VOLUME = 0.5;
export const SOUNDS_KEY = "corvalin:sounds";

export function createNotificationSound(platform: NotificationPlatform = webPlatform) {
  let prepared: AudioItem | null = null;

  function getSoundsEnabled(): boolean {
    return platform.storage().getItem(SOUNDS_KEY) !== "false";
  }

  function setSoundsEnabled(flag: boolean): void {
    platform.storage().setItem(SOUNDS_KEY, flag ? "true" : "false");
  }

  function prepareNotificationSound(): void {
    let item: AudioItem;
    try {
      item = platform.createAudio(NOTIFICATION_SOUND_PATH);
      item.volume = NOTIFICATION_SOUND_VOLUME;
      item.preload = "auto";
    } catch {
      log.dev.info("audio not supported in this environment");
      return;
    }
    item.addEventListener("canplaythrough", () => {
      prepared = item;
    }, { once: true });
    item.addEventListener("error", () => {
      log.dev.info("notification sound not available (file missing)");
    }, { once: true });
  }

  function playNotificationSound(): void {
    if (!getSoundsEnabled() || platform.hasFocus() || !prepared) return;
    try {
      prepared.currentTime = 0;
      const playing = prepared.play();
      // A refused autoplay or a decoding failure only costs this one sound.
      if (playing && typeof playing.catch === "function") playing.catch(() => {});
    } catch {
      // As above.
    }
  }

  return { prepareNotificationSound, playNotificationSound, getSoundsEnabled, setSoundsEnabled };
}

export type NotificationSoundApi = ReturnType<typeof createNotificationSound>;
