// A new user's first minutes: the landing screen, set-up with its rules, the
// main window, reloads, and unlocking again after the back end restarts.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { skipReason, startCluster } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end identity tests: ${skip}`);

const PASSWORD = "correct horse";

function field(page, placeholder) {
  return page.getByPlaceholder(placeholder, { exact: true });
}

async function enterForm(page) {
  await page.getByRole("button", { name: "Enter" }).click();
  await field(page, "Username").waitFor();
}

// The create button is disabled while a rule is broken, so a user cannot
// reach the submit guard by clicking; submitting the form directly does.
async function submitForm(page) {
  await page.locator("form").evaluate((form) => form.requestSubmit());
}

describe("identity set-up and unlock", { skip }, () => {
  let cluster;
  let page;
  let instance;

  before(async () => {
    cluster = await startCluster({ instances: 1 });
    instance = cluster.instances[0];
    page = instance.page;
  });

  after(async () => {
    await cluster?.stop();
  });

  it("sends a new user to the landing screen, and back does not return to /", async () => {
    await page.waitForURL("**/setup");
    await page.getByRole("heading", { name: "corvalin" }).waitFor();
    const text = await page.locator("main").innerText();
    for (const line of [
      "Peer to peer comms system",
      "End-to-end encrypted messaging",
      "Direct peer-to-peer — no servers store your data",
      "Your username + password generate your cryptographic identity",
      "Same credentials = same identity on any device",
    ]) {
      assert.ok(text.includes(line), `landing screen lacks "${line}"`);
    }
    assert.equal(await page.getByTestId("health").count(), 0, "the landing step shows no server status");

    // The entry document preloads the globe renderer; it must arrive under the page's policy.
    const renderer = await page.evaluate(() => {
      const link = document.querySelector('link[rel="modulepreload"][href*="/assets/vendor-globe-"]');
      const entry = link && performance.getEntriesByName(link.href)[0];
      return { linked: Boolean(link), status: entry ? entry.responseStatus : null };
    });
    assert.deepEqual(renderer, { linked: true, status: 200 });

    // Opening "/" again adds one history entry; the gate replaces it instead of adding a second.
    const before = await page.evaluate(() => history.length);
    await page.goto(`${instance.origin}/`);
    await page.waitForURL("**/setup");
    await page.getByRole("button", { name: "Enter" }).waitFor();
    assert.equal(await page.evaluate(() => history.length), before + 1);
  });

  it("shows the form with the server offline when nothing listens", async () => {
    await enterForm(page);
    const health = page.getByTestId("health");
    await page.waitForFunction(() => document.querySelector('[data-testid="health"]')?.dataset.state !== "connecting");
    assert.equal((await health.innerText()).trim(), "offline");
    await cluster.screenshot(page, "setup-form-dark");
  });

  it("counts the missing password characters and keeps the button disabled", async () => {
    const create = page.getByRole("button", { name: "Create Identity" });
    await field(page, "Username").fill("alice");
    await field(page, "Password (min 8 characters)").fill("abcde");
    assert.equal(
      await page.getByTestId("password-hint").innerText(),
      "Password must be at least 8 characters (3 more needed)",
    );
    assert.equal(await create.isDisabled(), true);
    await field(page, "Password (min 8 characters)").fill("abcdefg");
    assert.match(await page.getByTestId("password-hint").innerText(), /\(1 more needed\)$/);
    await field(page, "Password (min 8 characters)").fill("abcdefgh");
    assert.equal(await page.getByTestId("password-hint").count(), 0);
  });

  it("refuses mismatched passwords", async () => {
    const create = page.getByRole("button", { name: "Create Identity" });
    await field(page, "Password (min 8 characters)").fill(PASSWORD);
    await field(page, "Confirm password").fill(`${PASSWORD}!`);
    assert.equal(await create.isDisabled(), true);
    await submitForm(page);
    assert.equal(await page.getByRole("alert").innerText(), "Passwords do not match");
  });

  it("takes at most 50 characters of user name and refuses 51", async () => {
    const username = field(page, "Username");
    await username.fill("");
    await username.pressSequentially("x".repeat(51));
    assert.equal((await username.inputValue()).length, 50, "typing stops at 50 characters");

    // A name longer than the field allows (pasted past the limit) is refused on submit.
    await username.evaluate((input) => input.removeAttribute("maxlength"));
    await username.fill("y".repeat(51));
    await field(page, "Confirm password").fill(PASSWORD);
    await submitForm(page);
    assert.equal(await page.getByRole("alert").innerText(), "Username must be 50 characters or fewer");
  });

  it("creates the identity from a trimmed 50-character name and opens the main window", async () => {
    const name = "n".repeat(50);
    await field(page, "Username").fill(`  ${name}  `);
    await field(page, "Password (min 8 characters)").fill(PASSWORD);
    await field(page, "Confirm password").fill(PASSWORD);
    await page.getByRole("button", { name: "Create Identity" }).click();
    await page.waitForURL((url) => url.pathname === "/");
    await page.getByTestId("main-layout").waitFor();
    assert.equal(await page.getByTestId("own-name").innerText(), name);
  });

  it("stays unlocked across a reload", async () => {
    await page.reload();
    await page.getByTestId("main-layout").waitFor();
    assert.equal(new URL(page.url()).pathname, "/");
  });

  // Checked before the restart: a page whose back end goes away mid-session sees its calls fail.
  it("raised no uncaught error from set-up to the main window", () => {
    assert.deepEqual(instance.pageErrors, []);
  });

  it("asks for the password after the back end restarts, and refuses a wrong one", async () => {
    await instance.restartBackend();
    await page.waitForURL("**/unlock");
    await page.getByText("Enter your password to unlock your identity.").waitFor();
    assert.equal(await field(page, "Username").count(), 0, "a stored user name needs no name field");
    await cluster.screenshot(page, "unlock-dark");

    await page.getByRole("button", { name: "Unlock" }).click();
    assert.equal(await page.getByRole("alert").innerText(), "Password cannot be empty");

    await field(page, "Password").fill("wrong password");
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByRole("alert").filter({ hasText: "Wrong password" }).waitFor();
    assert.equal(new URL(page.url()).pathname, "/unlock");
  });

  it("unlocks with the right password", async () => {
    await field(page, "Password").fill(PASSWORD);
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.waitForURL((url) => url.pathname === "/");
    await page.getByTestId("main-layout").waitFor();
    assert.equal(await page.getByTestId("own-name").innerText(), "n".repeat(50));
  });

  it("switches to the narrow layout below 640 pixels", async () => {
    const layout = page.getByTestId("main-layout");
    await page.setViewportSize({ width: 639, height: 600 });
    await page.waitForFunction(() => document.querySelector('[data-testid="main-layout"]')?.dataset.narrow === "true");
    await page.setViewportSize({ width: 640, height: 600 });
    await page.waitForFunction(() => document.querySelector('[data-testid="main-layout"]')?.dataset.narrow === "false");
    assert.equal(await layout.getAttribute("data-narrow"), "false");
  });
});

describe("an old unencrypted key file", { skip }, () => {
  let cluster;
  let instance;
  let page;

  before(async () => {
    cluster = await startCluster({
      instances: 1,
      prepareDataDir: (dir) => writeFileSync(join(dir, "identity.key"), randomBytes(32), { mode: 0o600 }),
    });
    instance = cluster.instances[0];
    page = instance.page;
  });

  after(async () => {
    await cluster?.stop();
  });

  it("opens the unlock screen in migration mode with the name field", async () => {
    await page.waitForURL("**/unlock");
    await page
      .getByText("Set a password to encrypt your identity key. You'll need this password each time you launch.")
      .waitFor();
    await field(page, "Username").waitFor();
    await cluster.screenshot(page, "unlock-migrate-dark");
    await field(page, "Username").fill("   ");
    await field(page, "Password").fill("x");
    await page.getByRole("button", { name: "Encrypt & Unlock" }).click();
    assert.equal(await page.getByRole("alert").innerText(), "Username cannot be empty");
  });

  it("encrypts the key with a one-character password and opens the main window", async () => {
    await field(page, "Username").fill("legacy");
    await field(page, "Password").fill("p");
    await page.getByRole("button", { name: "Encrypt & Unlock" }).click();
    await page.getByTestId("main-layout").waitFor();
    assert.equal(existsSync(join(instance.dataDir, "identity.key")), false, "the plain key file is gone");
    assert.equal(existsSync(join(instance.dataDir, "identity.key.enc")), true);
  });

  it("asks for name and password after a restart, and says only that one of them is wrong", async () => {
    await instance.restartBackend();
    await page.waitForURL("**/unlock");
    await page.getByText("Enter your username and password. Same credentials on any device = same identity.").waitFor();
    await field(page, "Username").fill("legacy");
    await field(page, "Password").fill("not it");
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByRole("alert").filter({ hasText: "Wrong username or password" }).waitFor();

    await field(page, "Password").fill("p");
    await page.getByRole("button", { name: "Unlock" }).click();
    await page.getByTestId("main-layout").waitFor();
  });
});
