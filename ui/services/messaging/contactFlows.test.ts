import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ContactDirection, ContactStatus, IdentityInfo } from "../../base/records";
import { ContactRequestQueue } from "../../stores/contacts/contactRequestQueue";
import { ContactsStore } from "../../stores/contacts/contactsStore";
import type { ContactCommands } from "../../stores/contacts/contactsStore";
import { captureLogs, metricsSnapshot } from "../protocol/testSupport";
import type { LogCapture } from "../protocol/testSupport";
import { createContactFlows } from "./contactFlows";
import { BOB, FakeConnections, ME, identity, sendContext } from "./testSupport";

const noDb: ContactCommands = {
  dbAddContact: async () => null,
  dbGetContacts: async () => [],
  dbUpdateContactStatus: async () => null,
  dbRemoveContact: async () => null,
  dbMoveContact: async () => null,
  dbGetAppSetting: async () => null,
  dbSetAppSetting: async () => null,
  dbGetAllKnownKeys: async () => [],
  dbGetPeerIdsWithMessages: async () => [],
};

function side(options: { who?: IdentityInfo | null; bot?: boolean; autoApprove?: boolean; client?: boolean } = {}) {
  const contacts = new ContactsStore(noDb);
  const queue = new ContactRequestQueue();
  const names = { setDisplayName: vi.fn() };
  const notifications = {
    notifyContactRequest: vi.fn(async () => {}),
    notifyContactAccepted: vi.fn(async () => {}),
    getBotAutoApprovalEnabled: () => options.autoApprove ?? false,
  };
  const discovery = { sendContactRequest: vi.fn() };
  const conns = new FakeConnections();
  const flows = createContactFlows({
    contacts,
    queue,
    names,
    notifications,
    isBotPeer: () => options.bot ?? false,
    getDiscoveryClient: () => (options.client === false ? null : discovery),
  });
  const ctx = sendContext(conns, {}, options.who === undefined ? identity() : options.who);
  return { contacts, queue, names, notifications, discovery, conns, flows, ctx };
}

type State = "none" | `${ContactStatus}/${ContactDirection}`;

async function arrange(s: ReturnType<typeof side>, peerId: string, state: State, name = "Bob") {
  if (state === "none") return;
  const [status, direction] = state.split("/") as [ContactStatus, ContactDirection];
  await s.contacts.addContact(peerId, name, status, direction);
}

const stateOf = (s: ReturnType<typeof side>, peerId: string): State => {
  const c = s.contacts.getContactState(peerId);
  return c ? `${c.status}/${c.direction}` : "none";
};

let logs: LogCapture;
let live: Array<ReturnType<typeof side>> = [];

beforeEach(() => {
  vi.useFakeTimers();
  logs = captureLogs();
  live = [];
});

afterEach(() => {
  for (const s of live) s.queue.clearContactRequestQueue();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function make(options?: Parameters<typeof side>[0]) {
  const s = side(options);
  live.push(s);
  return s;
}

describe("asking a peer", () => {
  it.each<[State, State, boolean]>([
    ["none", "pending/outgoing", true],
    ["pending/incoming", "pending/outgoing", true],
    ["accepted/incoming", "accepted/incoming", false],
    ["accepted/outgoing", "accepted/outgoing", false],
    ["pending/outgoing", "pending/outgoing", false],
  ])("from %s the record becomes %s; request sent: %s", async (before, after, sent) => {
    const s = make();
    await arrange(s, BOB, before);
    await s.flows.sendContactRequest(s.ctx, BOB);
    expect(stateOf(s, BOB)).toBe(after);
    expect(s.discovery.sendContactRequest.mock.calls).toEqual(sent ? [[BOB, "Me"]] : []);
    expect(s.queue.getPendingContactRequests().map((e) => e.targetPeerId)).toEqual(sent ? [BOB] : []);
    if (sent) expect(s.contacts.getContact(BOB)?.displayName).toBe("");
  });

  it("queues the request without a discovery client, and the queue sends it once one exists", async () => {
    let client: { sendContactRequest: (t: string, n: string) => void } | null = null;
    const s = make({ client: false });
    s.queue.setContactRequestSender((t, n) => client?.sendContactRequest(t, n));
    await s.flows.sendContactRequest(s.ctx, BOB);
    expect(logs.find("warn", "cannot send contact request: discovery client not connected")).toHaveLength(1);
    client = { sendContactRequest: vi.fn() };
    vi.advanceTimersByTime(5000);
    expect(client.sendContactRequest).toHaveBeenCalledWith(BOB, "Me");
  });

  it("does nothing before the identity is known", async () => {
    const s = make({ who: null });
    await s.flows.sendContactRequest(s.ctx, BOB);
    expect(stateOf(s, BOB)).toBe("none");
    expect(s.queue.getPendingContactRequests()).toEqual([]);
  });
});

describe("a request relayed by the server", () => {
  it.each<[State, State, boolean]>([
    ["none", "pending/incoming", true],
    ["pending/outgoing", "pending/incoming", true],
    ["pending/incoming", "pending/incoming", false],
    ["accepted/outgoing", "accepted/outgoing", false],
  ])("from %s the record becomes %s; user notified: %s", async (before, after, notified) => {
    const s = make();
    await arrange(s, BOB, before, "Old");
    await s.flows.receiveRelayedContactRequest(BOB, "Bob");
    expect(stateOf(s, BOB)).toBe(after);
    expect(s.notifications.notifyContactRequest.mock.calls).toEqual(notified ? [["Bob", BOB]] : []);
  });

  it("repeated every 5,000 ms by the requester, it notifies once", async () => {
    const s = make();
    for (let i = 0; i < 4; i++) {
      await s.flows.receiveRelayedContactRequest(BOB, "Bob");
      vi.advanceTimersByTime(5000);
    }
    expect(s.notifications.notifyContactRequest).toHaveBeenCalledTimes(1);
  });
});

describe("contact steps when a channel opens", () => {
  it("repeats a pending request loaded from the database once per session over the channel", async () => {
    const s = make();
    await arrange(s, BOB, "pending/outgoing");
    const conn = s.conns.open(BOB);
    s.flows.contactStepsOnChannelOpen(s.ctx, BOB);
    s.flows.contactStepsOnChannelOpen(s.ctx, BOB);
    expect(conn.messages()).toEqual([{ type: "contact-request", displayName: "Me", v: 1 }]);
  });

  it("does not repeat over the channel a request already sent through the server in this session", async () => {
    const s = make();
    await s.flows.sendContactRequest(s.ctx, BOB);
    const conn = s.conns.open(BOB);
    s.flows.contactStepsOnChannelOpen(s.ctx, BOB);
    expect(conn.sent).toEqual([]);
    expect(s.flows.contactRequestsSent.has(BOB)).toBe(true);
  });

  it("tells a requester accepted while offline, at every opening", async () => {
    const s = make();
    await arrange(s, BOB, "accepted/incoming");
    const conn = s.conns.open(BOB);
    s.flows.contactStepsOnChannelOpen(s.ctx, BOB);
    s.flows.contactStepsOnChannelOpen(s.ctx, BOB);
    expect(conn.messages()).toEqual([
      { type: "contact-response", accepted: true, displayName: "Me", v: 1 },
      { type: "contact-response", accepted: true, displayName: "Me", v: 1 },
    ]);
  });

  it.each<State>(["none", "pending/incoming", "accepted/outgoing"])("sends nothing for %s", async (state) => {
    const s = make();
    await arrange(s, BOB, state);
    const conn = s.conns.open(BOB);
    s.flows.contactStepsOnChannelOpen(s.ctx, BOB);
    expect(conn.sent).toEqual([]);
  });
});

describe("answering a request", () => {
  it("an acceptance over an open channel makes the contact and tells the requester", async () => {
    const s = make();
    await arrange(s, BOB, "pending/incoming");
    const conn = s.conns.open(BOB);
    await s.flows.respondToContactRequest(s.ctx, BOB, true);
    expect(stateOf(s, BOB)).toBe("accepted/incoming");
    expect(conn.messages()).toEqual([{ type: "contact-response", accepted: true, displayName: "Me", v: 1 }]);
  });

  it("a refusal without a channel removes the record and goes out when a channel opens", async () => {
    const s = make();
    await arrange(s, BOB, "pending/incoming");
    await s.flows.respondToContactRequest(s.ctx, BOB, false);
    expect(stateOf(s, BOB)).toBe("none");
    expect(s.contacts.isDeclined(BOB)).toBe(true);
    const conn = s.conns.open(BOB);
    s.flows.contactStepsOnChannelOpen(s.ctx, BOB);
    expect(conn.messages()).toEqual([{ type: "contact-response", accepted: false, displayName: "Me", v: 1 }]);
  });
});

describe("a contact-request over the channel", () => {
  it.each([
    ["an empty name", ""],
    ["a name of 51 characters", "n".repeat(51)],
    ["a name that is not text", 7],
    ["no name", undefined],
  ])("with %s is rejected, counted and changes nothing", async (_label, displayName) => {
    const s = make();
    const counts = metricsSnapshot("webrtc.rejected");
    await s.flows.handleContactRequest(s.ctx, BOB, { type: "contact-request", displayName });
    expect(stateOf(s, BOB)).toBe("none");
    expect(s.names.setDisplayName).not.toHaveBeenCalled();
    expect(counts.delta("webrtc.rejected")).toBe(1);
    expect(logs.find("warn", "rejected contact-request with empty displayName from")[0].args[1]).toBe(BOB.slice(0, 8));
  });

  type Case = [string, State, { bot?: boolean; autoApprove?: boolean }, State, "accepted" | "request" | null, boolean];
  it.each<Case>([
    ["a stranger", "none", {}, "pending/incoming", "request", false],
    ["a bot with auto-approval on", "none", { bot: true, autoApprove: true }, "accepted/incoming", "accepted", true],
    ["a bot with auto-approval off", "none", { bot: true, autoApprove: false }, "pending/incoming", "request", false],
    ["a person with auto-approval on", "none", { autoApprove: true }, "pending/incoming", "request", false],
    ["an accepted contact", "accepted/outgoing", {}, "accepted/outgoing", null, true],
    ["a peer the user asked too", "pending/outgoing", {}, "accepted/outgoing", null, true],
    ["a peer that asked already", "pending/incoming", {}, "pending/incoming", null, false],
  ])("from %s (%s)", async (_label, before, options, after, notice, answered) => {
    const s = make(options);
    await arrange(s, BOB, before);
    const conn = s.conns.open(BOB);
    await s.flows.handleContactRequest(s.ctx, BOB, { type: "contact-request", displayName: "Bob" });
    expect(stateOf(s, BOB)).toBe(after);
    expect(s.names.setDisplayName).toHaveBeenCalledWith(BOB, "Bob");
    expect(s.notifications.notifyContactAccepted.mock.calls.length).toBe(notice === "accepted" ? 1 : 0);
    expect(s.notifications.notifyContactRequest.mock.calls.length).toBe(notice === "request" ? 1 : 0);
    expect(conn.messages()).toEqual(answered ? [{ type: "contact-response", accepted: true, displayName: "Me", v: 1 }] : []);
  });

  it("answers with an empty name while the identity is not loaded", async () => {
    const s = make({ who: null });
    await arrange(s, BOB, "accepted/outgoing");
    const conn = s.conns.open(BOB);
    await s.flows.handleContactRequest(s.ctx, BOB, { displayName: "Bob" });
    expect(conn.messages()).toEqual([{ type: "contact-response", accepted: true, displayName: "", v: 1 }]);
  });
});

describe("a contact-response", () => {
  type Case = [string, State, boolean, State, boolean];
  it.each<Case>([
    ["to a request queued in this session", "pending/outgoing", true, "accepted/outgoing", true],
    ["to a pending request loaded after a reload", "pending/outgoing", false, "accepted/outgoing", true],
    ["to a request the peer's own request overtook", "pending/incoming", true, "accepted/incoming", true],
    // Nobody asked: a peer cannot make itself a contact.
    ["from a peer never asked", "none", false, "none", false],
    ["from a peer that only asked the user", "pending/incoming", false, "pending/incoming", false],
    // A contact that accepted earlier repeats its answer at every channel opening.
    ["repeated by an accepted contact", "accepted/outgoing", false, "accepted/outgoing", false],
  ])("accepting %s", async (_label, before, queued, after, notified) => {
    const s = make();
    await arrange(s, BOB, before, "");
    if (queued) s.queue.enqueueContactRequest(BOB, "Me");
    await s.flows.handleContactResponse(BOB, { type: "contact-response", accepted: true, displayName: "Bob" });
    expect(stateOf(s, BOB)).toBe(after);
    expect(s.queue.getPendingContactRequests()).toEqual([]);
    expect(s.notifications.notifyContactAccepted.mock.calls).toEqual(notified ? [["Bob", BOB]] : []);
    expect(s.names.setDisplayName).toHaveBeenCalledWith(BOB, "Bob");
  });

  it("accepting a queued request of a peer whose record went away makes it an accepted contact", async () => {
    const s = make();
    s.queue.enqueueContactRequest(BOB, "Me");
    await s.flows.handleContactResponse(BOB, { accepted: true, displayName: "Bob" });
    expect(s.contacts.getContact(BOB)).toMatchObject({ displayName: "Bob", status: "accepted", direction: "incoming" });
  });

  it.each<State>(["pending/outgoing", "accepted/outgoing", "accepted/incoming"])(
    "a refusal removes the record from %s and stops the repetition",
    async (before) => {
      const s = make();
      await arrange(s, BOB, before);
      s.queue.enqueueContactRequest(BOB, "Me");
      await s.flows.handleContactResponse(BOB, { accepted: false, displayName: "" });
      expect(stateOf(s, BOB)).toBe("none");
      expect(s.queue.getPendingContactRequests()).toEqual([]);
      expect(s.names.setDisplayName).not.toHaveBeenCalled();
    },
  );

  it("whose accepted is not a boolean only records the name", async () => {
    const s = make();
    await arrange(s, BOB, "pending/outgoing");
    s.queue.enqueueContactRequest(BOB, "Me");
    await s.flows.handleContactResponse(BOB, { accepted: "yes", displayName: "Bob" });
    expect(stateOf(s, BOB)).toBe("pending/outgoing");
    expect(s.queue.getPendingContactRequests()).toHaveLength(1);
    expect(s.names.setDisplayName).toHaveBeenCalledWith(BOB, "Bob");
  });

  it("with a name of 51 characters is rejected and counted", async () => {
    const s = make();
    await arrange(s, BOB, "pending/outgoing");
    const counts = metricsSnapshot("webrtc.rejected");
    await s.flows.handleContactResponse(BOB, { accepted: true, displayName: "n".repeat(51) });
    expect(stateOf(s, BOB)).toBe("pending/outgoing");
    expect(counts.delta("webrtc.rejected")).toBe(1);
    expect(logs.find("warn", "rejected contact-response with invalid displayName from")).toHaveLength(1);
  });
});

describe("two users asking each other", () => {
  it("on the channel each side takes the other's request as the answer and stops repeating its own", async () => {
    // Ann asked in this session; Bob asked before his last reload.
    const ann = make({ who: identity(ME, "Ann") });
    const bob = make({ who: identity(BOB, "Bob") });
    await ann.flows.sendContactRequest(ann.ctx, BOB);
    await bob.contacts.addContact(ME, "", "pending", "outgoing");

    const annToBob = ann.conns.open(BOB);
    const bobToAnn = bob.conns.open(ME);
    ann.flows.contactStepsOnChannelOpen(ann.ctx, BOB);
    bob.flows.contactStepsOnChannelOpen(bob.ctx, ME);
    expect(annToBob.sent).toEqual([]);
    expect(bobToAnn.messages()).toEqual([{ type: "contact-request", displayName: "Bob", v: 1 }]);

    const deliver = async (from: typeof annToBob, to: typeof ann, peerId: string) => {
      const messages = from.messages();
      from.sent.length = 0;
      for (const message of messages) {
        if (message.type === "contact-request") await to.flows.handleContactRequest(to.ctx, peerId, message);
        else await to.flows.handleContactResponse(peerId, message);
      }
    };
    await deliver(bobToAnn, ann, BOB);
    expect(annToBob.messages()).toEqual([{ type: "contact-response", accepted: true, displayName: "Ann", v: 1 }]);
    await deliver(annToBob, bob, ME);

    expect(stateOf(ann, BOB)).toBe("accepted/outgoing");
    expect(stateOf(bob, ME)).toBe("accepted/outgoing");
    expect(ann.queue.getPendingContactRequests()).toEqual([]);
    expect(logs.texts("info")).toContain(`auto-accepted simultaneous contact request from ${BOB.slice(0, 8)}...`);
    expect(bob.notifications.notifyContactAccepted).toHaveBeenCalledWith("Ann", ME);
  });
});

describe("a declined request", () => {
  async function declined(options?: Parameters<typeof side>[0]) {
    const s = make(options);
    await s.flows.receiveRelayedContactRequest(BOB, "Bob");
    await s.flows.respondToContactRequest(s.ctx, BOB, false);
    s.notifications.notifyContactRequest.mockClear();
    return s;
  }

  it.each<[string, (s: ReturnType<typeof side>) => Promise<void>, unknown[]]>([
    ["through the server", (s) => s.flows.receiveRelayedContactRequest(BOB, "Bob"), []],
    [
      "over a channel",
      (s) => s.flows.handleContactRequest(s.ctx, BOB, { type: "contact-request", displayName: "Bob" }),
      [{ type: "contact-response", accepted: false, displayName: "Me", v: 1 }],
    ],
  ])("repeated %s every 5,000 ms, shows no request and notifies nobody", async (_label, repeat, answers) => {
    const s = await declined();
    const conn = s.conns.open(BOB);
    for (let i = 0; i < 3; i++) {
      await repeat(s);
      vi.advanceTimersByTime(5000);
    }
    expect(stateOf(s, BOB)).toBe("none");
    expect(s.contacts.getIncomingContactRequests()).toEqual([]);
    expect(s.notifications.notifyContactRequest).not.toHaveBeenCalled();
    // Each repeat over a channel gets the refusal again, so the requester stops asking.
    expect(conn.messages()).toEqual(answers.length === 0 ? [] : [answers[0], answers[0], answers[0]]);
  });

  it("stops the requester's queue and record once the refusal reaches it over a channel", async () => {
    const bob = make({ who: identity(BOB, "Bob") });
    await bob.flows.sendContactRequest(bob.ctx, ME);
    const me = await declined();
    const toBob = me.conns.open(BOB);
    me.flows.contactStepsOnChannelOpen(me.ctx, BOB);
    for (const message of toBob.messages()) await bob.flows.handleContactResponse(ME, message);
    expect(bob.queue.getPendingContactRequests()).toEqual([]);
    expect(stateOf(bob, ME)).toBe("none");
  });

  it("is forgotten once the user adds that peer, and the peer's requests count again", async () => {
    const s = await declined();
    await s.flows.sendContactRequest(s.ctx, BOB);
    expect(s.contacts.isDeclined(BOB)).toBe(false);
    expect(stateOf(s, BOB)).toBe("pending/outgoing");
    await s.flows.receiveRelayedContactRequest(BOB, "Bob");
    expect(stateOf(s, BOB)).toBe("pending/incoming");
    expect(s.notifications.notifyContactRequest).toHaveBeenCalledWith("Bob", BOB);
  });

  it("is not made by removing an accepted contact", async () => {
    const s = make();
    await arrange(s, BOB, "accepted/outgoing");
    await s.contacts.removeContact(BOB);
    await s.flows.receiveRelayedContactRequest(BOB, "Bob");
    expect(stateOf(s, BOB)).toBe("pending/incoming");
  });
});

describe("requests the user cannot or no longer wants to make", () => {
  it("refuses a request to the user's own peer id: no record, no queue entry, no frame", async () => {
    const s = make();
    await s.flows.sendContactRequest(s.ctx, ME);
    expect(stateOf(s, ME)).toBe("none");
    expect(s.queue.getPendingContactRequests()).toEqual([]);
    expect(s.discovery.sendContactRequest).not.toHaveBeenCalled();
    expect(logs.find("warn", "refused contact request to own peer id")).toHaveLength(1);
  });

  it("a cancelled request is repeated no more, and a later acceptance from that peer is ignored", async () => {
    const { cancelOutgoingContactRequest } = await import("../../stores/contacts/outgoingRequests");
    const s = make();
    s.queue.setContactRequestSender((target, name) => s.discovery.sendContactRequest(target, name));
    await s.flows.sendContactRequest(s.ctx, BOB);
    vi.advanceTimersByTime(5000);
    expect(s.discovery.sendContactRequest).toHaveBeenCalledTimes(2);
    await cancelOutgoingContactRequest(BOB, s.contacts, s.queue);
    vi.advanceTimersByTime(15_000);
    expect(s.discovery.sendContactRequest).toHaveBeenCalledTimes(2);
    await s.flows.handleContactResponse(BOB, { type: "contact-response", accepted: true, displayName: "Bob" });
    expect(stateOf(s, BOB)).toBe("none");
    expect(s.notifications.notifyContactAccepted).not.toHaveBeenCalled();
  });
});
