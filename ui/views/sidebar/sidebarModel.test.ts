import { describe, expect, it } from "vitest";
import type { Topology } from "../../services/discovery/types";
import {
  chooseMainPane,
  idleCardLines,
  isValidPeerIdInput,
  leavePane,
  normalizePeerIdInput,
  recentPeers,
  requestControl,
  selectConversation,
  selectServer,
  serverDotStatus,
  serverEntries,
  serverPeerCount,
  showWelcome,
  toggleSettings,
  type LayoutState,
} from "./sidebarModel";

const hex = (char: string, length = 64) => char.repeat(length);
const OWN = hex("a");
const BOB = hex("b");
const CAROL = hex("c");

const peer = (peerId: string, serverUrl: string) => ({ peerId, displayName: peerId.slice(0, 3), fingerprint: "f", serverUrl, geo: null });

describe("Add Contact input", () => {
  it.each<[string, string, boolean, string]>([
    ["63 digits", hex("a", 63), false, ""],
    ["64 digits", hex("a"), true, hex("a")],
    ["65 digits", hex("a", 65), false, ""],
    ["upper case is admitted and lower-cased", hex("AB", 32), true, hex("ab", 32)],
    ["surrounding blanks are dropped", `  ${hex("c")}\n`, true, hex("c")],
    ["a non-hex character", `${hex("a", 63)}g`, false, ""],
    ["a blank inside", `${hex("a", 32)} ${hex("a", 31)}`, false, ""],
    ["empty", "", false, ""],
  ])("%s", (_name, input, valid, requested) => {
    expect(isValidPeerIdInput(input)).toBe(valid);
    if (valid) expect(normalizePeerIdInput(input)).toBe(requested);
  });
});

describe("server rows", () => {
  const topology: Topology = {
    servers: [
      { url: "wss://z.example", peerCount: 2, geo: null, version: "1.2" },
      { url: "ws://b.example", peerCount: 1, geo: null },
    ],
    peers: [peer(OWN, "wss://z.example"), peer(BOB, "wss://z.example"), peer(CAROL, "ws://nowhere")],
  };

  it("adds known servers missing from the map and sorts by url", () => {
    const entries = serverEntries(topology, ["ws://b.example", "ws://a.example"]);
    expect(entries.map((entry) => [entry.url, entry.peerCount, entry.version])).toEqual([
      ["ws://a.example", 0, undefined],
      ["ws://b.example", 1, undefined],
      ["wss://z.example", 2, "1.2"],
    ]);
  });

  it("lists the known servers alone without a map", () => {
    expect(serverEntries(null, ["ws://d", "ws://c"]).map((entry) => entry.url)).toEqual(["ws://c", "ws://d"]);
  });

  it("counts a server's peers without the own peer", () => {
    expect(serverPeerCount(topology, "wss://z.example", OWN)).toBe(1);
    expect(serverPeerCount(topology, "ws://a.example", OWN)).toBe(0);
  });

  it.each<[string, string | null, boolean, boolean, string]>([
    ["ws://x", "ws://x", true, true, "success"],
    ["ws://y", "ws://x", true, true, "warning"],
    ["ws://y", "ws://x", false, true, "neutral"],
    ["ws://y", null, false, true, "neutral"],
    // The socket to the server last reached is down: reconnecting, not green.
    ["ws://x", "ws://x", false, false, "warning"],
    ["ws://y", "ws://x", false, false, "neutral"],
  ])("dot of %s (connected to %s, hopping %s, socket open %s) is %s", (url, connectedUrl, hopping, open, status) => {
    expect(serverDotStatus(url, connectedUrl, hopping, open)).toBe(status);
  });
});

describe("request control of a peer row", () => {
  it.each([
    { name: "no record", contact: undefined, pending: [], out: { kind: "button" } },
    { name: "pending outgoing, queued", contact: { status: "pending", direction: "outgoing" }, pending: [{ targetPeerId: BOB, attempts: 0 }], out: { kind: "text", text: "connecting... (0)" } },
    { name: "pending outgoing, no answer after the last re-send", contact: { status: "pending", direction: "outgoing" }, pending: [{ targetPeerId: BOB, attempts: 10, exhausted: true }], out: { kind: "text", text: "no answer" } },
    { name: "pending outgoing after a reload", contact: { status: "pending", direction: "outgoing" }, pending: [{ targetPeerId: CAROL, attempts: 3 }], out: { kind: "text", text: "requested" } },
    { name: "pending incoming", contact: { status: "pending", direction: "incoming" }, pending: [], out: null },
    { name: "accepted", contact: { status: "accepted", direction: "outgoing" }, pending: [], out: null },
  ] as const)("$name", ({ contact, pending, out }) => {
    expect(requestControl(contact, pending, BOB)).toEqual(out);
  });
});

describe("recent conversations", () => {
  const names = new Map([[BOB, "bob"], [CAROL, "carol"], [hex("d"), "dan"], [hex("e"), "eve"]]);
  const base = {
    ownPeerId: OWN,
    conversationPeers: () => [OWN, BOB, CAROL, hex("d"), hex("e"), hex("f"), "group-1"],
    topology: { servers: [], peers: [peer(CAROL, "ws://x")] } as Topology,
    acceptedContactIds: new Set([hex("d")]),
    hasGroup: (id: string) => id === "group-1",
    findDisplayName: (id: string) => names.get(id),
  };

  it("drops the own id, map peers, accepted contacts, groups and nameless peers", () => {
    expect(recentPeers(base)).toEqual([BOB, hex("e")]);
  });

  it("is empty without an identity", () => {
    expect(recentPeers({ ...base, ownPeerId: null })).toEqual([]);
  });
});

describe("main pane", () => {
  const group = { id: "g1", name: "Team", members: [BOB] };
  const base = {
    settingsOpen: false,
    selectedId: null as string | null,
    selectedServer: null as string | null,
    peers: [{ peerId: BOB, displayName: "Bobby" }],
    hasGroup: (id: string) => id === "g1",
    getGroup: (id: string) => (id === "g1" ? group : undefined),
    findDisplayName: (id: string) => (id === CAROL ? "carol" : undefined),
  };

  it.each([
    { name: "settings first", over: { settingsOpen: true, selectedId: BOB }, pane: { kind: "settings" } },
    { name: "a listed peer with its session name", over: { selectedId: BOB, selectedServer: "ws://x" }, pane: { kind: "direct", peerId: BOB, peerName: "Bobby" } },
    { name: "a server", over: { selectedServer: "ws://x" }, pane: { kind: "node", url: "ws://x" } },
    { name: "an unlisted peer by its known name", over: { selectedId: CAROL }, pane: { kind: "direct", peerId: CAROL, peerName: "carol" } },
    { name: "an unknown peer by its last six characters", over: { selectedId: hex("d") }, pane: { kind: "direct", peerId: hex("d"), peerName: "dddddd" } },
    { name: "a group", over: { selectedId: "g1" }, pane: { kind: "group", group } },
    { name: "nothing selected", over: {}, pane: { kind: "idle" } },
  ])("$name", ({ over, pane }) => {
    expect(chooseMainPane({ ...base, ...over })).toEqual(pane);
  });
});

describe("layout operations", () => {
  const open: LayoutState = { selectedId: null, selectedServer: "ws://x", settingsOpen: true, sidebarOpen: true };

  it("selecting a conversation clears the server and the settings; narrow closes the sidebar", () => {
    expect(selectConversation(open, BOB, false)).toEqual({ selectedId: BOB, selectedServer: null, settingsOpen: false, sidebarOpen: true });
    expect(selectConversation(open, BOB, true).sidebarOpen).toBe(false);
    expect(selectConversation(open, null, true)).toEqual({ selectedId: null, selectedServer: "ws://x", settingsOpen: false, sidebarOpen: true });
  });

  it("selecting a server clears the conversation; narrow closes the sidebar", () => {
    const state = { ...open, selectedId: BOB, selectedServer: null };
    expect(selectServer(state, "ws://y", true)).toEqual({ selectedId: null, selectedServer: "ws://y", settingsOpen: false, sidebarOpen: false });
  });

  it("opening the settings clears both selections; closing keeps them", () => {
    const state = { selectedId: BOB, selectedServer: null, settingsOpen: false, sidebarOpen: true };
    expect(toggleSettings(state, true)).toEqual({ selectedId: null, selectedServer: null, settingsOpen: true, sidebarOpen: false });
    expect(toggleSettings({ ...state, settingsOpen: true }, true)).toEqual({ ...state, settingsOpen: false });
  });

  it("leaving a pane returns to the idle screen", () => {
    expect(chooseMainPane({ ...leavePane({ ...open, selectedId: "g1" }), peers: [], hasGroup: () => true, getGroup: () => undefined, findDisplayName: () => undefined })).toEqual({ kind: "idle" });
  });
});

describe("idle card and welcome panel", () => {
  it.each([
    { servers: 1, peers: 1, open: true, lines: ["corvalin v0.5.0", "1 node · 1 peer", "Select a peer or group to start chatting."] },
    { servers: 0, peers: 0, open: false, lines: ["corvalin v0.5.0", "0 nodes · 0 peers", "Open the sidebar to select a peer or group."] },
    { servers: 3, peers: 2, open: true, lines: ["corvalin v0.5.0", "3 nodes · 2 peers", "Select a peer or group to start chatting."] },
  ])("$servers servers, $peers peers", ({ servers, peers, open, lines }) => {
    const topology: Topology = {
      servers: Array.from({ length: servers }, (_, i) => ({ url: `ws://s${i}`, peerCount: 0, geo: null })),
      peers: Array.from({ length: peers }, (_, i) => peer(hex(String(i)), "ws://s0")),
    };
    expect(idleCardLines(topology, open, "0.5.0")).toEqual(lines);
  });

  const empty = { hasIdentity: true, topology: null, contacts: 0, incomingRequests: 0, recent: 0, groups: 0 };
  it.each([
    { name: "a new user", over: {}, shown: true },
    { name: "no identity yet", over: { hasIdentity: false }, shown: false },
    { name: "the map lists the own peer", over: { topology: { servers: [], peers: [peer(OWN, "ws://x")] } }, shown: false },
    { name: "an empty map", over: { topology: { servers: [], peers: [] } }, shown: true },
    { name: "a contact", over: { contacts: 1 }, shown: false },
    { name: "an incoming request", over: { incomingRequests: 1 }, shown: false },
    { name: "a recent peer", over: { recent: 1 }, shown: false },
    { name: "a group", over: { groups: 1 }, shown: false },
  ])("welcome panel: $name", ({ over, shown }) => {
    expect(showWelcome({ ...empty, ...over })).toBe(shown);
  });
});
