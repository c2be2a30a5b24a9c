import { afterEach, describe, expect, it } from "vitest";
import * as commands from "./commands";
import { COMMAND_NAMES } from "./commands";
import source from "./commands.ts?raw";
import { setTransportForTests } from "./shell";

afterEach(() => setTransportForTests(null));

describe("command list", () => {
  it("has the form the back end's test reads: one double-quoted name per line", () => {
    const block = /export const COMMAND_NAMES = \[\n([\s\S]*?)\n\] as const;/.exec(source);
    expect(block).not.toBeNull();
    const lines = block![1].split("\n");
    expect(lines.every((line) => /^ {2}"[a-z0-9_]+",$/.test(line))).toBe(true);
    expect(lines.map((line) => line.trim().slice(1, -2))).toEqual([...COMMAND_NAMES]);
  });

  // Which names belong here is checked against the back end's table by its own test.
  it("names each command the interface calls once, in snake case", () => {
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    expect(COMMAND_NAMES.filter((name) => !/^(plugin:[a-z]+\|)?[a-z][a-z0-9_]*$/.test(name))).toEqual([]);
  });

  it("has one typed function per command", () => {
    const camel = (name: string) => name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
    const missing = COMMAND_NAMES.filter((name) => typeof (commands as Record<string, unknown>)[camel(name)] !== "function");
    expect(missing).toEqual([]);
  });
});

describe("typed calls", () => {
  const sent: { command: string; args: object | undefined }[] = [];
  const record = () => {
    sent.length = 0;
    setTransportForTests(async (command, args) => {
      sent.push({ command, args });
      return null;
    });
  };

  it.each([
    [() => commands.hasIdentity(), "has_identity", undefined],
    [() => commands.unlockIdentity("pw", null), "unlock_identity", { password: "pw", username: null }],
    [
      () => commands.setupIdentity("alice", " pw ", "alice"),
      "setup_identity",
      { username: "alice", password: " pw ", displayName: "alice" },
    ],
    [() => commands.dbSearchMessages("hello"), "db_search_messages", { query: "hello" }],
    [() => commands.dbSearchMessages("hello", 5), "db_search_messages", { query: "hello", limit: 5 }],
    [
      () => commands.dbAddContact("p", "Bob"),
      "db_add_contact",
      { peerId: "p", displayName: "Bob", status: null, direction: null },
    ],
    [
      () => commands.dbCreateGroup("g", "Team", ["a", "b"]),
      "db_create_group",
      { id: "g", name: "Team", members: ["a", "b"], creatorPeerId: null },
    ],
    [() => commands.readFileChunk("/f", 262144, 10), "read_file_chunk", { path: "/f", offset: 262144, length: 10 }],
    [() => commands.dbMarkDeliveredBatch(["x"], 2), "db_mark_delivered_batch", { ids: ["x"], status: 2 }],
    [() => commands.dbGetRecentMessages(40, "me"), "db_get_recent_messages", { perConversation: 40, ownPeerId: "me" }],
    [
      () => commands.dbGetMessagesBefore("a", "b", "01X", 100),
      "db_get_messages_before",
      { peerId1: "a", peerId2: "b", beforeId: "01X", limit: 100 },
    ],
  ])("%#: sends %s with camel-case arguments", async (run, command, args) => {
    record();
    await run();
    expect(sent).toEqual([{ command, args }]);
  });
});

describe("settings read ahead", () => {
  const stored = new Map<string, string>([
    ["a", "1"],
    ["b", "2"],
  ]);
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  const serve = () => {
    sent.length = 0;
    setTransportForTests(async (command, args) => {
      const a = (args ?? {}) as Record<string, unknown>;
      sent.push({ command, args: a });
      if (command === "db_get_app_settings") return (a.keys as string[]).map((key) => stored.get(key) ?? null);
      if (command === "db_get_app_setting") return stored.get(a.key as string) ?? null;
      if (command === "db_set_app_setting") stored.set(a.key as string, a.value as string);
      return null;
    });
  };

  it("answers each primed key's first read from the one call, later reads and other keys from the back end", async () => {
    serve();
    const release = commands.primeAppSettings(["a", "b", "none"]);
    expect(await Promise.all([commands.dbGetAppSetting("a"), commands.dbGetAppSetting("none"), commands.dbGetAppSetting("other")])).toEqual(["1", null, null]);
    expect(await commands.dbGetAppSetting("a")).toBe("1");
    expect(sent.map((s) => `${s.command}:${JSON.stringify(s.args)}`)).toEqual([
      'db_get_app_settings:{"keys":["a","b","none"]}',
      'db_get_app_setting:{"key":"other"}',
      'db_get_app_setting:{"key":"a"}',
    ]);
    release();
  });

  it("drops a primed answer once its key is written, and what is left once released", async () => {
    serve();
    const release = commands.primeAppSettings(["a", "b"]);
    await commands.dbSetAppSetting("a", "new");
    expect(await commands.dbGetAppSetting("a")).toBe("new");
    release();
    stored.set("b", "changed");
    expect(await commands.dbGetAppSetting("b")).toBe("changed");
    expect(sent.filter((s) => s.command === "db_get_app_setting").map((s) => s.args.key)).toEqual(["a", "b"]);
  });

  it("a failed call fails the reads it primed", async () => {
    setTransportForTests(async (command) => {
      if (command === "db_get_app_settings") throw new Error("database lock failed: x");
      return "fresh";
    });
    const release = commands.primeAppSettings(["a"]);
    await expect(commands.dbGetAppSetting("a")).rejects.toThrow("database lock failed: x");
    expect(await commands.dbGetAppSetting("a")).toBe("fresh");
    release();
  });
});
