// Direct messaging and the contact handshake over the peer protocol.

export * from "./bodies";
export * from "./directMessaging";
export * from "./contactFlows";
