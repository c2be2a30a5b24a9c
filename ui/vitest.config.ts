import { defineConfig } from "vitest/config";

export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    root: new URL(".", import.meta.url).pathname,
    include: ["**/*.test.ts", "**/*.test.tsx"],
    exclude: ["node_modules/**", "dist/**"],
    environment: "node",
    // The suites run in parallel on every core beside other work; a test
    // that is only slow must not read as a failure. Speed is measured in
    // the benchmarks, never here.
    testTimeout: 60_000,
  },
});
