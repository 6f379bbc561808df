import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The core embeds dist/ and serves it from the root of its loopback server,
// so assets are addressed from "/".
export default defineConfig({
  plugins: [react()],
  base: "/",
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The page runs under a strict content security policy: everything must
    // come from our own files, nothing inlined.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    mockReset: true,
    restoreMocks: true,
  },
});
