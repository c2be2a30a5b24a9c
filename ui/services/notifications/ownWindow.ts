// Whether the interface runs in the program's own window. The host lets the
// window's fixed origin show notifications and read the location from the
// start, so that the browser never asks in its words (naming a loopback
// address); the program asks in its own instead, once. A page that holds
// both permissions without asking is taken for that window.

export async function inProgramWindow(): Promise<boolean> {
  const web = (globalThis as { Notification?: { permission?: string } }).Notification;
  if (web?.permission !== "granted") return false;
  try {
    return (await globalThis.navigator.permissions.query({ name: "geolocation" })).state === "granted";
  } catch {
    return false;
  }
}
