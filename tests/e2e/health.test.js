// The set-up screen's status line for the default discovery server, against
// a stub that answers "/health" and against the real local discovery server.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { once } from "node:events";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { REPO_ROOT, skipReason, startCluster } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end health tests: ${skip}`);

async function healthLine(page) {
  await page.reload();
  await page.getByRole("button", { name: "Enter" }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="health"]')?.dataset.state !== "connecting");
  return (await page.getByTestId("health").innerText()).trim();
}

describe("discovery health line", { skip }, () => {
  let cluster;
  let stub;
  let answer = "{}";
  let requests = [];

  before(async () => {
    stub = createServer((req, res) => {
      requests.push(req.url);
      res.writeHead(200, { "Content-Type": "application/json", "Access-Control-Allow-Origin": "*" });
      res.end(answer);
    });
    stub.listen(0, "127.0.0.1");
    await once(stub, "listening");
    cluster = await startCluster({ instances: 1, discoveryUrl: `ws://127.0.0.1:${stub.address().port}` });
    await cluster.instances[0].page.waitForURL("**/setup");
    // The first showing probes once; let that request land before the cases count theirs.
    for (let waited = 0; requests.length === 0 && waited < 10_000; waited += 20) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  });

  after(async () => {
    await cluster?.stop();
    stub?.close();
  });

  const cases = [
    { body: '{"nodes":3,"peers":1}', line: "3 nodes, 1 peer online" },
    { body: '{"nodes":2,"peers":1}', line: "2 nodes, 1 peer online" },
    { body: "{}", line: "1 node, 0 peers online" },
    { body: '{"nodes":null,"peers":5}', line: "1 node, 5 peers online" },
    { body: "not json", line: "offline" },
  ];

  for (const { body, line } of cases) {
    it(`shows "${line}" for the answer ${body}`, async () => {
      answer = body;
      requests = [];
      assert.equal(await healthLine(cluster.instances[0].page), line);
      assert.deepEqual(requests, ["/health"]);
    });
  }
});

const discoverySkip = skip || (!existsSync(join(REPO_ROOT, "tools", "discovery", "index.js")) && "tools/discovery is not there yet");

describe("health line with the local discovery server", { skip: discoverySkip }, () => {
  let cluster;

  before(async () => {
    cluster = await startCluster({ instances: 1, discovery: true });
  });

  after(async () => {
    await cluster?.stop();
  });

  it("reads the server's counts as online", async () => {
    const page = cluster.instances[0].page;
    await page.waitForURL("**/setup");
    assert.match(await healthLine(page), /^\d+ nodes?, \d+ peers? online$/);
  });
});
