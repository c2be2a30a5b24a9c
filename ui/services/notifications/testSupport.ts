// A stand-in for the web view and the shell: storage in a map, a window focus
// switch, a recording notification interface, and audio items the test
// drives by hand.

import { vi } from "vitest";
import type { AudioItem, NotificationPlatform, WebNotificationApi, WebPermission } from "./platform";

export interface Shown {
  title: string;
  body: string | undefined;
}

export interface RecordingNotification extends WebNotificationApi {
  permission: WebPermission;
  shown: Shown[];
  requestPermission: ReturnType<typeof vi.fn<() => Promise<WebPermission>>>;
  /** Makes the next `n` constructions throw, as a web view that refuses would. */
  failNext(n: number): void;
}

/** A notification interface that records what it was asked to show. */
export function recordingNotification(permission: WebPermission, answer: WebPermission = permission): RecordingNotification {
  let failures = 0;
  const shown: Shown[] = [];
  const Recording = function (this: unknown, title: string, options?: { body?: string }) {
    if (failures > 0) {
      failures--;
      throw new Error("notification refused");
    }
    shown.push({ title, body: options?.body });
  } as unknown as RecordingNotification;
  Recording.permission = permission;
  Recording.shown = shown;
  Recording.requestPermission = vi.fn(async () => {
    Recording.permission = answer;
    return answer;
  });
  Recording.failNext = (n) => {
    failures = n;
  };
  return Recording;
}

export class FakeAudio implements AudioItem {
  volume = 1;
  currentTime = 12;
  preload = "";
  readonly listeners = new Map<string, (() => void)[]>();
  readonly play = vi.fn<() => Promise<void>>(async () => {});
  constructor(readonly src: string) {}
  addEventListener(type: string, listener: () => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  emit(type: string): void {
    for (const listener of this.listeners.get(type) ?? []) listener();
  }
}

export interface FakePlatform extends NotificationPlatform {
  items: Map<string, string>;
  focused: boolean;
  web: RecordingNotification | undefined;
  shellAnswer: () => Promise<boolean>;
  audios: FakeAudio[];
  audioSupported: boolean;
  storageBroken: boolean;
}

/** `null` stands for a web view without a notification interface. */
export function fakePlatform(web: RecordingNotification | null = recordingNotification("granted")): FakePlatform {
  const platform: FakePlatform = {
    items: new Map(),
    focused: false,
    web: web ?? undefined,
    shellAnswer: async () => false,
    audios: [],
    audioSupported: true,
    storageBroken: false,
    storage: () => {
      if (platform.storageBroken) throw new Error("storage is blocked");
      return {
        getItem: (key: string) => platform.items.get(key) ?? null,
        setItem: (key: string, value: string) => void platform.items.set(key, value),
      };
    },
    hasFocus: () => platform.focused,
    webNotification: () => platform.web,
    shellPermissionGranted: () => platform.shellAnswer(),
    createAudio: (src) => {
      if (!platform.audioSupported) throw new Error("no audio");
      const audio = new FakeAudio(src);
      platform.audios.push(audio);
      return audio;
    },
  };
  return platform;
}
