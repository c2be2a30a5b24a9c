import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { whenFirstScreen } from "./firstScreen";

/** A session's first-screen state, changed by the test. */
function fakeSession() {
  const listeners = new Set<() => void>();
  const state = { identity: null as { public_key: string } | null, ended: false };
  return {
    state,
    listeners,
    getContext: () => ({ identity: state.identity as never }),
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    get isEnded() {
      return state.ended;
    },
    change(patch: Partial<typeof state>) {
      Object.assign(state, patch);
      for (const l of [...listeners]) l();
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("waiting for a session's first screen", () => {
  it.each([
    ["its identity is set", { identity: { public_key: "a" } }],
    ["it ends", { ended: true }],
  ])("settles as soon as %s, and lets go of the session", async (_, patch) => {
    const session = fakeSession();
    let settled = false;
    void whenFirstScreen(session, 500).then(() => (settled = true));
    session.change({});
    await vi.advanceTimersByTimeAsync(100);
    expect(settled).toBe(false);
    session.change(patch);
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
    expect(session.listeners.size).toBe(0);
  });

  it("settles at once when the identity is in already", async () => {
    const session = fakeSession();
    session.state.identity = { public_key: "a" };
    let settled = false;
    void whenFirstScreen(session, 500).then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
    expect(session.listeners.size).toBe(0);
  });

  it("settles after the longest wait when the first screen never comes", async () => {
    const session = fakeSession();
    let settled = false;
    void whenFirstScreen(session, 500).then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(499);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
    expect(session.listeners.size).toBe(0);
  });
});
