import { describe, expect, it } from "vitest";
import { dtlsFingerprint, isPoliteSide, peersToDial } from "./negotiation";

const OWN = "0".repeat(64);
const CONTACT = "1".repeat(64);
const STRANGER = "2".repeat(64);

const offer = (fp: string) => `v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\na=fingerprint:sha-256 ${fp}\r\n`;

describe("peersToDial", () => {
  it.each([
    ["an accepted contact in the map", [CONTACT, OWN], [CONTACT], [CONTACT]],
    ["a listed stranger is not dialled", [STRANGER, OWN], [CONTACT], []],
    ["a contact not in the map is not dialled", [OWN], [CONTACT], []],
    ["a contact listed twice is dialled once", [CONTACT, CONTACT, OWN], [CONTACT], [CONTACT]],
    ["the own id listed once is this device only", [OWN], [], []],
    ["the own id listed twice is another device", [OWN, OWN], [], [OWN]],
  ])("%s", (_name, listed, accepted, expected) => {
    expect(
      peersToDial({
        mapPeers: listed.map((peerId) => ({ peerId })),
        ownPeerId: OWN,
        acceptedContactIds: new Set(accepted),
      }),
    ).toEqual(expected);
  });
});

describe("who yields", () => {
  it("reads the DTLS fingerprint in upper case", () => {
    expect(dtlsFingerprint(offer("ab:cd:ef"))).toBe("AB:CD:EF");
    expect(dtlsFingerprint("v=0\r\n")).toBeNull();
    expect(dtlsFingerprint(undefined)).toBeNull();
  });

  it.each([
    ["lower peer id yields", OWN, CONTACT, null, null, true],
    ["higher peer id keeps its offer", CONTACT, OWN, null, null, false],
    ["same identity: lower own fingerprint yields", OWN, OWN, offer("00:01"), offer("00:02"), true],
    ["same identity: higher own fingerprint keeps", OWN, OWN, offer("00:02"), offer("00:01"), false],
    ["same identity: case does not matter", OWN, OWN, offer("aa:01"), offer("AA:02"), true],
    ["same identity: equal fingerprints cannot decide", OWN, OWN, offer("00:01"), offer("00:01"), false],
    ["same identity: a missing fingerprint cannot decide", OWN, OWN, "v=0\r\n", offer("00:01"), false],
    ["own id unknown cannot decide", null, CONTACT, null, null, false],
  ])("%s", (_name, local, remote, localSdp, remoteSdp, polite) => {
    expect(isPoliteSide(local, remote, localSdp, remoteSdp)).toBe(polite);
  });

  it("exactly one of two different peers yields", () => {
    expect(isPoliteSide(OWN, CONTACT, null, null)).not.toBe(isPoliteSide(CONTACT, OWN, null, null));
    const [x, y] = [offer("12:34"), offer("56:78")];
    expect(isPoliteSide(OWN, OWN, x, y)).not.toBe(isPoliteSide(OWN, OWN, y, x));
  });
});
