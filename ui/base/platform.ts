// What the interface needs to know about the platform it runs on.

/** The first match wins, so an iPhone agent that also names Mac OS X reads as "macos". */
export function detectOs(userAgent: string): string {
  if (userAgent.includes("Win")) return "windows";
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Linux")) return "linux";
  if (userAgent.includes("iPhone") || userAgent.includes("iPad")) return "ios";
  if (userAgent.includes("Android")) return "android";
  return "unknown";
}

export function detectIOS(userAgent: string, platform: string, hasTouchEnd: boolean): boolean {
  if (/iPhone|iPad|iPod/.test(userAgent)) return true;
  // iPadOS reports itself as a Mac; touch support tells the two apart.
  return platform === "MacIntel" && hasTouchEnd;
}

const nav = globalThis.navigator as Navigator | undefined;

export const isIOS: boolean = detectIOS(
  nav?.userAgent ?? "",
  nav?.platform ?? "",
  typeof document !== "undefined" && "ontouchend" in document,
);

export function currentOs(): string {
  return detectOs(globalThis.navigator?.userAgent ?? "");
}
