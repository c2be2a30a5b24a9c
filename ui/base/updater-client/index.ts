// The shell's updater, loaded on first use so the main module stays small.
// It takes the bridge call as an argument rather than importing it, so this
// chunk shares no module with the main one.

export type PluginCall = <T>(command: "plugin:updater|check" | "plugin:updater|download_and_install", args?: object) => Promise<T>;

/** A release the updater found, as the shell describes it. */
export interface UpdateInfo {
  /** The shell's resource id of the offer: what download and install acts on. */
  rid?: number;
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
  rawJson?: unknown;
}

export interface UpdaterClient {
  check(): Promise<UpdateInfo | null>;
  /** Downloads, verifies against the configured key, and installs the update a check gave. */
  downloadAndInstall(update?: UpdateInfo): Promise<void>;
}

export function createUpdaterClient(call: PluginCall): UpdaterClient {
  return {
    check: async () => (await call<UpdateInfo | null>("plugin:updater|check")) ?? null,
    downloadAndInstall: async (update) => {
      await call("plugin:updater|download_and_install", update?.rid === undefined ? undefined : { rid: update.rid });
    },
  };
}
