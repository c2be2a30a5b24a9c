// Who dials whom, and who yields when two offers cross.
//
// Dialling. A device opens a connection (`ConnectionManager.dial`, which
// calls `createOffer` only on a connection that has not negotiated yet) to a
// peer listed in the current network map when
//   - the peer is an accepted contact (on every new map, and when a retry of
//     a closed connection comes due: retries follow the back-off schedule),
//   - the user opens or writes to the peer's conversation,
//   - the peer is the device's own identity on another device (the own peer
//     id is listed more than once: every registered device is an entry).
// A peer that is not in the map is not dialled: the signal relay could not
// reach it. An offer that arrives is always answered, so a device that never
// dials is still reachable.
//
// Crossing offers (both sides dialled at once, or both restarted ICE): the
// "perfect negotiation" pattern. Each connection has a polite and an
// impolite side, which both sides compute alike:
//   - different peer ids: the side whose own peer id sorts lower is polite;
//   - one identity on two devices (equal peer ids): the side whose own DTLS
//     fingerprint (from its local offer) sorts lower is polite; each side
//     sees both offers when they cross, so both compare the same pair.
// The impolite side ignores the crossing offer and keeps its own; the polite
// side withdraws its offer and answers:
//   - its initial offer (the connection never negotiated): it closes the web
//     view's peer connection it offered on, with the data channel it had
//     created for it (never opened), and answers on a fresh one, kept under
//     the same connection object. Rolling back a fresh offer instead can
//     leave Chromium's ICE gathering stuck, and nothing connects;
//   - a renegotiation or an ICE restart of an established connection: it
//     rolls its offer back and answers; a yielded renegotiation is offered
//     again once the answer is set.
// Exactly one "data" channel remains: the impolite side's. When the
// comparison cannot decide, the side does not yield; the ICE timer and the
// retry schedule then settle it.

export interface DialCandidatesInput {
  /** Peers of the current network map (each registered device is one entry). */
  mapPeers: ReadonlyArray<{ peerId: string }>;
  ownPeerId: string;
  acceptedContactIds: ReadonlySet<string>;
}

/** The peers a device should hold a connection to right now, by the rule above. */
export function peersToDial({ mapPeers, ownPeerId, acceptedContactIds }: DialCandidatesInput): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  let ownEntries = 0;
  for (const { peerId } of mapPeers) {
    if (peerId === ownPeerId) {
      ownEntries += 1;
      continue;
    }
    if (!seen.has(peerId) && acceptedContactIds.has(peerId)) {
      seen.add(peerId);
      out.push(peerId);
    }
  }
  if (ownEntries > 1) out.push(ownPeerId);
  return out;
}

/** True when the conversation's peer can be reached through the relay, so opening it may dial. */
export function isListed(mapPeers: ReadonlyArray<{ peerId: string }>, peerId: string): boolean {
  return mapPeers.some((p) => p.peerId === peerId);
}

const FINGERPRINT_LINE = /^a=fingerprint:\S+\s+([0-9A-Fa-f:]+)\s*$/m;

/** The DTLS certificate fingerprint an SDP announces, upper case, or null. */
export function dtlsFingerprint(sdp: string | null | undefined): string | null {
  if (!sdp) return null;
  const match = FINGERPRINT_LINE.exec(sdp);
  return match ? match[1].toUpperCase() : null;
}

/**
 * Whether this side yields when offers cross. Null local peer id, or equal
 * fingerprints, cannot be decided: such a side does not yield.
 */
export function isPoliteSide(
  localPeerId: string | null,
  remotePeerId: string,
  localOfferSdp: string | null | undefined,
  remoteOfferSdp: string | null | undefined,
): boolean {
  if (localPeerId === null) return false;
  if (localPeerId !== remotePeerId) return localPeerId < remotePeerId;
  const mine = dtlsFingerprint(localOfferSdp);
  const theirs = dtlsFingerprint(remoteOfferSdp);
  if (mine === null || theirs === null || mine === theirs) return false;
  return mine < theirs;
}
