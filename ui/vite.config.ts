import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// Modules that the main module loads on first use. They are emitted even
// before any view imports them, so the embedded asset table stays complete.
const LAZY_MODULES = [here("./base/updater-client/index.ts"), here("./base/process-client/index.ts")];

function lazyModules(): Plugin {
  return {
    name: "corvalin-lazy-modules",
    apply: "build",
    buildStart() {
      for (const id of LAZY_MODULES) this.emitFile({ type: "chunk", id, name: "index", preserveSignature: "exports-only" });
    },
  };
}

// The globe renderer and everything it pulls in, taken from the lock file so
// a new dependency of the renderer cannot slip into the main module.
function rendererPackages(): Set<string> {
  const lock = JSON.parse(readFileSync(here("./package-lock.json"), "utf8")) as {
    packages: Record<string, { dependencies?: Record<string, string>; peerDependencies?: Record<string, string> }>;
  };
  const seen = new Set<string>();
  const queue = ["globe.gl"];
  while (queue.length > 0) {
    const name = queue.pop()!;
    if (seen.has(name)) continue;
    seen.add(name);
    const entry = lock.packages[`node_modules/${name}`];
    if (!entry) continue;
    queue.push(...Object.keys(entry.dependencies ?? {}), ...Object.keys(entry.peerDependencies ?? {}));
  }
  return seen;
}

const RENDERER = rendererPackages();

function packageOf(id: string): string | null {
  const match = /[\\/]node_modules[\\/]((?:@[^\\/]+[\\/])?[^\\/]+)/.exec(id);
  return match ? match[1].replace("\\", "/") : null;
}

// The entry document preloads the renderer so the globe appears without a
// second round trip once the idle screen asks for it.
function preloadRenderer(): Plugin {
  return {
    name: "corvalin-preload-renderer",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find((item) => item.type === "chunk" && item.fileName.startsWith("assets/vendor-globe-"));
        if (!chunk) return [];
        return [{ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${chunk.fileName}` }, injectTo: "head" }];
      },
    },
  };
}

// The notification sound is made at build time from sox and lame; the tree
// holds no audio file.
function notificationSound(): Plugin {
  let sound: Buffer | undefined;
  const make = (): Buffer => {
    if (sound) return sound;
    const dir = mkdtempSync(join(tmpdir(), "corvalin-sound-"));
    try {
      const file = join(dir, "notification.mp3");
      execFileSync(here("./scripts/make-notification-sound.sh"), [file], { stdio: "inherit" });
      sound = readFileSync(file);
      return sound;
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };
  return {
    name: "corvalin-notification-sound",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "sounds/notification.mp3", source: make() });
    },
    configureServer(server) {
      server.middlewares.use("/sounds/notification.mp3", (_req, res) => {
        res.setHeader("Content-Type", "audio/mpeg");
        res.end(make());
      });
    },
  };
}

// The globe's earth texture is NASA's Blue Marble as Debian's xplanet-images
// ships it (scripts/setup installs it). The program serves it itself, so the
// globe fetches nothing from outside.
const EARTH_TEXTURE_SOURCE = "/usr/share/xplanet/images/earth.jpg";

function earthTexture(): Plugin {
  const read = (): Buffer => {
    try {
      return readFileSync(EARTH_TEXTURE_SOURCE);
    } catch (err) {
      throw new Error(`the earth texture ${EARTH_TEXTURE_SOURCE} is missing (scripts/setup installs xplanet-images): ${String(err)}`);
    }
  };
  return {
    name: "corvalin-earth-texture",
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "textures/earth.jpg", source: read() });
    },
    configureServer(server) {
      server.middlewares.use("/textures/earth.jpg", (_req, res) => {
        res.setHeader("Content-Type", "image/jpeg");
        res.end(read());
      });
    },
  };
}

export default defineConfig({
  root: here("."),
  base: "/",
  plugins: [react(), tailwindcss(), lazyModules(), preloadRenderer(), notificationSound(), earthTexture()],
  server: {
    port: 1338,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    assetsDir: "assets",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    // Everything the page needs is its own file in the executable.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      output: {
        // The chunk that the renderer's dynamic import produces carries the
        // renderer's name, whatever module the bundler named it after.
        chunkFileNames: (chunk) =>
          chunk.moduleIds.some((id) => {
            const pkg = packageOf(id);
            return pkg !== null && RENDERER.has(pkg);
          })
            ? "assets/vendor-globe-[hash].js"
            : "assets/[name]-[hash].js",
      },
    },
  },
});
