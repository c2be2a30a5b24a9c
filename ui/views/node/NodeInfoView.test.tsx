import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Topology } from "../../services/discovery/types";
import { NetworkContext } from "../../services/network/NetworkProvider";
import { DEFAULT_NETWORK_CONTEXT } from "../../services/network/networkContext";
import { NodeInfoView } from "./NodeInfoView";

const URL = "wss://disc.example.org";
const topology: Topology = { servers: [{ url: URL, peerCount: 1, geo: { lat: 52.5163, lng: 13.3777 }, version: "0.5.0" }], peers: [] };

function render(nodeUrl: string, connectedServerUrl: string | null, sidebarOpen = true) {
  const value = { ...DEFAULT_NETWORK_CONTEXT, topology, connectedServerUrl };
  const view = createElement(NodeInfoView, { nodeUrl, sidebarOpen, onToggleSidebar: () => {} });
  return renderToStaticMarkup(createElement(NetworkContext.Provider, { value }, view));
}

const text = (html: string) => html.replace(/<[^>]+>/g, "|").split("|").filter(Boolean);

describe("the node pane", () => {
  it("shows the map's entry for the server, and Connect while another server is connected", () => {
    const out = render(URL, "wss://other.example");
    expect(text(out)).toEqual(["Node Info", "Node", URL, "v0.5.0", "1 peers", "52.52, 13.38", "Connect"]);
    expect(out).not.toContain("Open sidebar");
  });

  it("shows the badge instead of the button for the connected server", () => {
    const out = render(URL, URL);
    expect(text(out).at(-1)).toBe("Connected");
    expect(out).not.toContain(">Connect<");
  });

  it("shows a url the map does not list, with nothing known of it, and offers to connect", () => {
    expect(text(render("ws://127.0.0.1:7717", URL))).toEqual(["Node Info", "Node", "ws://127.0.0.1:7717", "0 peers", "Location unknown", "Connect"]);
  });

  it("offers to open the sidebar while it is closed", () => {
    expect(render(URL, null, false)).toContain('aria-label="Open sidebar"');
  });
});
