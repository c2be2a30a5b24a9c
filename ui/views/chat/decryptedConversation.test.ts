import { describe, expect, it } from "vitest";
import type { HeldMessage } from "../../stores/messages";
import { ConversationDecryptor, IDLE_DEADLINE_MS, type DecryptionDeps, whenIdle } from "./decryptedConversation";

const OWN = "a".repeat(64);
const BOB = "b".repeat(64);

function msg(id: string, body: string, encrypted = false, from = BOB): HeldMessage {
  return { id, senderPeerId: from, senderName: "bob", recipientPeerId: from === BOB ? OWN : BOB, body, timestamp: 1, encrypted };
}

// A conversation, a cache and a back end that "decrypts" by dropping "enc:",
// with idle tasks run only when the test says so.
function fixture() {
  let conversation: HeldMessage[] = [];
  const cache = new Map<string, string>();
  const idle: (() => void)[] = [];
  const calls: string[] = [];
  const keys = new Map<string, string>([[BOB, "k".repeat(64)]]);
  const deps: DecryptionDeps = {
    getConversation: () => conversation,
    getCachedPlaintext: (m) => cache.get(m.id),
    cachePlaintext: (m, text) => void cache.set(m.id, text),
    decryptFromPeer: async (_key, _peer, cipher) => {
      calls.push(cipher);
      if (!cipher.startsWith("enc:")) throw new Error("bad tag");
      return cipher.slice(4);
    },
    decryptConversation: async (own, _peer, lookup) => {
      const out: HeldMessage[] = [];
      for (const m of conversation) {
        if (!m.encrypted) out.push(m);
        else if (cache.has(m.id)) out.push({ ...m, body: cache.get(m.id)! });
        else if (!lookup(m.senderPeerId === own ? m.recipientPeerId : m.senderPeerId)) out.push(m);
        else {
          try {
            const text = await deps.decryptFromPeer("", "", m.body);
            cache.set(m.id, text);
            out.push({ ...m, body: text });
          } catch {
            out.push(m);
          }
        }
      }
      return out;
    },
    whenIdle: (task) => {
      idle.push(task);
      return () => {
        const at = idle.indexOf(task);
        if (at >= 0) idle.splice(at, 1);
      };
    },
  };
  const decryptor = new ConversationDecryptor(deps);
  const lookup = (id: string) => keys.get(id) ?? null;
  const flush = async () => {
    while (idle.length > 0) idle.shift()!();
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  return {
    decryptor,
    lookup,
    keys,
    calls,
    idle,
    flush,
    set: (list: HeldMessage[]) => void (conversation = list),
    bodies: () => decryptor.getMessages().map((m) => m.body),
  };
}

describe("decrypted conversation", () => {
  it("shows a conversation without encrypted messages at once", () => {
    const f = fixture();
    f.set([msg("01", "hi"), msg("02", "there")]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    expect(f.bodies()).toEqual(["hi", "there"]);
    expect(f.idle).toHaveLength(0);
  });

  it("decrypts encrypted ones when the web view is idle, and keeps undecryptable ones as stored", async () => {
    const f = fixture();
    f.set([msg("01", "enc:hello", true), msg("02", "garbage", true)]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    expect(f.bodies()).toEqual([]);
    await f.flush();
    expect(f.bodies()).toEqual(["hello", "garbage"]);
  });

  it("decrypts only the appended tail while the key version stays", async () => {
    const f = fixture();
    f.set([msg("01", "enc:one", true)]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    await f.flush();
    f.calls.length = 0;
    f.set([msg("01", "enc:one", true), msg("02", "enc:two", true)]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    await f.flush();
    expect(f.bodies()).toEqual(["one", "two"]);
    expect(f.calls).toEqual(["enc:two"]);
  });

  it("runs a full pass when a key becomes known and the version rises", async () => {
    const f = fixture();
    f.keys.clear();
    f.set([msg("01", "enc:secret", true)]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.flush();
    expect(f.bodies()).toEqual(["enc:secret"]);
    f.keys.set(BOB, "k".repeat(64));
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    await f.flush();
    expect(f.bodies()).toEqual(["secret"]);
  });

  it("re-decrypts the rest when an appended tail arrives after an earlier failure", async () => {
    const f = fixture();
    f.keys.clear();
    f.set([msg("01", "enc:early", true)]);
    f.decryptor.run(BOB, OWN, f.lookup, 2);
    await f.flush();
    f.keys.set(BOB, "k".repeat(64));
    f.set([msg("01", "enc:early", true), msg("02", "enc:late", true)]);
    f.decryptor.run(BOB, OWN, f.lookup, 2);
    await f.flush();
    expect(f.bodies()).toEqual(["early", "late"]);
  });

  it("empties the list on a change of peer and drops an overtaken answer", async () => {
    const f = fixture();
    f.set([msg("01", "enc:for-bob", true)]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    // Bob's pass has started and awaits the back end when the selection moves.
    f.idle.shift()!();
    const CAROL = "c".repeat(64);
    f.set([msg("05", "for carol", false, CAROL)]);
    f.decryptor.run(CAROL, OWN, f.lookup, 0);
    expect(f.bodies()).toEqual(["for carol"]);
    await f.flush();
    expect(f.bodies()).toEqual(["for carol"]);
  });

  it("shows nothing without an identity", () => {
    const f = fixture();
    f.set([msg("01", "hi")]);
    f.decryptor.run(BOB, null, f.lookup, 0);
    expect(f.bodies()).toEqual([]);
  });
});

describe("whenIdle", () => {
  it("asks for a deadline, so a page that never goes idle still runs the pass", () => {
    const asked: Array<{ timeout: number } | undefined> = [];
    const g = globalThis as { requestIdleCallback?: unknown; cancelIdleCallback?: unknown };
    const saved = [g.requestIdleCallback, g.cancelIdleCallback];
    g.requestIdleCallback = (_cb: () => void, options?: { timeout: number }) => {
      asked.push(options);
      return 1;
    };
    g.cancelIdleCallback = () => {};
    try {
      whenIdle(() => {});
    } finally {
      [g.requestIdleCallback, g.cancelIdleCallback] = saved;
    }
    expect(asked).toEqual([{ timeout: IDLE_DEADLINE_MS }]);
  });
});
