import { afterEach, describe, expect, it, vi } from "vitest";
import { COMMAND_NAMES } from "./commands";
import { assetUrl, bridgeTransport, bridgeWithBytesTransport, CommandError, errorText } from "./shell";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

async function loadShellAt(href: string | undefined) {
  if (href !== undefined) vi.stubGlobal("location", new URL(href));
  vi.resetModules();
  return import("./shell");
}

describe("shell bridge detection", () => {
  it.each([
    ["http://127.0.0.1:41234/", true],
    ["http://localhost:1338/setup", true],
    ["file:///opt/corvalin/index.html", false],
    ["https://example.org/", false],
    [undefined, false],
  ])("a page at %s has the bridge: %s", async (href, available) => {
    const shell = await loadShellAt(href);
    expect(shell.shellBridgeAvailable).toBe(available);
  });

  it.each(["has_identity", "plugin:dialog|open"])("without the bridge %s fails at once, naming the command", async (command) => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    const shell = await loadShellAt("file:///index.html");
    await expect(shell.invokeCommand(command)).rejects.toThrow(`the shell bridge is not available ("${command}")`);
    expect(fetch).not.toHaveBeenCalled();
  });

  it("fails every typed command the same way outside the shell", async () => {
    const shell = await loadShellAt("file:///index.html");
    const commands = await import("./commands");
    await expect(commands.hasIdentity()).rejects.toThrow('("has_identity")');
    await expect(commands.dbGetContacts()).rejects.toThrow('("db_get_contacts")');
    expect(shell.shellBridgeAvailable).toBe(false);
  });
});

describe("bridge transport", () => {
  function answer(status: number, body: string) {
    const fetch = vi.fn(async (_url: string, _init: RequestInit) => new Response(body, { status }));
    vi.stubGlobal("fetch", fetch);
    return fetch;
  }

  it("posts the percent-encoded name with the arguments as JSON", async () => {
    const fetch = answer(200, '{"ok":true,"value":["a"]}');
    await expect(bridgeTransport("plugin:dialog|open", { options: { multiple: true } })).resolves.toEqual(["a"]);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/invoke/plugin%3Adialog%7Copen");
    expect(init.method).toBe("POST");
    expect(new Headers(init.headers).get("Content-Type")).toBe("application/json");
    expect(init.body).toBe('{"options":{"multiple":true}}');
    expect(init.credentials).toBe("same-origin");
  });

  it("sends an empty body for a command without arguments and gives null for no value", async () => {
    const fetch = answer(200, '{"ok":true,"value":null}');
    await expect(bridgeTransport("reset_identity", undefined)).resolves.toBeNull();
    expect(fetch.mock.calls[0][1].body).toBe("");
  });

  it.each([
    { status: 200, body: '{"ok":false,"error":"Wrong password"}', text: "Wrong password" },
    { status: 200, body: '{"ok":false,"error":"command nope not found"}', text: "command nope not found" },
    { status: 403, body: "", text: "bridge answered 403 without a result" },
    { status: 200, body: '{"value":1}', text: "bridge answered 200 without a result" },
    { status: 500, body: "<html>", text: "bridge answered 500 without a result" },
  ])("fails with $text for $status $body", async ({ status, body, text }) => {
    answer(status, body);
    const failure = await bridgeTransport("unlock_identity", { password: "x", username: null }).catch((err) => err);
    expect(failure).toBeInstanceOf(CommandError);
    expect(errorText(failure)).toBe(text);
  });
});

describe("bridge transport of a command that carries bytes", () => {
  function answer(status: number, body: string) {
    const fetch = vi.fn(async (_url: string, _init: RequestInit) => new Response(body, { status }));
    vi.stubGlobal("fetch", fetch);
    return fetch;
  }

  it("posts the parts as one binary body, the arguments as the query", async () => {
    const fetch = answer(200, '{"ok":true,"value":null}');
    const parts = [new Uint8Array([1, 2]), new Uint8Array([]), new Uint8Array([3])];
    await expect(bridgeWithBytesTransport("save_file_append", { token: "a b&c" }, parts)).resolves.toBeNull();
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("/invoke/save_file_append?token=a+b%26c");
    expect(new Headers(init.headers).get("Content-Type")).toBe("application/octet-stream");
    expect([...new Uint8Array(await new Response(init.body).arrayBuffer())]).toEqual([1, 2, 3]);
    expect(init.credentials).toBe("same-origin");
  });

  it.each([
    { status: 200, body: '{"ok":false,"error":"no such save in progress"}', text: "no such save in progress" },
    { status: 413, body: "", text: "bridge answered 413 without a result" },
    { status: 415, body: '{"http":415}', text: "bridge answered 415" },
  ])("fails with $text for $status $body", async ({ status, body, text }) => {
    answer(status, body);
    const failure = await bridgeWithBytesTransport("save_file_append", { token: "t" }, []).catch((err) => err);
    expect(failure).toBeInstanceOf(CommandError);
    expect(errorText(failure)).toBe(text);
  });

  it("refuses an argument that is not text, posting nothing", async () => {
    const fetch = answer(200, '{"ok":true,"value":null}');
    await expect(bridgeWithBytesTransport("save_file_append", { token: 7 }, [])).rejects.toThrow(
      "invalid args `token` for command `save_file_append`: expected text",
    );
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("helpers", () => {
  it.each([
    ["/home/a b/pic.png", "/asset?path=%2Fhome%2Fa%20b%2Fpic.png"],
    ["/tmp/x&y=z#.jpg", "/asset?path=%2Ftmp%2Fx%26y%3Dz%23.jpg"],
  ])("serves %s from %s", (path, url) => {
    expect(assetUrl(path)).toBe(url);
  });

  it.each([
    [new Error("decrypt failed: tag"), "decrypt failed: tag"],
    ["plain text", "plain text"],
    [undefined, "unknown error"],
  ])("errorText(%s) is %s", (err, text) => {
    expect(errorText(err)).toBe(text);
  });

  it("knows every back-end command once", () => {
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
  });
});
