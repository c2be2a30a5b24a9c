// The user's microphone and speaker choice, kept in local storage, and the
// list of audio devices the settings view offers. An absent key means the
// system's default device.

export const AUDIO_INPUT_KEY = "corvalin:audioInputDeviceId";
export const AUDIO_OUTPUT_KEY = "corvalin:audioOutputDeviceId";

export type DeviceStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/** One device as the web view enumerates it. */
export interface AudioDeviceInfo {
  deviceId: string;
  kind: string;
  label: string;
  groupId?: string;
}

export interface AudioDeviceList {
  inputs: AudioDeviceInfo[];
  outputs: AudioDeviceInfo[];
}

/** The part of the web view's media devices the list needs. */
export interface AudioMediaDevices {
  getUserMedia(constraints: { audio: boolean; video?: boolean }): Promise<{ getTracks(): Array<{ stop(): void }> }>;
  enumerateDevices(): Promise<AudioDeviceInfo[]>;
}

function pageStorage(): DeviceStorage | undefined {
  try {
    return globalThis.localStorage as DeviceStorage | undefined;
  } catch {
    // A page whose storage is blocked reads as "nothing chosen".
    return undefined;
  }
}

function read(key: string, storage: DeviceStorage | undefined): string | null {
  try {
    const value = storage?.getItem(key) ?? null;
    return value === "" ? null : value;
  } catch {
    return null;
  }
}

function write(key: string, id: string | null | undefined, storage: DeviceStorage | undefined): void {
  if (!storage) return;
  if (typeof id === "string" && id.length > 0) storage.setItem(key, id);
  else storage.removeItem(key);
}

export function getAudioInputDeviceId(storage: DeviceStorage | undefined = pageStorage()): string | null {
  return read(AUDIO_INPUT_KEY, storage);
}

export function getAudioOutputDeviceId(storage: DeviceStorage | undefined = pageStorage()): string | null {
  return read(AUDIO_OUTPUT_KEY, storage);
}

/** Stores a non-empty id; an empty or missing id goes back to the system default. */
export function setAudioInputDeviceId(id: string | null | undefined, storage: DeviceStorage | undefined = pageStorage()): void {
  write(AUDIO_INPUT_KEY, id, storage);
}

export function setAudioOutputDeviceId(id: string | null | undefined, storage: DeviceStorage | undefined = pageStorage()): void {
  write(AUDIO_OUTPUT_KEY, id, storage);
}

function pageMediaDevices(): AudioMediaDevices | undefined {
  return (globalThis.navigator as { mediaDevices?: AudioMediaDevices } | undefined)?.mediaDevices;
}

/**
 * The microphones and speakers in enumeration order. A short audio request
 * comes first because the web view hides device labels (and often the
 * devices themselves) until the page has been granted access once; any
 * failure gives two empty lists.
 */
export async function listAudioDevices(media: AudioMediaDevices | undefined = pageMediaDevices()): Promise<AudioDeviceList> {
  try {
    if (!media) throw new Error("no media devices");
    const probe = await media.getUserMedia({ audio: true });
    for (const track of probe.getTracks()) track.stop();
    const devices = await media.enumerateDevices();
    return {
      inputs: devices.filter((d) => d.kind === "audioinput"),
      outputs: devices.filter((d) => d.kind === "audiooutput"),
    };
  } catch {
    return { inputs: [], outputs: [] };
  }
}

/** The same operations as one object, for callers that take the preferences as a unit. */
export const AudioDevicePrefs = {
  getAudioInputDeviceId,
  getAudioOutputDeviceId,
  setAudioInputDeviceId,
  setAudioOutputDeviceId,
  listAudioDevices,
};
