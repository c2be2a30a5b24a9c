// A stub discovery server that hands out network maps the test writes: it
// takes any registration (no challenge), answers "/health", pings so the
// client keeps the socket, and sends each connection the map that
// `makeMap(connection)` gives, again whenever that peer reports a position
// or the test calls `sendMaps`. Every path on its port is a server of its
// own ("ws://127.0.0.1:<port>/b"), so a map can name several reachable
// servers and the client can switch between them.
//
//   const stub = await startMapStub((conn) => ({ servers: [...], peers: [conn.peer()] }));
//   stub.url            // "ws://127.0.0.1:<port>", the address to configure
//   stub.connections    // live ones: { url, path, register, geo, peer(), received }
//   stub.sendMaps();    // every live connection gets its map again
//   await stub.stop();

import { once } from "node:events";
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

const PING_EVERY_MS = 10_000;
/** The client refuses frames longer than this many UTF-16 code units. */
export const MAX_FRAME_UNITS = 65536;

export async function startMapStub(makeMap, { sendBeforePosition = true } = {}) {
  const http = createServer((req, res) => {
    if (req.url === "/health") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ status: "ok", peers: connections.size }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  const wss = new WebSocketServer({ server: http });
  const connections = new Set();
  http.listen(0, "127.0.0.1");
  await once(http, "listening");
  const base = `ws://127.0.0.1:${http.address().port}`;

  const send = (conn) => {
    const text = JSON.stringify({ type: "network-map", topology: makeMap(conn) });
    if (text.length > MAX_FRAME_UNITS) throw new Error(`a map of ${text.length} units does not fit in one frame`);
    conn.socket.send(text);
    conn.mapsSent += 1;
  };

  wss.on("connection", (socket, req) => {
    const path = req.url === "/" ? "" : req.url;
    const conn = {
      socket,
      path,
      url: `${base}${path}`,
      register: null,
      geo: null,
      received: [],
      mapsSent: 0,
      /** This connection's peer as a map lists it. */
      peer() {
        const { peerId, displayName } = conn.register;
        return { peerId, displayName, fingerprint: peerId.slice(-6), serverUrl: conn.url, geo: conn.geo };
      },
    };
    const ping = setInterval(() => socket.send(JSON.stringify({ type: "ping" })), PING_EVERY_MS);
    socket.on("close", () => {
      clearInterval(ping);
      connections.delete(conn);
    });
    socket.on("message", (data) => {
      let frame;
      try {
        frame = JSON.parse(String(data));
      } catch {
        return;
      }
      conn.received.push(frame);
      if (frame.type === "register") {
        conn.register = frame;
        conn.geo = frame.geo ?? null;
        connections.add(conn);
        if (conn.geo || sendBeforePosition) send(conn);
      } else if (frame.type === "geo-update" && conn.register) {
        conn.geo = frame.geo;
        send(conn);
      }
    });
  });

  return {
    url: base,
    connections,
    sendMaps() {
      for (const conn of connections) send(conn);
    },
    async stop() {
      for (const client of wss.clients) client.terminate();
      wss.close();
      http.close();
      http.closeAllConnections?.();
    },
  };
}
