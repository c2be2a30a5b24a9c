import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { captureLogs } from "../../services/protocol/testSupport";
import type { LogCapture } from "../../services/protocol/testSupport";
import { ContactRequestQueue, contactRequestStateText, MAX_CONTACT_REQUEST_RESENDS } from "./contactRequestQueue";

const BOB = "b".repeat(64);
const CAROL = "c".repeat(64);

let queue: ContactRequestQueue;
let sender: ReturnType<typeof vi.fn<(target: string, name: string) => void>>;
let logs: LogCapture;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_000);
  logs = captureLogs();
  queue = new ContactRequestQueue();
  sender = vi.fn<(target: string, name: string) => void>();
  queue.setContactRequestSender(sender);
});

afterEach(() => {
  queue.clearContactRequestQueue();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const attempts = () => queue.getPendingContactRequests().map((e) => [e.targetPeerId, e.attempts]);

describe("ContactRequestQueue", () => {
  it("repeats a request ever more rarely until an answer removes it", () => {
    queue.enqueueContactRequest(BOB, "Me");
    expect(queue.getPendingContactRequests()).toEqual([
      { targetPeerId: BOB, displayName: "Me", startedAt: 1_800_000_000_000, attempts: 0, lastAttempt: 0, exhausted: false },
    ]);
    vi.advanceTimersByTime(30_000);
    // The first re-send with the first tick, then after 5 s and after 15 s.
    expect(sender).toHaveBeenCalledTimes(3);
    expect(sender).toHaveBeenCalledWith(BOB, "Me");
    expect(queue.getPendingContactRequests()[0].lastAttempt).toBe(1_800_000_025_000);

    queue.dequeueContactRequest(BOB);
    vi.advanceTimersByTime(60_000);
    expect(sender).toHaveBeenCalledTimes(3);
    expect(logs.texts("info")).toContain("stopped contact request retry loop");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("backs off and stops after its last re-send: the request then reads as unanswered", () => {
    const start = Date.now();
    const sentAt: number[] = [];
    sender.mockImplementation(() => sentAt.push((Date.now() - start) / 1000));
    queue.enqueueContactRequest(BOB, "Me");
    const states: string[] = [];
    for (let hour = 0; hour < 24; hour++) {
      vi.advanceTimersByTime(3_600_000);
      states.push(contactRequestStateText(queue.getPendingContactRequests()[0]));
    }
    expect(sentAt).toEqual([5, 10, 25, 85, 385, 1285, 4885, 12085, 26485, 55285]);
    expect(sentAt).toHaveLength(MAX_CONTACT_REQUEST_RESENDS);
    expect(states[0]).toBe("connecting... (6)");
    expect(states[23]).toBe("no answer");
    // The entry stays (the row shows its state) but nothing ticks for it any more.
    expect(queue.getPendingContactRequests()[0]).toMatchObject({ attempts: 10, exhausted: true });
    expect(vi.getTimerCount()).toBe(0);
    // Asking again starts over.
    queue.enqueueContactRequest(BOB, "Me");
    vi.advanceTimersByTime(5_000);
    expect(sentAt).toHaveLength(11);
  });

  it.each([
    { entry: undefined, text: "requested" },
    { entry: { attempts: 0, exhausted: false }, text: "connecting... (0)" },
    { entry: { attempts: 4, exhausted: false }, text: "connecting... (4)" },
    { entry: { attempts: 10, exhausted: true }, text: "no answer" },
  ])("a request in state $entry reads $text", ({ entry, text }) => {
    expect(contactRequestStateText(entry)).toBe(text);
  });

  it("keeps one timer for several entries and stops it only when the last one goes", () => {
    queue.enqueueContactRequest(BOB, "Me");
    vi.advanceTimersByTime(2000);
    queue.enqueueContactRequest(CAROL, "Me");
    expect(logs.texts("info").filter((t) => t === "starting contact request retry loop")).toHaveLength(1);
    expect(vi.getTimerCount()).toBe(1);

    // The newer entry's first repetition comes with the first tick after it was made.
    vi.advanceTimersByTime(3000);
    expect(attempts()).toEqual([[BOB, 1], [CAROL, 1]]);

    queue.dequeueContactRequest(BOB);
    expect(vi.getTimerCount()).toBe(1);
    vi.advanceTimersByTime(5000);
    expect(attempts()).toEqual([[CAROL, 2]]);
    queue.dequeueContactRequest(CAROL);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("a new request for the same peer starts over", () => {
    queue.enqueueContactRequest(BOB, "Me");
    vi.advanceTimersByTime(10_000);
    queue.enqueueContactRequest(BOB, "Me again");
    expect(queue.getPendingContactRequests()).toEqual([
      { targetPeerId: BOB, displayName: "Me again", startedAt: 1_800_000_010_000, attempts: 0, lastAttempt: 0, exhausted: false },
    ]);
  });

  it("logs a failing sender and goes on repeating", () => {
    sender.mockImplementation(() => {
      throw new Error("socket gone");
    });
    queue.enqueueContactRequest(BOB, "Me");
    vi.advanceTimersByTime(10_000);
    expect(logs.find("error", "Contact request retry callback failed:")).toHaveLength(2);
    expect(attempts()).toEqual([[BOB, 2]]);
  });

  it("counts attempts without a sender, so the sidebar shows the request trying", () => {
    queue.setContactRequestSender(null);
    queue.enqueueContactRequest(BOB, "Me");
    vi.advanceTimersByTime(5000);
    expect(attempts()).toEqual([[BOB, 1]]);
  });

  it("an answer given by a re-send's callback stops that entry at once", () => {
    queue.enqueueContactRequest(BOB, "Me");
    queue.enqueueContactRequest(CAROL, "Me");
    sender.mockImplementation((target: string) => {
      if (target === BOB) queue.dequeueContactRequest(CAROL);
    });
    vi.advanceTimersByTime(5000);
    expect(sender.mock.calls.map((c) => c[0])).toEqual([BOB]);
    expect(attempts()).toEqual([[BOB, 1]]);
  });

  it("tells subscribers of every change and hands out lists that later changes leave alone", () => {
    const seen: number[] = [];
    const unsubscribe = queue.subscribeContactRequests(() => seen.push(queue.getContactRequestsVersion()));
    queue.enqueueContactRequest(BOB, "Me");
    const before = queue.getPendingContactRequests();
    vi.advanceTimersByTime(5000);
    expect(before[0].attempts).toBe(0);
    expect(queue.getPendingContactRequests()).not.toBe(before);
    queue.dequeueContactRequest(BOB);
    queue.dequeueContactRequest(BOB);
    expect(seen).toEqual([1, 2, 3]);
    unsubscribe();
    queue.enqueueContactRequest(BOB, "Me");
    expect(seen).toHaveLength(3);
  });

  it("clearing stops the repetitions and empties the queue", () => {
    queue.enqueueContactRequest(BOB, "Me");
    queue.clearContactRequestQueue();
    vi.advanceTimersByTime(20_000);
    expect(sender).not.toHaveBeenCalled();
    expect(queue.getPendingContactRequests()).toEqual([]);
    expect(logs.texts("info")).toContain("contact request manager cleaned up");
  });

  it("logs additions and removals with the first eight characters of the peer id", () => {
    queue.enqueueContactRequest(BOB, "Me");
    queue.dequeueContactRequest(BOB);
    expect(logs.texts("info")).toEqual(
      expect.arrayContaining([
        `added contact request to retry queue: ${BOB.slice(0, 8)}...`,
        `removed contact request from retry queue: ${BOB.slice(0, 8)}...`,
      ]),
    );
  });
});
