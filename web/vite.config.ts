import { defineConfig } from "vitest/config";

// The bundle is embedded into the program and served from its own scheme, so every
// URL in it is absolute from the root and no file is inlined as a data: URL
// (the content security policy allows scripts only from the bundle itself).
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2020",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
