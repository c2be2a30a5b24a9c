// Direct connections to peers: one WebRTC connection with one ordered "data"
// channel per remote peer, the dialling rule, and reconnection bookkeeping.

export * from "./iceServers";
export * from "./peerConnection";
export * from "./connectionManager";
export * from "./retry";
export * from "./negotiation";
