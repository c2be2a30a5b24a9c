// When the globe draws. A messenger's idle screen stays open all day, and a
// WebGL globe drawn every display frame costs a core or more in software.
// So the globe draws only when its view changes: a drag or a zoom and the
// damping after it (the camera controls report each move), the opening
// flight, a new map, a resize, the earth's texture arriving. While the window
// is hidden, or has been without the focus for a minute, nothing is drawn
// and the own marker stops pulsing; what was asked meanwhile is drawn when
// the window is back. No React, no renderer and no DOM here.

/** What the scheduler needs of the page: display frames and timers. */
export interface DrawClock {
  requestFrame(callback: (now: number) => void): number;
  cancelFrame(id: number): void;
  now(): number;
  setTimer(callback: () => void, ms: number): number;
  clearTimer(id: number): void;
}

/** A step of an animation, run before each draw; false once it is over. */
export type DrawAnimation = (now: number) => boolean;

/**
 * After a change of data (a new map, a resize, the texture) the renderer
 * rebuilds its layers over a few of its own debounced steps, so frames are
 * drawn for this long rather than once. A map of a thousand servers on a
 * busy machine took longer than a quarter of a second to rebuild, and its
 * markers never showed; a map comes at most once a second.
 */
export const SETTLE_MS = 1000;

/** Without the focus for this long, the window counts as put away. */
export const UNFOCUSED_REST_MS = 60_000;

export interface DrawScheduler {
  /** Something changed: draw on the next frame, and keep drawing for `settleMs`. */
  request(settleMs?: number): void;
  /** Runs `step` on every frame (drawing after it) until it returns false. */
  animate(step: DrawAnimation): void;
  /** Nothing is drawn while resting; a request made meanwhile is drawn on waking. */
  setResting(resting: boolean): void;
  /** Frames drawn so far. */
  readonly draws: number;
  /** Cancels the pending frame and every animation; nothing is drawn after. */
  stop(): void;
}

export function createDrawScheduler(clock: DrawClock, draw: () => void): DrawScheduler {
  let frame = 0;
  let pending = false;
  let settleUntil = 0;
  let resting = false;
  let stopped = false;
  let draws = 0;
  const animations = new Set<DrawAnimation>();

  const schedule = () => {
    if (frame || resting || stopped) return;
    frame = clock.requestFrame(onFrame);
  };

  function onFrame(now: number) {
    frame = 0;
    if (stopped || resting) return;
    pending = false;
    for (const step of [...animations]) if (!step(now)) animations.delete(step);
    draws += 1;
    draw();
    // A change reported while drawing (the controls' damping) asked again already.
    if (animations.size > 0 || now < settleUntil) pending = true;
    if (pending) schedule();
  }

  return {
    request(settleMs = 0) {
      if (stopped) return;
      pending = true;
      if (settleMs > 0) settleUntil = Math.max(settleUntil, clock.now() + settleMs);
      schedule();
    },
    animate(step) {
      if (stopped) return;
      animations.add(step);
      pending = true;
      schedule();
    },
    setResting(value) {
      if (resting === value) return;
      resting = value;
      if (resting) {
        if (frame) clock.cancelFrame(frame);
        frame = 0;
      } else if (pending || animations.size > 0) {
        // The settle window may have passed while resting; one frame shows the change.
        schedule();
      }
    },
    get draws() {
      return draws;
    },
    stop() {
      stopped = true;
      animations.clear();
      if (frame) clock.cancelFrame(frame);
      frame = 0;
    },
  };
}

/**
 * Whether the window is put away: hidden, or without the focus for
 * `UNFOCUSED_REST_MS`. `onChange` is called with each new answer.
 */
export interface RestWatch {
  visibility(hidden: boolean): void;
  focus(focused: boolean): void;
  readonly resting: boolean;
  stop(): void;
}

export function createRestWatch(
  clock: Pick<DrawClock, "setTimer" | "clearTimer">,
  initial: { hidden: boolean; focused: boolean },
  onChange: (resting: boolean) => void,
): RestWatch {
  let hidden = initial.hidden;
  let unfocusedLong = false;
  let timer = 0;
  let resting = hidden;

  const update = () => {
    const next = hidden || unfocusedLong;
    if (next === resting) return;
    resting = next;
    onChange(resting);
  };
  const focus = (focused: boolean) => {
    if (timer) clock.clearTimer(timer);
    timer = 0;
    if (focused) {
      unfocusedLong = false;
      update();
    } else if (!unfocusedLong) {
      timer = clock.setTimer(() => {
        timer = 0;
        unfocusedLong = true;
        update();
      }, UNFOCUSED_REST_MS);
    }
  };
  if (!initial.focused) focus(false);

  return {
    visibility(value) {
      hidden = value;
      update();
    },
    focus,
    get resting() {
      return resting;
    },
    stop() {
      if (timer) clock.clearTimer(timer);
      timer = 0;
    },
  };
}

// ---- the own marker's pulse ----------------------------------------------------

/** One pulse lasts this long, drawn in this many steps (two a second: each step is a frame of the page). */
export const PULSE_MS = 2000;
export const PULSE_STEPS = 4;

/** The own marker's halo at the top of its pulse, in pixels across (8 of dot and 20 of glow each side). */
export const PULSE_HALO_PX = 48;

/**
 * The own marker's halo `phase` (0 to 1) into the pulse: from a 4-pixel glow
 * of translucent blue round the 8-pixel dot to a 20-pixel one of stronger
 * blue at half time and back, eased in and out. A scale and an opacity of one
 * soft-edged disc, so a step repaints nothing (a blurred shadow redrawn on
 * each step cost more than the rest of the idle screen).
 */
export function pulseHalo(phase: number): { transform: string; opacity: string } {
  const toPeak = 1 - Math.abs(2 * (phase - Math.floor(phase)) - 1);
  const s = (1 - Math.cos(Math.PI * toPeak)) / 2;
  const across = 8 + 2 * (4 + 16 * s);
  return { transform: `scale(${(across / PULSE_HALO_PX).toFixed(3)})`, opacity: ((0x88 + (0xcc - 0x88) * s) / 255).toFixed(3) };
}
