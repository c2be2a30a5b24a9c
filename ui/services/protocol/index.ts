// Peer protocol version 1: limits, checks, the dispatcher of received
// messages, rate and replay guards, and the identity messages.

export * from "./limits";
export * from "./validators";
export * from "./rateLimiter";
export * from "./replayGuard";
export * from "./paging";
export * from "./keyExchange";
export * from "./dispatcher";
