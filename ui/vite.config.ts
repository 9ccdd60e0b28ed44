import { availableParallelism } from "node:os";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The desktop build embeds the output folder into the executable; the native build passes its own
// folder through KOVRA_UI_OUT so two build trees never write the same files.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: process.env.KOVRA_UI_OUT ?? "../ui-dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Every script must be a file of its own: the page's content-security policy allows scripts
    // only by origin and hash, never inline.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // Escaped non-ASCII characters keep each script one byte a character: the engine holds a
    // script's source for as long as the page lives, and a single character outside Latin-1 would
    // make it hold the editor's four megabytes at two bytes each.
    rolldownOptions: { output: { charset: "ascii" } },
  },
  worker: {
    rolldownOptions: { output: { charset: "ascii" } },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // The frame tests render whole workspaces (24 editor tabs in one); on a loaded two-core machine
    // they need more than the default five seconds, and a hang still ends the run.
    testTimeout: 30_000,
    // One test file per core: Vitest's own default leaves a core to its main process, which only
    // waits, so a two-core machine ran the files one at a time.
    maxWorkers: availableParallelism(),
  },
});
