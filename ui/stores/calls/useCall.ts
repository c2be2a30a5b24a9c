import { useSyncExternalStore } from "react";
import { callStore } from "./callStore";
import type { CallContextValue } from "./callStore";

/** The page's call state and operations; the inert defaults while no session runs. */
export function useCall(): CallContextValue {
  return useSyncExternalStore(callStore.subscribe, callStore.getContext, callStore.getContext);
}
