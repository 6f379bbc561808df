import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Settings a deployment fixes when it builds the page (there is no
// configuration file at run time). Set them in the environment of the build:
//
//   CORVANE_SIGNAL_ENDPOINT  the signaling service this app connects to, a
//                            wss:// URL whose path is normally "/signal"
//                            (default: wss://localhost:8443/signal, a service
//                            running on this computer)
//   CORVANE_STUN_URLS        the STUN servers offered beside the ICE servers
//                            the service hands out, as a comma-separated list
//                            of stun: or stuns: URLs (default: two public
//                            servers, on ports 19302 and 3478)
//
// Bad values stop the build: a page that cannot reach its service would only
// fail later, on every user's computer.
const DEFAULT_SIGNAL_ENDPOINT = "wss://localhost:8443/signal";
const DEFAULT_STUN_URLS = ["stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"];

function signalEndpoint(): string {
  const value = process.env.CORVANE_SIGNAL_ENDPOINT?.trim() || DEFAULT_SIGNAL_ENDPOINT;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`CORVANE_SIGNAL_ENDPOINT is not a URL: ${value}`);
  }
  // The core accepts nothing else; better to learn it now than at first start.
  if (url.protocol !== "wss:" || url.username !== "" || url.password !== "" || url.hash !== "") {
    throw new Error(
      "CORVANE_SIGNAL_ENDPOINT must be a wss:// URL without credentials or fragment",
    );
  }
  return value;
}

function stunUrls(): string[] {
  const value = process.env.CORVANE_STUN_URLS?.trim();
  if (!value) return DEFAULT_STUN_URLS;
  const urls = value
    .split(",")
    .map((url) => url.trim())
    .filter((url) => url !== "");
  // The page refuses more than 8 URLs per ICE server from the service too.
  if (urls.length === 0 || urls.length > 8 || !urls.every((url) => /^stuns?:\S+$/i.test(url))) {
    throw new Error("CORVANE_STUN_URLS must list 1 to 8 stun: or stuns: URLs, comma-separated");
  }
  return urls;
}

// The core embeds dist/ and serves it from the root of its loopback server,
// so assets are addressed from "/".
export default defineConfig({
  plugins: [react()],
  base: "/",
  define: {
    __CORVANE_SIGNAL_ENDPOINT__: JSON.stringify(signalEndpoint()),
    __CORVANE_STUN_URLS__: JSON.stringify(stunUrls()),
  },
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
