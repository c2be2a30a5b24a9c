// A page of this machine on another port is the same site as the interface:
// the browser sends the session cookie into a frame of it. The host must
// refuse to be framed there, for the interface and for every other answer.

import assert from "node:assert/strict";
import { once } from "node:events";
import { createServer } from "node:http";
import { after, before, describe, it } from "node:test";
import { skipReason, startCluster } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end framing tests: ${skip}`);

describe("framing from another port", { skip }, () => {
  let cluster;
  let other;
  let otherOrigin;
  let framedPaths = [];

  before(async () => {
    cluster = await startCluster({ instances: 1 });
    const { origin } = cluster.instances[0];
    other = createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      if (req.url === "/own") {
        res.end("<!doctype html><p id=own>a frame of this page's own</p>");
        return;
      }
      // One frame of the page's own server shows that frames load here at
      // all; the others are the host's.
      const frames = ["/own", ...framedPaths.map((p) => origin + p)]
        .map((src, i) => `<iframe id="f${i}" src="${src}"></iframe>`)
        .join("\n");
      res.end(`<!doctype html><title>framing</title>\n${frames}`);
    });
    other.listen(0, "127.0.0.1");
    await once(other, "listening");
    otherOrigin = `http://127.0.0.1:${other.address().port}`;
  });

  after(async () => {
    await cluster?.stop();
    other?.close();
  });

  it("loads none of the host's answers in a frame, though the session cookie goes with them", async () => {
    const instance = cluster.instances[0];
    // The booted page shows the interface: the session works in this context.
    await instance.page.waitForURL((url) => url.pathname === "/setup" || url.pathname === "/unlock" || url.pathname === "/");
    framedPaths = ["/", "/setup", "/assets/missing.js", "/invoke/has_identity", "/asset?path=%2Fetc%2Fpasswd"];

    const page = await instance.context.newPage();
    const refusals = [];
    page.on("console", (msg) => {
      if (/Refused to (display|frame)/.test(msg.text())) refusals.push(msg.text());
    });
    const requests = [];
    page.on("request", (req) => {
      if (req.url().startsWith(instance.origin)) requests.push(req);
    });
    await page.goto(`${otherOrigin}/`);
    await page.waitForFunction((n) => [...document.querySelectorAll("iframe")].length === n, framedPaths.length + 1);

    // The page's own frame loads.
    const own = await (await page.$("#f0")).contentFrame();
    await own.waitForSelector("#own");

    for (let i = 0; i < framedPaths.length; i++) {
      const frame = await (await page.$(`#f${i + 1}`)).contentFrame();
      // A refused frame ends on the browser's error page, never on the host's document.
      await page.waitForFunction(
        (id) => {
          try {
            return document.getElementById(id).contentWindow.location.href !== "about:blank";
          } catch {
            return true; // cross-origin: the frame has navigated somewhere
          }
        },
        `f${i + 1}`,
      );
      await frame.waitForLoadState("load").catch(() => {});
      assert.ok(!frame.url().startsWith(instance.origin), `${framedPaths[i]} was shown in the frame: ${frame.url()}`);
    }

    // The requests went out with the session cookie: only the host's answer stopped them.
    const entry = requests.find((r) => r.url() === `${instance.origin}/`);
    assert.ok(entry, "the frame never asked for the interface");
    const headers = await entry.allHeaders();
    assert.match(headers.cookie ?? "", /corvalin_session=[0-9a-f]{64}/);
    const answer = await entry.response();
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()["x-frame-options"], "DENY");
    assert.match(answer.headers()["content-security-policy"], /frame-ancestors 'none'/);
    assert.ok(refusals.length >= 1, "the browser reported no refused frame");
    await page.close();
  });
});
