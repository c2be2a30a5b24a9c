import { describe, expect, it } from "vitest";
import {
  AUDIO_INPUT_KEY,
  AUDIO_OUTPUT_KEY,
  getAudioInputDeviceId,
  getAudioOutputDeviceId,
  listAudioDevices,
  setAudioInputDeviceId,
  setAudioOutputDeviceId,
  type AudioDeviceInfo,
  type AudioMediaDevices,
  type DeviceStorage,
} from "./audioDevices";

function memoryStorage(initial: Record<string, string> = {}): DeviceStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, String(v)),
    removeItem: (k) => void data.delete(k),
  };
}

describe("audio device preferences", () => {
  const sides = [
    { name: "input", key: AUDIO_INPUT_KEY, get: getAudioInputDeviceId, set: setAudioInputDeviceId, other: AUDIO_OUTPUT_KEY },
    { name: "output", key: AUDIO_OUTPUT_KEY, get: getAudioOutputDeviceId, set: setAudioOutputDeviceId, other: AUDIO_INPUT_KEY },
  ];

  it.each(sides)("$name: stores a chosen id under its own key only", ({ key, get, set, other }) => {
    const storage = memoryStorage();
    expect(get(storage)).toBeNull();
    set("dev-42", storage);
    expect(storage.data.get(key)).toBe("dev-42");
    expect(storage.data.has(other)).toBe(false);
    expect(get(storage)).toBe("dev-42");
  });

  it.each(sides.flatMap((s) => [
    { ...s, value: "" as string | null | undefined },
    { ...s, value: null },
    { ...s, value: undefined },
  ]))("$name: $value goes back to the system default", ({ key, get, set, value }) => {
    const storage = memoryStorage({ [key]: "old" });
    set(value, storage);
    expect(storage.data.has(key)).toBe(false);
    expect(get(storage)).toBeNull();
  });

  it("reads a stored empty text or a failing storage as no choice", () => {
    expect(getAudioInputDeviceId(memoryStorage({ [AUDIO_INPUT_KEY]: "" }))).toBeNull();
    const broken: DeviceStorage = {
      getItem: () => { throw new Error("denied"); },
      setItem: () => {},
      removeItem: () => {},
    };
    expect(getAudioOutputDeviceId(broken)).toBeNull();
    expect(getAudioInputDeviceId(undefined)).toBeNull();
  });
});

describe("listAudioDevices", () => {
  const devices: AudioDeviceInfo[] = [
    { deviceId: "default", kind: "audioinput", label: "Default mic" },
    { deviceId: "cam", kind: "videoinput", label: "Camera" },
    { deviceId: "spk1", kind: "audiooutput", label: "Speaker 1" },
    { deviceId: "mic2", kind: "audioinput", label: "USB mic" },
    { deviceId: "spk2", kind: "audiooutput", label: "Headphones" },
  ];

  function media(opts: { denied?: boolean; enumerateFails?: boolean } = {}) {
    const events: string[] = [];
    const api: AudioMediaDevices = {
      async getUserMedia(constraints) {
        events.push(`gum:${JSON.stringify(constraints)}`);
        if (opts.denied) throw Object.assign(new Error("no"), { name: "NotAllowedError" });
        return { getTracks: () => [{ stop: () => events.push("stop") }, { stop: () => events.push("stop") }] };
      },
      async enumerateDevices() {
        events.push("enumerate");
        if (opts.enumerateFails) throw new Error("boom");
        return devices;
      },
    };
    return { api, events };
  }

  it("asks for audio, releases the probe before enumerating, and splits by kind in order", async () => {
    const { api, events } = media();
    const list = await listAudioDevices(api);
    expect(events).toEqual(['gum:{"audio":true}', "stop", "stop", "enumerate"]);
    expect(list.inputs.map((d) => d.deviceId)).toEqual(["default", "mic2"]);
    expect(list.outputs.map((d) => d.deviceId)).toEqual(["spk1", "spk2"]);
  });

  it.each([
    { name: "permission refused", opts: { denied: true } },
    { name: "enumeration fails", opts: { enumerateFails: true } },
  ])("gives two empty lists when $name", async ({ opts }) => {
    const { api } = media(opts);
    expect(await listAudioDevices(api)).toEqual({ inputs: [], outputs: [] });
  });

  it("gives two empty lists without media devices", async () => {
    expect(await listAudioDevices(undefined)).toEqual({ inputs: [], outputs: [] });
  });
});
