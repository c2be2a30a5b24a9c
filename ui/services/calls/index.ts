export { CallController, CALL_ERROR_CLEAR_MS, ERROR_DEVICE_FAILED, ERROR_NEEDS_DISCOVERY, ERROR_PERMISSION_DENIED } from "./callController";
export { createCallArea, configuredVoiceStunServer } from "./callArea";
export {
  AudioDevicePrefs,
  getAudioInputDeviceId,
  getAudioOutputDeviceId,
  listAudioDevices,
  setAudioInputDeviceId,
  setAudioOutputDeviceId,
} from "./audioDevices";
export type { AudioDeviceList, AudioDeviceInfo } from "./audioDevices";
