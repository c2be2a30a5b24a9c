// The idle screen's background: the discovery network on a globe the user can
// turn. This module and the renderer are loaded on first use, the renderer
// only once a container exists. Markers are built as DOM nodes with text
// content only; nothing from the network map is ever parsed as markup.

import { memo, useEffect, useRef } from "react";
import { log } from "../../base/log";
import type { Topology } from "../../services/discovery/types";

export interface GlobeViewProps {
  topology: Topology | null;
  localPeerId: string | null;
  onSelectPeer?: (peerId: string) => void;
  onSelectNode?: (serverUrl: string) => void;
}

interface Marker {
  lat: number;
  lng: number;
  label: string;
  kind: "server" | "local-peer" | "remote-peer";
  targetId: string;
}

function markersOf(topology: Topology | null, localPeerId: string | null): Marker[] {
  if (!topology) return [];
  const markers: Marker[] = [];
  for (const server of topology.servers) {
    if (server.geo) markers.push({ ...server.geo, label: server.url, kind: "server", targetId: server.url });
  }
  for (const peer of topology.peers) {
    if (!peer.geo) continue;
    const kind = peer.peerId === localPeerId ? "local-peer" : "remote-peer";
    markers.push({ ...peer.geo, label: peer.displayName || peer.fingerprint, kind, targetId: peer.peerId });
  }
  return markers;
}

const MARKER_CLASS: Record<Marker["kind"], string> = {
  server: "size-3 rounded-full bg-status-info",
  "local-peer": "size-2.5 rounded-full bg-status-success",
  "remote-peer": "size-2 rounded-full bg-status-warning",
};

type GlobeInstance = import("globe.gl").GlobeInstance;

function hasWebGL(): boolean {
  try {
    const canvas = document.createElement("canvas");
    return Boolean(canvas.getContext("webgl2") ?? canvas.getContext("webgl"));
  } catch {
    return false;
  }
}

const GlobeView = memo(function GlobeView({ topology, localPeerId, onSelectPeer, onSelectNode }: GlobeViewProps) {
  const container = useRef<HTMLDivElement>(null);
  const globe = useRef<GlobeInstance | null>(null);
  // The renderer loads asynchronously; it must draw the inputs current when it arrives.
  const latest = useRef({ topology, localPeerId, onSelectPeer, onSelectNode });
  latest.current = { topology, localPeerId, onSelectPeer, onSelectNode };

  const draw = () => {
    const instance = globe.current;
    if (!instance) return;
    const { topology, localPeerId } = latest.current;
    instance.htmlElementsData(markersOf(topology, localPeerId));
  };

  useEffect(() => {
    const element = container.current;
    if (!element || !hasWebGL()) return;
    let cancelled = false;
    let resize: ResizeObserver | null = null;
    void import("globe.gl")
      .then(({ default: Globe }) => {
        if (cancelled) return;
        const instance = new Globe(element, { animateIn: false })
          .backgroundColor("rgba(0,0,0,0)")
          .showAtmosphere(true)
          .atmosphereAltitude(0.15)
          .width(element.clientWidth)
          .height(element.clientHeight)
          .htmlAltitude(0.01)
          .htmlElement((data: object) => {
            const marker = data as Marker;
            const dot = document.createElement("button");
            dot.type = "button";
            dot.className = MARKER_CLASS[marker.kind];
            dot.title = marker.label;
            dot.setAttribute("aria-label", marker.label);
            dot.style.pointerEvents = "auto";
            dot.addEventListener("click", () => {
              const { onSelectPeer, onSelectNode } = latest.current;
              if (marker.kind === "server") onSelectNode?.(marker.targetId);
              else if (marker.kind === "remote-peer") onSelectPeer?.(marker.targetId);
            });
            return dot;
          });
        instance.controls().autoRotate = true;
        instance.controls().autoRotateSpeed = 0.4;
        instance.controls().enableDamping = true;
        globe.current = instance;
        resize = new ResizeObserver(() => instance.width(element.clientWidth).height(element.clientHeight));
        resize.observe(element);
        draw();
      })
      .catch((err) => log.app.warn("globe unavailable:", err));
    return () => {
      cancelled = true;
      resize?.disconnect();
      globe.current?._destructor();
      globe.current = null;
      element.replaceChildren();
    };
  }, []);

  useEffect(draw, [topology, localPeerId]);

  return <div ref={container} data-testid="globe" className="absolute inset-0 overflow-hidden" />;
});

export default GlobeView;
