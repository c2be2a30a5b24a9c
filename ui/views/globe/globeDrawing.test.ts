import { describe, expect, it } from "vitest";
import { SETTLE_MS, UNFOCUSED_REST_MS, createDrawScheduler, createRestWatch, pulseHalo, type DrawClock } from "./globeDrawing";

/** Display frames and timers that run only when the test says so. */
function fakeClock() {
  let time = 0;
  let nextId = 1;
  const frames = new Map<number, (now: number) => void>();
  const timers = new Map<number, { at: number; run: () => void }>();
  const clock: DrawClock = {
    requestFrame(callback) {
      frames.set(nextId, callback);
      return nextId++;
    },
    cancelFrame(id) {
      frames.delete(id);
    },
    now: () => time,
    setTimer(run, ms) {
      timers.set(nextId, { at: time + ms, run });
      return nextId++;
    },
    clearTimer(id) {
      timers.delete(id);
    },
  };
  return {
    clock,
    get waitingFrames() {
      return frames.size;
    },
    /** One display frame, 16 ms after the last. */
    frame() {
      time += 16;
      const due = [...frames.values()];
      frames.clear();
      for (const callback of due) callback(time);
    },
    frames(n: number) {
      for (let i = 0; i < n; i++) this.frame();
    },
    advance(ms: number) {
      time += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.at <= time) {
          timers.delete(id);
          timer.run();
        }
      }
    },
  };
}

describe("createDrawScheduler", () => {
  it("draws nothing until asked, and once per frame however often it is asked", () => {
    const t = fakeClock();
    let drawn = 0;
    const scheduler = createDrawScheduler(t.clock, () => drawn++);
    t.frames(100);
    expect(drawn).toBe(0);
    expect(t.waitingFrames).toBe(0);
    scheduler.request();
    scheduler.request();
    scheduler.request();
    t.frames(100);
    expect(drawn).toBe(1);
    expect(scheduler.draws).toBe(1);
    expect(t.waitingFrames).toBe(0);
  });

  it("keeps drawing while each draw reports a move (a drag's damping) and stops once it settles", () => {
    const t = fakeClock();
    let damping = 5;
    // The controls' change event fires inside a draw while the camera still moves.
    const scheduler = createDrawScheduler(t.clock, () => {
      if (damping-- > 0) scheduler.request();
    });
    scheduler.request();
    t.frames(50);
    expect(scheduler.draws).toBe(6);
    expect(t.waitingFrames).toBe(0);
  });

  it("draws every frame of a settle window after a change of data, then stops", () => {
    const t = fakeClock();
    const scheduler = createDrawScheduler(t.clock, () => {});
    scheduler.request(SETTLE_MS);
    t.frames(100);
    const frames = Math.ceil(SETTLE_MS / 16);
    expect(scheduler.draws).toBeGreaterThanOrEqual(frames - 1);
    expect(scheduler.draws).toBeLessThanOrEqual(frames + 1);
    expect(t.waitingFrames).toBe(0);
  });

  it("runs an animation before each draw until it is over", () => {
    const t = fakeClock();
    const seen: number[] = [];
    const order: string[] = [];
    const scheduler = createDrawScheduler(t.clock, () => order.push("draw"));
    scheduler.animate((now) => {
      seen.push(now);
      order.push("step");
      return seen.length < 4;
    });
    t.frames(20);
    expect(seen).toHaveLength(4);
    expect(scheduler.draws).toBe(4);
    expect(order.slice(0, 4)).toEqual(["step", "draw", "step", "draw"]);
  });

  it("draws nothing while resting and shows what was asked meanwhile on waking", () => {
    const t = fakeClock();
    const scheduler = createDrawScheduler(t.clock, () => {});
    scheduler.setResting(true);
    scheduler.request(SETTLE_MS);
    scheduler.animate(() => true);
    t.frames(100);
    expect(scheduler.draws).toBe(0);
    expect(t.waitingFrames).toBe(0);
    scheduler.setResting(false);
    t.frames(3);
    expect(scheduler.draws).toBe(3);
    // Resting again in the middle of an animation stops it where it is.
    scheduler.setResting(true);
    t.frames(10);
    expect(scheduler.draws).toBe(3);
  });

  it("cancels everything once stopped", () => {
    const t = fakeClock();
    const scheduler = createDrawScheduler(t.clock, () => {});
    scheduler.animate(() => true);
    t.frame();
    scheduler.stop();
    scheduler.request();
    scheduler.setResting(true);
    scheduler.setResting(false);
    t.frames(10);
    expect(scheduler.draws).toBe(1);
    expect(t.waitingFrames).toBe(0);
  });
});

describe("createRestWatch", () => {
  it.each([
    { name: "hidden at once", steps: ["hide"], resting: true },
    { name: "shown again", steps: ["hide", "show"], resting: false },
    { name: "unfocused for less than the limit", steps: ["blur", "almost"], resting: false },
    { name: "unfocused for the limit", steps: ["blur", "limit"], resting: true },
    { name: "focus back before the limit", steps: ["blur", "almost", "focus", "almost"], resting: false },
    { name: "focus back after the limit", steps: ["blur", "limit", "focus"], resting: false },
    { name: "shown but still unfocused long", steps: ["blur", "limit", "hide", "show"], resting: true },
  ])("$name", ({ steps, resting }) => {
    const t = fakeClock();
    const changes: boolean[] = [];
    const watch = createRestWatch(t.clock, { hidden: false, focused: true }, (value) => changes.push(value));
    for (const step of steps) {
      if (step === "hide") watch.visibility(true);
      if (step === "show") watch.visibility(false);
      if (step === "blur") watch.focus(false);
      if (step === "focus") watch.focus(true);
      if (step === "almost") t.advance(UNFOCUSED_REST_MS - 1000);
      if (step === "limit") t.advance(UNFOCUSED_REST_MS);
    }
    expect(watch.resting).toBe(resting);
    expect(changes.at(-1) ?? false).toBe(resting);
    // Each change is reported once.
    expect(changes.every((value, i) => i === 0 || value !== changes[i - 1])).toBe(true);
  });

  it("starts resting in a hidden window and counts a window opened without focus", () => {
    const t = fakeClock();
    expect(createRestWatch(t.clock, { hidden: true, focused: true }, () => {}).resting).toBe(true);
    const changes: boolean[] = [];
    const watch = createRestWatch(t.clock, { hidden: false, focused: false }, (value) => changes.push(value));
    expect(watch.resting).toBe(false);
    t.advance(UNFOCUSED_REST_MS);
    expect(changes).toEqual([true]);
    watch.stop();
  });
});

describe("pulseHalo", () => {
  it("runs from the small glow to the full one at half time and back", () => {
    expect(pulseHalo(0)).toEqual({ transform: "scale(0.333)", opacity: "0.533" });
    expect(pulseHalo(0.5)).toEqual({ transform: "scale(1.000)", opacity: "0.800" });
    expect(pulseHalo(1)).toEqual(pulseHalo(0));
    expect(pulseHalo(0.25)).toEqual(pulseHalo(0.75));
  });
});
