// Types of ./realBackEnd.mjs.

export declare const CORVALIN_BIN: string;
export declare function hasRealBackEnd(): boolean;

export interface RealBackEnd {
  call<T>(name: string, args?: Record<string, unknown>): Promise<T>;
  peerId: string;
  stop(): Promise<void>;
}

/** Starts a back end with a new identity of that user name. */
export declare function startRealBackEnd(username: string): Promise<RealBackEnd>;
