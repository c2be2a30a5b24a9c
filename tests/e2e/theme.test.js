// Both themes resolve every role token to its value, and the identity screens
// are saved as screenshots in both for review.

import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { skipReason, startCluster } from "./harness.js";

const skip = skipReason();
if (skip) console.log(`# skipping end-to-end theme tests: ${skip}`);

const PASSWORD = "theme-password";

// Expected values of the role tokens; aliases are written as the value of the
// base token they point to in that theme.
const ROLE_TOKENS = {
  light: {
    "--surface-0": "oklch(100% 0 0)",
    "--surface-1": "oklch(100% 0 0)",
    "--surface-2": "oklch(97% 0 0)",
    "--surface-3": "oklch(97% 0 0)",
    "--border-subtle": "oklch(92.2% 0 0)",
    "--text-subtle": "oklch(55.6% 0 0)",
    "--text-strong": "oklch(14.5% 0 0)",
    "--status-success": "oklch(74% .19 145)",
    "--status-warning": "oklch(84% .16 85)",
    "--status-danger": "oklch(58% .22 27)",
    "--status-info": "oklch(74% .14 255)",
    "--status-neutral": "oklch(55.6% 0 0)",
    "--status-foreground": "oklch(98.5% 0 0)",
    "--overlay": "oklch(0% 0 0)",
    "--overlay-foreground": "oklch(98.5% 0 0)",
    "--media": "oklch(0% 0 0)",
    "--primary": "oklch(20.5% 0 0)",
    "--primary-foreground": "oklch(98.5% 0 0)",
    "--secondary-foreground": "oklch(20.5% 0 0)",
    "--accent-foreground": "oklch(20.5% 0 0)",
    "--input": "oklch(92.2% 0 0)",
    "--ring": "oklch(70.8% 0 0)",
  },
  dark: {
    "--surface-0": "oklch(10% 0 0)",
    "--surface-1": "oklch(15% 0 0)",
    "--surface-2": "oklch(20% 0 0)",
    "--surface-3": "oklch(28% 0 0)",
    "--border-subtle": "oklch(100% 0 0/.1)",
    "--text-subtle": "oklch(70.8% 0 0)",
    "--text-strong": "oklch(98.5% 0 0)",
    "--status-success": "oklch(72% .19 145)",
    "--status-warning": "oklch(84% .16 85)",
    "--status-danger": "oklch(70.4% .191 22.216)",
    "--status-info": "oklch(78% .14 255)",
    "--status-neutral": "oklch(70.8% 0 0)",
    "--status-foreground": "oklch(98.5% 0 0)",
    "--overlay": "oklch(0% 0 0)",
    "--overlay-foreground": "oklch(98.5% 0 0)",
    "--media": "oklch(0% 0 0)",
    "--primary": "oklch(87% 0 0)",
    "--primary-foreground": "oklch(15% 0 0)",
    "--secondary-foreground": "oklch(98.5% 0 0)",
    "--accent-foreground": "oklch(98.5% 0 0)",
    "--input": "oklch(100% 0 0/.15)",
    "--ring": "oklch(55.6% 0 0)",
  },
};

const LENGTH_TOKENS = { "--density-row": "6px", "--density-input": "8px", "--radius": "10px" };

// Resolves each token through a probe element and compares it with the
// browser's own reading of the expected value, so serialisation differences
// (a minified colour, a spacing rewritten) do not matter, only the colour.
async function tokenMismatches(page, theme) {
  return page.evaluate(
    ({ colours, lengths }) => {
      const probe = document.createElement("div");
      document.body.append(probe);
      const style = getComputedStyle(probe);
      const root = getComputedStyle(document.documentElement);
      const wrong = [];
      for (const [token, expected] of Object.entries(colours)) {
        if (root.getPropertyValue(token).trim() === "") {
          wrong.push(`${token} is not defined`);
          continue;
        }
        probe.style.color = `var(${token})`;
        const got = style.color;
        probe.style.color = expected;
        const want = style.color;
        if (got !== want) wrong.push(`${token}: ${got}, expected ${want}`);
      }
      for (const [token, expected] of Object.entries(lengths)) {
        probe.style.paddingTop = `var(${token})`;
        if (style.paddingTop !== expected) wrong.push(`${token}: ${style.paddingTop}, expected ${expected}`);
      }
      probe.remove();
      return wrong;
    },
    { colours: ROLE_TOKENS[theme], lengths: LENGTH_TOKENS },
  );
}

async function useTheme(page, theme) {
  await page.evaluate((value) => localStorage.setItem("corvalin:theme", value), theme);
  await page.reload();
  await page.waitForFunction(
    (dark) => document.documentElement.classList.contains("dark") === dark,
    theme !== "light",
  );
}

describe("theme tokens", { skip }, () => {
  let cluster;
  let instance;
  let page;

  before(async () => {
    cluster = await startCluster({ instances: 1 });
    instance = cluster.instances[0];
    page = instance.page;
    await page.waitForURL("**/setup");
  });

  after(async () => {
    await cluster?.stop();
  });

  it("starts dark with every role token at its dark value", async () => {
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    assert.deepEqual(await tokenMismatches(page, "dark"), []);
  });

  it("resolves every role token to its light value without the dark class", async () => {
    await useTheme(page, "light");
    assert.deepEqual(await tokenMismatches(page, "light"), []);
  });

  it("reads an unknown stored theme as dark", async () => {
    await useTheme(page, "sepia");
    assert.deepEqual(await tokenMismatches(page, "dark"), []);
  });

  it("paints the page from the tokens, in the monospace family", async () => {
    const body = await page.evaluate(() => {
      const probe = document.createElement("div");
      document.body.append(probe);
      probe.style.color = "var(--background)";
      const background = getComputedStyle(probe).color;
      probe.remove();
      const style = getComputedStyle(document.body);
      return { background, bodyBackground: style.backgroundColor, font: style.fontFamily, margin: style.margin };
    });
    assert.equal(body.bodyBackground, body.background);
    assert.match(body.font, /^"Berkeley Mono", "JetBrains Mono", "Fira Code", "SF Mono"/);
    assert.equal(body.margin, "0px");
  });

  it("saves the set-up and unlock screens in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      await useTheme(page, theme);
      await cluster.screenshot(page, `setup-landing-${theme}`);
      await page.getByRole("button", { name: "Enter" }).click();
      await page.getByTestId("health").waitFor();
      await cluster.screenshot(page, `setup-form-${theme}`);
    }

    await page.getByPlaceholder("Username", { exact: true }).fill("theme");
    await page.getByPlaceholder("Password (min 8 characters)").fill(PASSWORD);
    await page.getByPlaceholder("Confirm password").fill(PASSWORD);
    await page.getByRole("button", { name: "Create Identity" }).click();
    await page.getByTestId("main-layout").waitFor();
    await cluster.screenshot(page, "main-dark");

    await instance.restartBackend();
    await page.waitForURL("**/unlock");
    for (const theme of ["light", "dark"]) {
      await useTheme(page, theme);
      await page.getByRole("button", { name: "Unlock" }).waitFor();
      assert.deepEqual(await tokenMismatches(page, theme), []);
      const shot = await cluster.screenshot(page, `unlock-${theme}`);
      assert.ok(shot.endsWith(`unlock-${theme}.png`));
    }
  });
});
