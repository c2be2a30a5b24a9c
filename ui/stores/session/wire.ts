// The wire form of an outgoing peer message: its own fields, then the
// protocol version. A `v` the message already holds keeps its place, so the
// key order a peer sees is the order the sender wrote.

import { PROTOCOL_VERSION } from "../../services/protocol/limits";

export function wire(message: object): string {
  return JSON.stringify({ ...message, v: PROTOCOL_VERSION });
}
