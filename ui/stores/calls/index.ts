export { callStore, CallStore, DEFAULT_CALL_CONTEXT, newCallRecord } from "./callStore";
export type { CallContext, CallContextValue, CallMediaType, CallState } from "./callStore";
