import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { ChatMessagePayload } from "../../base/records";
import { hasValidAuthorSignature, relayVerdict, signedFieldsOf } from "./authorship";
import type { AuthoredFields, AuthorshipBackEnd, RelayGroup, SignedRecord } from "./authorship";
import { hasRealBackEnd, startRealBackEnd } from "./realBackEnd.mjs";
import type { RealBackEnd } from "./realBackEnd.mjs";

const ME = "a".repeat(64);
const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);
const GROUP = "01HZX3K8Q9M2N4P6R8T0V2W4Y6";
const OTHER_GROUP = "01HZX3K8Q9M2N4P6R8T0V2W4Y7";

function record(fields: Partial<ChatMessagePayload> = {}): ChatMessagePayload {
  return {
    id: "01HZX3K8Q9M2N4P6R8T0V2WMSG",
    senderPeerId: CAROL,
    senderName: "Carol",
    recipientPeerId: GROUP,
    body: "c1pher",
    timestamp: 1_700_000_000_000,
    encrypted: true,
    ...fields,
  };
}

describe("what a peer may hand over", () => {
  const group: RelayGroup = { members: [ME, BOB, CAROL], keyed: true };
  const fromBob = { own: ME, peerId: BOB, verifiedOwnDevice: false };
  const fromOwnDevice = { own: ME, peerId: ME, verifiedOwnDevice: true };
  it.each([
    { name: "a member's post from the member", src: fromBob, m: record({ senderPeerId: BOB }), g: group, take: true, signed: false },
    { name: "another member's post relayed", src: fromBob, m: record(), g: group, take: true, signed: true },
    { name: "the user's own post from a member", src: fromBob, m: record({ senderPeerId: ME }), g: group, take: false },
    { name: "the user's direct message handed back by its recipient", src: fromBob, m: record({ senderPeerId: ME, recipientPeerId: BOB }), g: undefined, take: false },
    { name: "the user's own post from the user's proved device", src: fromOwnDevice, m: record({ senderPeerId: ME }), g: group, take: true, signed: false },
    { name: "anything from a device claiming the user's id, unproved", src: { ...fromOwnDevice, verifiedOwnDevice: false }, m: record({ senderPeerId: BOB }), g: group, take: false },
    { name: "a plain post in a keyed group", src: fromBob, m: record({ senderPeerId: BOB, encrypted: false }), g: group, take: false },
    { name: "a plain post in a group without key", src: fromBob, m: record({ senderPeerId: BOB, encrypted: false }), g: { ...group, keyed: false }, take: true, signed: false },
    { name: "a post of a non-member", src: fromBob, m: record({ senderPeerId: "d".repeat(64) }), g: group, take: false },
    { name: "a post relayed by a non-member", src: fromBob, m: record(), g: { members: [ME, CAROL], keyed: true }, take: false },
    { name: "a post of a group not held", src: fromBob, m: record({ senderPeerId: BOB }), g: undefined, take: false },
    { name: "a removed member's post from before its removal", src: fromBob, m: record({ timestamp: 10 }), g: { members: [ME, BOB], keyed: true, removedAt: 11 }, take: true, signed: true },
    { name: "a removed member's post from after its removal", src: fromBob, m: record({ timestamp: 11 }), g: { members: [ME, BOB], keyed: true, removedAt: 11 }, take: false },
    { name: "the peer's direct message to the user", src: fromBob, m: record({ senderPeerId: BOB, recipientPeerId: ME }), g: undefined, take: true, signed: false },
    { name: "the peer's direct message to a third peer", src: fromBob, m: record({ senderPeerId: BOB, recipientPeerId: CAROL }), g: undefined, take: false },
  ])("$name", ({ src, m, g, take, signed }) => {
    const verdict = relayVerdict(src, m, g);
    expect(verdict.take).toBe(take);
    if (verdict.take) expect(verdict.needsSignature).toBe(signed);
  });

  it("an edited record is judged by its edit's signature", () => {
    const edited: SignedRecord = { ...record(), edited: true, editedAt: 1_700_000_500_000, body: "c2" };
    expect(signedFieldsOf(edited)).toEqual({
      id: edited.id,
      conversation: GROUP,
      senderPeerId: CAROL,
      timestamp: 1_700_000_500_000,
      kind: "edit-message",
      body: "c2",
    });
    expect(signedFieldsOf(record()).kind).toBe("chat");
  });
});

// Signatures as the back end makes and checks them.
describe.skipIf(!hasRealBackEnd())("author signatures of the real back end", () => {
  let carol: RealBackEnd;
  let bob: RealBackEnd;
  let backEnd: AuthorshipBackEnd;

  beforeAll(async () => {
    [carol, bob] = await Promise.all([startRealBackEnd("carol"), startRealBackEnd("bob")]);
    backEnd = {
      signMessageAuthor: (f: AuthoredFields) => carol.call<string>("sign_message_author", { ...f }),
      verifyMessageAuthor: (f: AuthoredFields, signatureHex: string) =>
        carol.call<boolean>("verify_message_author", { ...f, signatureHex }),
    };
  });
  afterAll(async () => {
    await Promise.all([carol?.stop(), bob?.stop()]);
  });

  async function signedBy(who: RealBackEnd, m: ChatMessagePayload): Promise<ChatMessagePayload> {
    const signature = await who.call<string>("sign_message_author", { ...signedFieldsOf(m) });
    return { ...m, signature };
  }

  it.each([
    { name: "valid", change: (m: ChatMessagePayload) => m, valid: true },
    { name: "missing", change: (m: ChatMessagePayload) => ({ ...m, signature: undefined }), valid: false },
    { name: "empty", change: (m: ChatMessagePayload) => ({ ...m, signature: "" }), valid: false },
    { name: "body altered", change: (m: ChatMessagePayload) => ({ ...m, body: `${m.body}0` }), valid: false },
    { name: "time altered", change: (m: ChatMessagePayload) => ({ ...m, timestamp: m.timestamp + 1 }), valid: false },
    { name: "id altered", change: (m: ChatMessagePayload) => ({ ...m, id: `${m.id.slice(0, -1)}X` }), valid: false },
    { name: "moved to another conversation", change: (m: ChatMessagePayload) => ({ ...m, recipientPeerId: OTHER_GROUP }), valid: false },
    { name: "taken for another author", change: (m: ChatMessagePayload) => ({ ...m, senderPeerId: bob.peerId }), valid: false },
    { name: "a sender name is not signed", change: (m: ChatMessagePayload) => ({ ...m, senderName: "someone" }), valid: true },
  ])("a signature checked: $name", async ({ change, valid }) => {
    const m = await signedBy(carol, record({ senderPeerId: carol.peerId }));
    expect(await hasValidAuthorSignature(backEnd, change(m))).toBe(valid);
  });

  it("a signature of the wrong key: Bob cannot sign as Carol, and his own signature is not hers", async () => {
    const asCarol = record({ senderPeerId: carol.peerId });
    await expect(bob.call("sign_message_author", { ...signedFieldsOf(asCarol) })).rejects.toThrow(
      "can only sign the user's own messages",
    );
    const bobs = await signedBy(bob, record({ senderPeerId: bob.peerId }));
    expect(await hasValidAuthorSignature(backEnd, { ...asCarol, signature: bobs.signature })).toBe(false);
  });

  it("a post sealed and signed in one call verifies and opens with the commands members use, as the two calls would make it", async () => {
    const key = await carol.call<string>("generate_group_key");
    const text = "lunch at noon? é 🍕";
    for (const kind of ["chat", "edit-message"] as const) {
      const fields = { id: "01HZX3K8Q9M2N4P6R8T0V2WMSG", conversation: GROUP, senderPeerId: carol.peerId, timestamp: 1_700_000_000_123, kind };
      const post = await carol.call<{ body: string; signature: string }>("seal_group_message", { ...fields, keyHex: key, plaintext: text });
      expect(Object.keys(post)).toEqual(["body", "signature"]);
      // Bob, a member, checks and opens it with the commands he already has.
      expect(await bob.call<boolean>("verify_message_author", { ...fields, body: post.body, signatureHex: post.signature })).toBe(true);
      expect(await bob.call<string>("decrypt_group_message", { keyHex: key, ciphertextHex: post.body })).toBe(text);
      expect(await carol.call<string>("sign_message_author", { ...fields, body: post.body })).toBe(post.signature);
    }
    await expect(bob.call("seal_group_message", { id: "x", conversation: GROUP, senderPeerId: carol.peerId, timestamp: 1, kind: "chat", keyHex: key, plaintext: "x" })).rejects.toThrow(
      "can only sign the user's own messages",
    );
  });

  it("an edit is signed as an edit, and the edited record verifies under it", async () => {
    const edited: SignedRecord = { ...record({ senderPeerId: carol.peerId, body: "c2" }), edited: true, editedAt: 1_700_000_900_000 };
    const signature = await carol.call<string>("sign_message_author", { ...signedFieldsOf(edited) });
    expect(await hasValidAuthorSignature(backEnd, { ...edited, signature })).toBe(true);
    // The same signature read as the message itself does not hold.
    expect(await hasValidAuthorSignature(backEnd, { ...edited, edited: false, signature })).toBe(false);
  });
});
