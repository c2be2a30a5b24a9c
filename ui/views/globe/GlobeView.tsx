// The idle screen's background: the discovery network on a globe the user can
// turn and zoom. This module is loaded on first use and loads the renderer
// on first use in turn. Markers and their tooltips are DOM nodes filled with
// text only: a name from the network map is shown, never parsed as markup.

import { memo, useEffect, useRef, useState } from "react";
import { log } from "../../base/log";
import type { GeoPosition, Topology } from "../../services/discovery/types";
import { GlobeNote } from "./GlobeNote";
import { buildGlobeScene, flightPoint, planFlight, type GlobeArc, type GlobeMarker } from "./globeScene";

export interface GlobeViewProps {
  topology: Topology;
  localPeerId: string;
  onSelectPeer: (peerId: string) => void;
  onSelectNode: (serverUrl: string) => void;
}

/** Served by the program itself (NASA's Blue Marble, emitted by the build). */
export const EARTH_TEXTURE_URL = "/textures/earth.jpg";

const MARKER_STYLE_ID = "globe-marker-styles";
const MARKER_KEYFRAMES = `@keyframes globe-pulse {
  0%, 100% { box-shadow: 0 0 4px #3b82f688; }
  50% { box-shadow: 0 0 10px #3b82f6cc, 0 0 20px #3b82f644; }
}
[data-globe-paused] * { animation-play-state: paused !important; }`;

// Arc colours are fixed values: the globe is drawn the same in either theme.
const ARC_STYLE: Record<GlobeArc["kind"], { color: string; dashLength: number; dashGap: number; stroke: number }> = {
  federation: { color: "#f59e0b88", dashLength: 0.4, dashGap: 0.2, stroke: 0.5 },
  "peer-server": { color: "#3b82f644", dashLength: 0.6, dashGap: 0.3, stroke: 0.3 },
};

type GlobeInstance = import("globe.gl").GlobeInstance;

function ensureMarkerStyles(): void {
  if (document.getElementById(MARKER_STYLE_ID)) return;
  const style = document.createElement("style");
  style.id = MARKER_STYLE_ID;
  style.textContent = MARKER_KEYFRAMES;
  document.head.appendChild(style);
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
    transition: "opacity 0.15s",
  });

  const shape = document.createElement("div");
  if (marker.kind === "server") {
    Object.assign(shape.style, {
      width: "0",
      height: "0",
      borderLeft: "6px solid transparent",
      borderRight: "6px solid transparent",
      borderBottom: "10px solid #22c55e",
      filter: "drop-shadow(0 0 4px #22c55e99)",
    });
  } else {
    Object.assign(shape.style, {
      width: "8px",
      height: "8px",
      boxSizing: "border-box",
      borderRadius: "50%",
      background: "#3b82f6",
      border: "1px solid #2563eb",
      boxShadow: "0 0 4px #3b82f688",
    });
    if (marker.kind === "local-peer") shape.style.animation = "globe-pulse 2s ease-in-out infinite";
  }

  root.append(tooltip, shape);
  root.addEventListener("mouseenter", () => (tooltip.style.opacity = "1"));
  root.addEventListener("mouseleave", () => (tooltip.style.opacity = "0"));
  root.addEventListener("click", () => select(marker));
  return root;
}

const GlobeView = memo(function GlobeView(props: GlobeViewProps) {
  const container = useRef<HTMLDivElement>(null);
  const globe = useRef<GlobeInstance | null>(null);
  const flight = useRef({ started: false, done: false, frame: 0 });
  // The renderer arrives later; it must draw the inputs current by then.
  const latest = useRef(props);
  latest.current = props;
  const [noWebGL, setNoWebGL] = useState(false);
  // A renderer that cannot be loaded is thrown from render, to the error
  // boundary around the globe, so the rest of the layout stays.
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  if (failure) throw failure.error;

  const flyToLocal = (instance: GlobeInstance, goal: GeoPosition) => {
    const state = flight.current;
    if (state.started || state.done) return;
    state.started = true;
    const plan = planFlight(instance.pointOfView(), goal);
    const startedAt = performance.now();
    const step = (now: number) => {
      const { pov, done } = flightPoint(plan, now - startedAt);
      instance.pointOfView(pov, 0);
      if (done) {
        state.done = true;
        state.frame = 0;
      } else {
        state.frame = requestAnimationFrame(step);
      }
    };
    state.frame = requestAnimationFrame(step);
  };

  const applyScene = () => {
    const instance = globe.current;
    if (!instance) return;
    const { topology, localPeerId } = latest.current;
    const scene = buildGlobeScene(topology, localPeerId);
    instance.htmlElementsData(scene.markers).arcsData(scene.arcs);
    if (scene.localGeo) flyToLocal(instance, scene.localGeo);
  };

  useEffect(() => {
    ensureMarkerStyles();
    const element = container.current;
    if (!element) return;
    if (!hasWebGL()) {
      log.app.warn("globe unavailable: this window has no WebGL");
      setNoWebGL(true);
      return;
    }
    let cancelled = false;
    let resize: ResizeObserver | null = null;
    let onVisibility: (() => void) | null = null;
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
            .arcDashAnimateTime(2000);
        } catch (err) {
          // The probe passed but the renderer could not get a context of its own.
          log.app.warn("globe unavailable:", err);
          element.replaceChildren();
          setNoWebGL(true);
          return;
        }
        const controls = instance.controls();
        controls.autoRotate = false;
        controls.enableDamping = true;
        globe.current = instance;
        resize = new ResizeObserver(() => instance.width(element.clientWidth).height(element.clientHeight));
        resize.observe(element);
        // Nothing is drawn for a hidden window: software rendering of an
        // idle globe costs a core.
        // The own marker's pulse repaints every frame too; it stops with the globe.
        onVisibility = () => {
          element.toggleAttribute("data-globe-paused", document.hidden);
          if (document.hidden) instance.pauseAnimation();
          else instance.resumeAnimation();
        };
        document.addEventListener("visibilitychange", onVisibility);
        if (document.hidden) onVisibility();
        applyScene();
      },
      (err: unknown) => {
        if (!cancelled) setFailure({ error: err });
      },
    );

    return () => {
      cancelled = true;
      if (flight.current.frame) cancelAnimationFrame(flight.current.frame);
      flight.current.frame = 0;
      resize?.disconnect();
      if (onVisibility) document.removeEventListener("visibilitychange", onVisibility);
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
      className="absolute inset-0 min-h-[400px] overflow-hidden"
    />
  );
});

export default GlobeView;
