import { describe, expect, it } from "vitest";
import { plaintextCacheKey, type HeldMessage } from "../../stores/messages";
import {
  BACKGROUND_BATCH,
  ConversationDecryptor,
  FIRST_SCREEN_ROWS,
  IDLE_DEADLINE_MS,
  OPENS_IN_FLIGHT,
  URGENT_IN_FLIGHT,
  type DecryptionDeps,
  directSource,
  whenIdle,
} from "./decryptedConversation";

const OWN = "a".repeat(64);
const BOB = "b".repeat(64);

function msg(id: string, body: string, encrypted = false, from = BOB): HeldMessage {
  return { id, senderPeerId: from, senderName: "bob", recipientPeerId: from === BOB ? OWN : BOB, body, timestamp: 1, encrypted };
}

// A conversation, a cache and a back end that "decrypts" by dropping "enc:",
// with idle tasks run only when the test says so.
function fixture({ cached = true, quietMs = 0, now = () => 0 }: { cached?: boolean; quietMs?: number; now?: () => number } = {}) {
  let conversation: HeldMessage[] = [];
  const cache = new Map<string, string>();
  const idle: (() => void)[] = [];
  const calls: string[] = [];
  const keys = new Map<string, string>([[BOB, "k".repeat(64)]]);
  // The store's background reading: holds taken and not yet released.
  let holdsTaken = 0;
  let holdsReleased = 0;
  const deps: DecryptionDeps = {
    getConversation: () => conversation,
    // Keyed as the store keys it: an edit is a new entry.
    getCachedPlaintext: (m) => (cached ? cache.get(plaintextCacheKey(m)) : undefined),
    cachePlaintext: (m, text) => void cache.set(plaintextCacheKey(m), text),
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
    holdBackground: () => {
      holdsTaken++;
      return () => void holdsReleased++;
    },
  };
  const decryptor = new ConversationDecryptor(deps, quietMs, now);
  const lookup = (id: string) => keys.get(id) ?? null;
  const flush = async () => {
    while (idle.length > 0) idle.shift()!();
    for (let i = 0; i < 10; i++) await Promise.resolve();
  };
  // One idle moment: the tasks waiting now run, and every answer they await lands.
  const idleMoment = async () => {
    const tasks = idle.splice(0);
    for (const task of tasks) task();
    await new Promise((resolve) => setTimeout(resolve, 0));
  };
  // Idle moments until nothing waits for one.
  const drain = async () => {
    for (let round = 0; round < 10_000 && idle.length > 0; round++) await idleMoment();
  };
  let notified = 0;
  decryptor.subscribe(() => notified++);
  return {
    deps,
    decryptor,
    lookup,
    keys,
    calls,
    idle,
    flush,
    idleMoment,
    drain,
    notified: () => notified,
    holds: () => ({ taken: holdsTaken, released: holdsReleased }),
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

  it("shows a change after a quiet moment at once and keeps changes that follow fast for the idle moment", async () => {
    let clock = 1_000;
    const f = fixture({ quietMs: 150, now: () => clock });
    const list = [msg("01A", "a")];
    f.set([...list]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    expect(f.bodies()).toEqual(["a"]);

    // A message alone: shown in the same run, nothing left for an idle moment.
    clock += 1_000;
    list.push(msg("01B", "b", false, OWN));
    f.set([...list]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    expect(f.bodies()).toEqual(["a", "b"]);
    expect(f.idle).toHaveLength(0);

    // Two more close behind it: they wait for the idle moment and show together.
    for (const [id, body] of [["01C", "c"], ["01D", "d"]]) {
      clock += 20;
      list.push(msg(id, body, false, OWN));
      f.set([...list]);
      f.decryptor.run(BOB, OWN, f.lookup, 1);
    }
    expect(f.bodies()).toEqual(["a", "b"]);
    const before = f.notified();
    await f.idleMoment();
    expect(f.bodies()).toEqual(["a", "b", "c", "d"]);
    expect(f.notified()).toBe(before + 1);

    // A row that must be opened first waits for the idle moment however quiet it was.
    clock += 1_000;
    list.push(msg("01E", "enc:e", true));
    f.set([...list]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    expect(f.bodies()).toEqual(["a", "b", "c", "d"]);
    await f.drain();
    expect(f.bodies()).toEqual(["a", "b", "c", "d", "e"]);
  });

  it("without a quiet time every change waits for the idle moment", async () => {
    let clock = 0;
    const f = fixture({ now: () => clock });
    f.set([msg("01A", "a")]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    clock += 10_000;
    f.set([msg("01A", "a"), msg("01B", "b")]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    expect(f.bodies()).toEqual(["a"]);
    await f.idleMoment();
    expect(f.bodies()).toEqual(["a", "b"]);
  });

  it("shows nothing without an identity", () => {
    const f = fixture();
    f.set([msg("01", "hi")]);
    f.decryptor.run(BOB, null, f.lookup, 0);
    expect(f.bodies()).toEqual([]);
  });
});

// A long conversation as the store holds it: every body encrypted, every
// third row the user's own.
function long(count: number, from = 0): HeldMessage[] {
  return Array.from({ length: count }, (_, i) => {
    const n = from + i;
    return msg(`m${String(n).padStart(6, "0")}`, `enc:text ${n}`, true, n % 3 === 0 ? OWN : BOB);
  });
}

describe("decrypted conversation, long", () => {
  it("opens the newest screenful first and shows it before the rest, then the rest newest first", async () => {
    const f = fixture();
    const list = long(10_000);
    f.set(list);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    expect(f.decryptor.isSettled()).toBe(false);
    await f.idleMoment();
    // One idle moment: exactly the newest rows, and the list is shown with them.
    expect(f.calls).toEqual(list.slice(-FIRST_SCREEN_ROWS).map((m) => m.body));
    expect(f.decryptor.isSettled()).toBe(true);
    const shown = f.decryptor.getMessages();
    expect(shown).toHaveLength(10_000);
    expect(shown.at(-1)!.body).toBe("text 9999");
    // Rows still waiting show no cipher text.
    expect(shown[0].body).toBe("");
    await f.idleMoment();
    expect(f.calls).toHaveLength(FIRST_SCREEN_ROWS + BACKGROUND_BATCH);
    expect(f.calls.at(-1)).toBe(`enc:text ${10_000 - FIRST_SCREEN_ROWS - 1}`);
    await f.drain();
    // Every row opened exactly once.
    expect(f.calls).toHaveLength(10_000);
    expect(new Set(f.calls).size).toBe(10_000);
    expect(f.bodies()[0]).toBe("text 0");
  });

  it("sends the first screen's openings in one round trip, and keeps a bounded number on their way in the background", async () => {
    const f = fixture();
    const answers: (() => void)[] = [];
    const inner = f.deps.decryptFromPeer;
    f.deps.decryptFromPeer = (key, peer, cipher) =>
      new Promise<string>((resolve, reject) => answers.push(() => void inner(key, peer, cipher).then(resolve, reject)));
    const answerRound = async () => {
      answers.splice(0).forEach((answer) => answer());
      await new Promise((resolve) => setTimeout(resolve, 0));
    };
    f.set(long(1_000));
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.idleMoment();
    expect(answers).toHaveLength(URGENT_IN_FLIGHT);
    await answerRound();
    expect(f.decryptor.isSettled()).toBe(true);
    expect(f.bodies().at(-1)).toBe("text 999");
    expect(f.bodies().at(-URGENT_IN_FLIGHT)).toBe(`text ${1_000 - URGENT_IN_FLIGHT}`);
    // The rest: each answer lets the next one go out.
    await f.idleMoment();
    expect(answers).toHaveLength(OPENS_IN_FLIGHT);
    for (let round = 0; round < 100 && answers.length > 0; round++) {
      await answerRound();
      expect(answers.length).toBeLessThanOrEqual(OPENS_IN_FLIGHT);
    }
    expect(f.calls).toHaveLength(URGENT_IN_FLIGHT + BACKGROUND_BATCH);
  });

  it("new messages arriving while the rest is opened in the background leave no row behind and open none twice", async () => {
    const f = fixture({ cached: false });
    let list = long(3_000);
    f.set(list);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.idleMoment();
    for (let k = 0; k < 20; k++) {
      // A background batch starts, and a message arrives before its answers land.
      f.idle.splice(0).forEach((task) => task());
      list = [...list, ...long(1, 3_000 + k)];
      f.set(list);
      f.decryptor.run(BOB, OWN, f.lookup, 0);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await f.drain();
    expect(f.bodies().filter((body) => body === "" || body.startsWith("enc:"))).toEqual([]);
    expect(f.calls).toHaveLength(3_020);
    expect(new Set(f.calls).size).toBe(3_020);
  });

  it("opens the rows in view before the others", async () => {
    const f = fixture();
    f.set(long(5_000));
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.idleMoment();
    f.calls.length = 0;
    f.decryptor.want(100, 140);
    await f.idleMoment();
    expect(f.calls).toEqual(long(40, 100).map((m) => m.body));
    expect(f.bodies().slice(100, 140)).toEqual(long(40, 100).map((m) => m.body.slice(4)));
  });

  it("appending one message to 10,000 opens that one alone and keeps every other row's object", async () => {
    const f = fixture({ cached: false });
    const list = long(10_000);
    f.set(list);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    const before = f.decryptor.getMessages();
    f.calls.length = 0;
    f.set([...list, ...long(1, 10_000)]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    expect(f.calls).toEqual(["enc:text 10000"]);
    const after = f.decryptor.getMessages();
    expect(after).toHaveLength(10_001);
    expect(after.slice(0, 10_000).every((m, i) => m === before[i])).toBe(true);
    expect(after.at(-1)!.body).toBe("text 10000");
  });

  it("older rows arriving above keep every shown row's object, the ones still waiting included", async () => {
    const f = fixture();
    const list = long(1_000, 1_000);
    f.set(list);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.idleMoment();
    const before = f.decryptor.getMessages();
    expect(before[0].body).toBe("");
    f.set([...long(1_000), ...list]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    f.decryptor.want(1_920, 2_000);
    await f.idleMoment();
    const after = f.decryptor.getMessages();
    expect(after).toHaveLength(2_000);
    // A row opened since shows its text; every other one is the object it was.
    const kept = after.slice(1_000).filter((m, i) => m === before[i]).length;
    const openedSince = after.slice(1_000).filter((m, i) => m !== before[i] && m.body === `text ${1_000 + i}` && before[i].body === "").length;
    expect(kept + openedSince).toBe(1_000);
    expect(kept).toBeGreaterThan(800);
    expect(after[0].body).toBe("");
    await f.drain();
    expect(f.bodies()[0]).toBe("text 0");
    expect(new Set(f.calls).size).toBe(f.calls.length);
  });

  it("a store change that leaves the list as it was opens nothing and shows nothing new", async () => {
    const f = fixture();
    const list = long(2_000);
    f.set(list);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    const shown = f.decryptor.getMessages();
    const heard = f.notified();
    f.calls.length = 0;
    // The store makes a new snapshot at every change (a delivery mark, say).
    f.set([...list]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    expect(f.calls).toEqual([]);
    expect(f.idle).toHaveLength(0);
    expect(f.decryptor.getMessages()).toBe(shown);
    expect(f.notified()).toBe(heard);
  });

  it("an edit opens the edited message alone", async () => {
    const f = fixture();
    const list = long(3_000);
    f.set(list);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    f.calls.length = 0;
    const edited = [...list];
    edited[1_500] = { ...list[1_500], body: "enc:changed", edited: true, editedAt: 5 };
    f.set(edited);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    expect(f.calls).toEqual(["enc:changed"]);
    expect(f.bodies()[1_500]).toBe("changed");
  });

  it("a failed decryption is not tried again with every new message, only when the keys change", async () => {
    const f = fixture();
    const list = [msg("01", "garbage", true), ...long(10, 1)];
    f.set(list);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    expect(f.bodies()[0]).toBe("garbage");
    f.calls.length = 0;
    f.set([...list, ...long(1, 20)]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    await f.drain();
    expect(f.calls).toEqual(["enc:text 20"]);
    f.decryptor.run(BOB, OWN, f.lookup, 1);
    await f.drain();
    expect(f.calls).toEqual(["enc:text 20", "garbage"]);
  });

  it("opened again with its newest rows opened and older ones waiting, it shows at once and opens the rest afterwards", async () => {
    const first = fixture({ cached: false });
    const list = long(1_000);
    first.set(list);
    first.decryptor.run(BOB, OWN, first.lookup, 0);
    await first.idleMoment();
    first.decryptor.stop();

    const again = fixture({ cached: false });
    again.set(list);
    again.decryptor.run(BOB, OWN, again.lookup, 0);
    expect(again.decryptor.isSettled()).toBe(true);
    expect(again.bodies().slice(-FIRST_SCREEN_ROWS)).toEqual(list.slice(-FIRST_SCREEN_ROWS).map((m) => m.body.slice(4)));
    expect(again.calls).toEqual([]);
    await again.drain();
    expect(again.calls).toHaveLength(1_000 - FIRST_SCREEN_ROWS);
    expect(again.bodies()[0]).toBe("text 0");
  });

  it("holds the store's background reading from a change of conversation until its first screen shows and the view has named its rows", async () => {
    const f = fixture();
    f.set(long(1_000));
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    expect(f.holds()).toEqual({ taken: 1, released: 0 });
    // A store change while opening takes no second hold.
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    f.decryptor.want(990, 1_000);
    await f.idleMoment();
    expect(f.decryptor.isSettled()).toBe(true);
    // Shown, but the view has not named its rows since: they might still wait.
    expect(f.holds().released).toBe(0);
    // Rows in view that wait keep the hold until they are open.
    f.decryptor.want(500, 540);
    expect(f.holds().released).toBe(0);
    await f.idleMoment();
    expect(f.bodies()[500]).toBe("text 500");
    expect(f.holds()).toEqual({ taken: 1, released: 1 });
    // Another conversation takes a new hold; stopping lets it go.
    const CAROL = "c".repeat(64);
    f.set(long(300).map((m) => ({ ...m, id: `c${m.id}`, senderPeerId: m.senderPeerId === OWN ? OWN : CAROL, recipientPeerId: m.senderPeerId === OWN ? CAROL : OWN })));
    f.keys.set(CAROL, "k".repeat(64));
    f.decryptor.run(CAROL, OWN, f.lookup, 0);
    expect(f.holds()).toEqual({ taken: 2, released: 1 });
    f.decryptor.stop();
    expect(f.holds()).toEqual({ taken: 2, released: 2 });
  });

  it("a conversation shown at once lets the background go once the view names its rows, even when it is empty", () => {
    const f = fixture();
    f.set([]);
    f.decryptor.run(BOB, OWN, f.lookup, 0);
    expect(f.decryptor.isSettled()).toBe(true);
    f.decryptor.want(0, 0);
    expect(f.holds()).toEqual({ taken: 1, released: 1 });
  });

  it("a conversation is decrypted once per page life: opened again by another view, nothing is decrypted", async () => {
    // No plain-text cache at all: what is kept is the shown copy of each held record.
    const first = fixture({ cached: false });
    const list = long(10_000);
    first.set(list);
    first.decryptor.run(BOB, OWN, first.lookup, 0);
    await first.drain();
    expect(first.calls).toHaveLength(10_000);
    first.decryptor.stop();

    const again = fixture({ cached: false });
    again.set(list);
    again.decryptor.run(BOB, OWN, again.lookup, 0);
    expect(again.calls).toEqual([]);
    expect(again.idle).toHaveLength(0);
    expect(again.bodies().at(-1)).toBe("text 9999");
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

describe("a rotated peer's earlier messages in a direct conversation", () => {
  const NEW = "c".repeat(64);
  const keys: Record<string, string> = { [BOB]: "1".repeat(64), [NEW]: "2".repeat(64) };
  // Opens "sealed:<peer>:<text>" only with that peer's key and id.
  const deps = {
    decryptFromPeer: async (key: string, peer: string, body: string) => {
      const [tag, who, text] = body.split(":");
      if (tag !== "sealed" || who !== peer || keys[peer] !== key) throw new Error("decrypt failed");
      return text;
    },
    sealedPeerOf: (id: string) => (id.startsWith("old") ? BOB : undefined),
  } as unknown as DecryptionDeps;

  it.each([
    ["sealed with the old id", msg("old1", `sealed:${BOB}:before`, true, NEW), "before"],
    ["edited since under the new id", { ...msg("old2", `sealed:${NEW}:edited`, true, NEW), edited: true, editedAt: 2 }, "edited"],
    ["written under the new id", msg("new1", `sealed:${NEW}:after`, true, NEW), "after"],
  ])("a message %s opens", async (_name, message, text) => {
    const source = directSource(deps, NEW, OWN, (peer) => keys[peer]);
    expect(await source.open(message)).toBe(text);
  });
});
