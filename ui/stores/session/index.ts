// What the session hands to senders and handlers: the contexts, the wire
// form of outgoing messages, and who is typing.

export * from "./contexts";
export * from "./wire";
export * from "./typingManager";
