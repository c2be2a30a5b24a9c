// The idle screen's background: the discovery network on a globe the user can
// turn and zoom. This module is loaded on first use and loads the renderer
// on first use in turn. Markers and their tooltips are DOM nodes filled with
// text only: a name from the network map is shown, never parsed as markup.

import { memo, useEffect, useRef, useState } from "react";
import { log } from "../../base/log";
import type { GeoPosition, Topology } from "../../services/discovery/types";
import { GlobeNote } from "./GlobeNote";
import {
  PULSE_MS,
  PULSE_STEPS,
  SETTLE_MS,
  createDrawScheduler,
  createRestWatch,
  PULSE_HALO_PX,
  pulseHalo,
  type DrawClock,
  type DrawScheduler,
} from "./globeDrawing";
import { buildGlobeScene, flightPoint, planFlight, type GlobeArc, type GlobeMarker } from "./globeScene";

export interface GlobeViewProps {
  topology: Topology;
  localPeerId: string;
  onSelectPeer: (peerId: string) => void;
  onSelectNode: (serverUrl: string) => void;
}

/** Served by the program itself (NASA's Blue Marble, emitted by the build). */
export const EARTH_TEXTURE_URL = "/textures/earth.jpg";

/** How often the own marker's glow steps through its pulse. */
const PULSE_STEP_MS = PULSE_MS / PULSE_STEPS;

// Arc colours are fixed values: the globe is drawn the same in either theme.
const ARC_STYLE: Record<GlobeArc["kind"], { color: string; dashLength: number; dashGap: number; stroke: number }> = {
  federation: { color: "#f59e0b88", dashLength: 0.4, dashGap: 0.2, stroke: 0.5 },
  "peer-server": { color: "#3b82f644", dashLength: 0.6, dashGap: 0.3, stroke: 0.3 },
};

type GlobeInstance = import("globe.gl").GlobeInstance;

/**
 * The earth is drawn in greys, and only the earth: the markers, arcs and the
 * atmosphere keep their colours (a filter over the whole globe greyed them too).
 */
function greyEarth(instance: GlobeInstance): void {
  const material = instance.globeMaterial();
  material.onBeforeCompile = (shader: { fragmentShader: string }) => {
    shader.fragmentShader = shader.fragmentShader.replace(
      "#include <map_fragment>",
      "#include <map_fragment>\n\tdiffuseColor.rgb = vec3(dot(diffuseColor.rgb, vec3(0.2126, 0.7152, 0.0722)));",
    );
  };
  material.customProgramCacheKey = () => "corvalin-grey-earth";
  material.needsUpdate = true;
}

/** Whether this window can draw WebGL at all; the probe's context is released at once. */
function hasWebGL(): boolean {
  try {
    const canvas = document.createElement("canvas");
    const gl = canvas.getContext("webgl2") ?? canvas.getContext("webgl");
    if (!gl) return false;
    gl.getExtension("WEBGL_lose_context")?.loseContext();
    return true;
  } catch {
    return false;
  }
}

function markerElement(marker: GlobeMarker, select: (marker: GlobeMarker) => void): HTMLElement {
  const root = document.createElement("div");
  root.dataset.testid = "globe-marker";
  root.dataset.kind = marker.kind;
  Object.assign(root.style, { pointerEvents: "auto", cursor: "default" });

  const tooltip = document.createElement("div");
  tooltip.dataset.testid = "globe-tooltip";
  tooltip.textContent = marker.label;
  Object.assign(tooltip.style, {
    position: "absolute",
    bottom: "calc(100% + 6px)",
    left: "50%",
    transform: "translateX(-50%)",
    whiteSpace: "nowrap",
    font: "11px ui-monospace, SFMono-Regular, Menlo, monospace",
    color: "#e2e8f0",
    background: "#0f172ae6",
    border: "1px solid #334155",
    borderRadius: "4px",
    padding: "2px 6px",
    pointerEvents: "none",
    opacity: "0",
    display: "none",
    transition: "opacity 0.15s",
  });

  // Glows are soft-edged discs behind the shapes: a blurred shadow or a
  // drop-shadow filter costs the window on every frame it draws.
  const halo = document.createElement("div");
  const glow = (across: number, colour: string) =>
    Object.assign(halo.style, {
      position: "absolute",
      left: "50%",
      top: "50%",
      width: `${across}px`,
      height: `${across}px`,
      margin: `${-across / 2}px 0 0 ${-across / 2}px`,
      borderRadius: "50%",
      background: `radial-gradient(circle closest-side, ${colour}, transparent)`,
      pointerEvents: "none",
    });
  const shape = document.createElement("div");
  shape.style.position = "relative";
  if (marker.kind === "server") {
    glow(20, "#22c55e99");
    Object.assign(shape.style, {
      width: "0",
      height: "0",
      borderLeft: "6px solid transparent",
      borderRight: "6px solid transparent",
      borderBottom: "10px solid #22c55e",
    });
  } else {
    glow(16, "#3b82f688");
    Object.assign(shape.style, {
      width: "8px",
      height: "8px",
      boxSizing: "border-box",
      borderRadius: "50%",
      background: "#3b82f6",
      border: "1px solid #2563eb",
    });
    if (marker.kind === "local-peer") {
      glow(PULSE_HALO_PX, "#3b82f6");
      Object.assign(halo.style, pulseHalo(0));
      halo.dataset.pulse = "";
    }
  }

  root.append(tooltip, halo, shape);
  // Out of the layout, not only transparent, while the pointer is elsewhere:
  // two dozen transparent boxes still cost the window on every frame.
  root.addEventListener("mouseenter", () => {
    tooltip.style.display = "block";
    void tooltip.offsetWidth; // the fade starts from the transparent box
    tooltip.style.opacity = "1";
  });
  root.addEventListener("mouseleave", () => (tooltip.style.opacity = "0"));
  tooltip.addEventListener("transitionend", () => {
    if (tooltip.style.opacity === "0") tooltip.style.display = "none";
  });
  root.addEventListener("click", () => select(marker));
  return root;
}

const pageClock: DrawClock = {
  requestFrame: (callback) => requestAnimationFrame(callback),
  cancelFrame: (id) => cancelAnimationFrame(id),
  now: () => performance.now(),
  setTimer: (callback, ms) => window.setTimeout(callback, ms),
  clearTimer: (id) => window.clearTimeout(id),
};

/**
 * One frame of the renderer, drawn now. The renderer's own loop stays
 * paused: resuming runs its frame step at once (controls, layers, both
 * renderers) and asks for the next frame, which the pause cancels again.
 */
function drawFrame(instance: GlobeInstance): void {
  instance.resumeAnimation();
  instance.pauseAnimation();
}

const GlobeView = memo(function GlobeView(props: GlobeViewProps) {
  const container = useRef<HTMLDivElement>(null);
  const globe = useRef<GlobeInstance | null>(null);
  const drawing = useRef<DrawScheduler | null>(null);
  const flight = useRef({ started: false, done: false });
  // The renderer arrives later; it must draw the inputs current by then.
  const latest = useRef(props);
  latest.current = props;
  const [noWebGL, setNoWebGL] = useState(false);
  // A renderer that cannot be loaded is thrown from render, to the error
  // boundary around the globe, so the rest of the layout stays.
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  if (failure) throw failure.error;

  const flyToLocal = (instance: GlobeInstance, scheduler: DrawScheduler, goal: GeoPosition) => {
    const state = flight.current;
    if (state.started || state.done) return;
    state.started = true;
    const plan = planFlight(instance.pointOfView(), goal);
    let startedAt: number | null = null;
    scheduler.animate((now) => {
      startedAt ??= now;
      const { pov, done } = flightPoint(plan, now - startedAt);
      instance.pointOfView(pov, 0);
      if (done) state.done = true;
      return !done;
    });
  };

  const applyScene = () => {
    const instance = globe.current;
    const scheduler = drawing.current;
    if (!instance || !scheduler) return;
    const { topology, localPeerId } = latest.current;
    const scene = buildGlobeScene(topology, localPeerId);
    instance.htmlElementsData(scene.markers).arcsData(scene.arcs);
    scheduler.request(SETTLE_MS);
    if (scene.localGeo) flyToLocal(instance, scheduler, scene.localGeo);
  };

  useEffect(() => {
    const element = container.current;
    if (!element) return;
    if (!hasWebGL()) {
      log.app.warn("globe unavailable: this window has no WebGL");
      setNoWebGL(true);
      return;
    }
    let cancelled = false;
    const cleanups: (() => void)[] = [];
    const select = (marker: GlobeMarker) => {
      const { onSelectNode, onSelectPeer } = latest.current;
      if (marker.kind === "server") onSelectNode(marker.targetId);
      else onSelectPeer(marker.targetId);
    };

    import("globe.gl").then(
      ({ default: Globe }) => {
        if (cancelled) return;
        let instance: GlobeInstance;
        try {
          instance = new Globe(element, { animateIn: false })
            .backgroundColor("rgba(0,0,0,0)")
            .globeImageUrl(EARTH_TEXTURE_URL)
            .showAtmosphere(true)
            .atmosphereColor("#334155")
            .atmosphereAltitude(0.15)
            .width(element.clientWidth)
            .height(element.clientHeight)
            .htmlLat((d) => (d as GlobeMarker).lat)
            .htmlLng((d) => (d as GlobeMarker).lng)
            .htmlAltitude(0.01)
            .htmlElement((d) => markerElement(d as GlobeMarker, select))
            // A new map puts markers and arcs in place at once: a glide would be drawn frame by frame.
            .htmlTransitionDuration(0)
            .arcStartLat((d) => (d as GlobeArc).startLat)
            .arcStartLng((d) => (d as GlobeArc).startLng)
            .arcEndLat((d) => (d as GlobeArc).endLat)
            .arcEndLng((d) => (d as GlobeArc).endLng)
            .arcColor((d: object) => {
              const color = ARC_STYLE[(d as GlobeArc).kind].color;
              return [color, color];
            })
            .arcDashLength((d) => ARC_STYLE[(d as GlobeArc).kind].dashLength)
            .arcDashGap((d) => ARC_STYLE[(d as GlobeArc).kind].dashGap)
            .arcStroke((d) => ARC_STYLE[(d as GlobeArc).kind].stroke)
            // Dashes that moved for ever kept the globe drawing every frame; they stand still.
            .arcDashAnimateTime(0)
            .arcsTransitionDuration(0);
          instance.pauseAnimation();
          greyEarth(instance);
        } catch (err) {
          // The probe passed but the renderer could not get a context of its own.
          log.app.warn("globe unavailable:", err);
          element.replaceChildren();
          setNoWebGL(true);
          return;
        }
        const scheduler = createDrawScheduler(pageClock, () => drawFrame(instance));
        drawing.current = scheduler;
        globe.current = instance;
        cleanups.push(() => scheduler.stop());

        const controls = instance.controls();
        controls.autoRotate = false;
        controls.enableDamping = true;
        // A drag, a zoom and each step of the damping after them move the camera.
        const onControls = () => scheduler.request();
        controls.addEventListener("change", onControls);
        controls.addEventListener("start", onControls);
        cleanups.push(() => {
          controls.removeEventListener("change", onControls);
          controls.removeEventListener("start", onControls);
        });
        instance.onGlobeReady(() => scheduler.request(SETTLE_MS));

        const resize = new ResizeObserver(() => {
          instance.width(element.clientWidth).height(element.clientHeight);
          scheduler.request(SETTLE_MS);
        });
        resize.observe(element);
        cleanups.push(() => resize.disconnect());

        // The own marker's glow steps a few times a second, never while the window is put away.
        let pulse = 0;
        let pulseTimer = 0;
        const stepPulse = () => {
          pulse = (pulse + 1) % PULSE_STEPS;
          const step = pulseHalo(pulse / PULSE_STEPS);
          for (const halo of element.querySelectorAll<HTMLElement>("[data-pulse]")) Object.assign(halo.style, step);
        };
        const setPulsing = (on: boolean) => {
          if (on && !pulseTimer) pulseTimer = window.setInterval(stepPulse, PULSE_STEP_MS);
          if (!on && pulseTimer) {
            window.clearInterval(pulseTimer);
            pulseTimer = 0;
          }
        };
        cleanups.push(() => setPulsing(false));

        const rest = createRestWatch(pageClock, { hidden: document.hidden, focused: document.hasFocus() }, (resting) => {
          scheduler.setResting(resting);
          setPulsing(!resting);
        });
        scheduler.setResting(rest.resting);
        setPulsing(!rest.resting);
        const onVisibility = () => rest.visibility(document.hidden);
        const onFocus = () => rest.focus(true);
        const onBlur = () => rest.focus(false);
        document.addEventListener("visibilitychange", onVisibility);
        window.addEventListener("focus", onFocus);
        window.addEventListener("blur", onBlur);
        cleanups.push(() => {
          rest.stop();
          document.removeEventListener("visibilitychange", onVisibility);
          window.removeEventListener("focus", onFocus);
          window.removeEventListener("blur", onBlur);
        });
        applyScene();
      },
      (err: unknown) => {
        if (!cancelled) setFailure({ error: err });
      },
    );

    return () => {
      cancelled = true;
      for (const cleanup of cleanups.reverse()) cleanup();
      drawing.current = null;
      globe.current?._destructor();
      globe.current = null;
      element.replaceChildren();
    };
    // Created once per view; later inputs reach it through `latest`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(applyScene, [props.topology, props.localPeerId, props.onSelectPeer, props.onSelectNode]);

  if (noWebGL) return <GlobeNote reason="no-webgl" />;
  return (
    <div
      ref={container}
      data-testid="globe"
      role="img"
      aria-label="Network topology globe showing connected nodes and peers"
      // Kept apart from the rest of the layout: a change in the sidebar lays out and paints nothing here.
      className="absolute inset-0 min-h-[400px] overflow-hidden [contain:strict]"
    />
  );
});

export default GlobeView;
