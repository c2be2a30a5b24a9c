// The shell's process control, loaded on first use; only a restart is granted.

export type PluginCall = (command: "plugin:process|restart") => Promise<unknown>;

export interface ProcessClient {
  relaunch(): Promise<void>;
}

export function createProcessClient(call: PluginCall): ProcessClient {
  return {
    relaunch: async () => {
      await call("plugin:process|restart");
    },
  };
}
