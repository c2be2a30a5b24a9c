// The shell's updater, loaded on first use so the main module stays small.
// It takes the bridge call as an argument rather than importing it, so this
// chunk shares no module with the main one.

export type PluginCall = <T>(command: "plugin:updater|check" | "plugin:updater|download_and_install") => Promise<T>;

/** A release the updater found, as the shell describes it. */
export interface UpdateInfo {
  version: string;
  currentVersion?: string;
  date?: string;
  body?: string;
}

export interface UpdaterClient {
  check(): Promise<UpdateInfo | null>;
  /** Downloads, verifies against the configured key, and installs the update. */
  downloadAndInstall(): Promise<void>;
}

export function createUpdaterClient(call: PluginCall): UpdaterClient {
  return {
    check: async () => (await call<UpdateInfo | null>("plugin:updater|check")) ?? null,
    downloadAndInstall: async () => {
      await call("plugin:updater|download_and_install");
    },
  };
}
