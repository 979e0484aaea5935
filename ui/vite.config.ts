import { defineConfig } from "vite";

// The program serves dist/ from memory at the root of its own scheme, under a content security
// policy that allows no inline script or style: every link stays relative and nothing is inlined.
export default defineConfig({
  base: "./",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 150,
  },
  server: { port: 1420, strictPort: true },
});
