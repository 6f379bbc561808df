#!/usr/bin/env node
// Screenshots of the page in the states a person meets, at the app window's
// size (1180×780) and at its minimum (360×600), in light and dark.
//
// The built page (ui/dist) is loaded in the system's Chromium as the app
// loads it, from http://127.0.0.1 with a per-launch secret, but its bridge
// socket is answered here by a scripted core: it can put the page into
// states (a lost connection, an incoming request, a session with remote
// input) that two real computers reach only after minutes of set-up. The
// screen capture is a painted canvas that reports itself as a whole monitor.
//
//   node tests/e2e/screenshots.mjs [--dist DIR] [--out DIR] [--prefix NAME] [--scenes A,B]
//
// Writes <out>/<prefix>-<scene>-<width>x<height>-<scheme>.png (default out:
// build/screenshots, prefix "page").

import { readFile } from "node:fs/promises";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const index = args.indexOf(name);
  return index >= 0 && args[index + 1] ? args[index + 1] : fallback;
};
const dist = path.resolve(option("--dist", path.join(root, "ui/dist")));
const out = path.resolve(option("--out", path.join(root, "build/screenshots")));
const prefix = option("--prefix", "page");
// Only these scenes (comma-separated), or all.
const only = option("--scenes", "").split(",").filter(Boolean);
mkdirSync(out, { recursive: true });

const ORIGIN = "http://127.0.0.1:47311";
const TOKEN = "ab".repeat(32);
const SIZES = [
  { width: 1180, height: 780 },
  { width: 360, height: 600 },
];
const SCHEMES = ["light", "dark"];

const ME = "3f9c2a7d51e04b8896c1d2e3f4a5b6c7d8e9f00112233445566778899aabbccd";
const PEER = "9e107d9d372bb6826bd81d3542a419d6e2b1c4a0f5d6e7f8091a2b3c4d5e6f70";
const PEER_NAME = "Studio-PC";
const CONNECTION = { endpoint: "wss://localhost:8443/signal", fingerprint: ME, iceServers: [] };

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".svg": "image/svg+xml" };

/** A scripted core: answers commands from a table, sends events on demand. */
function fakeCore(answers) {
  let socket = null;
  const calls = [];
  return {
    calls,
    attach(ws) {
      socket = ws;
      ws.onMessage((text) => {
        const message = JSON.parse(String(text));
        if (message.token) return ws.send(JSON.stringify({ ready: true }));
        if (message.selfCheck) return;
        calls.push(message.cmd);
        const answer = answers[message.cmd];
        const value = typeof answer === "function" ? answer(message.args) : answer;
        if (value instanceof Error) {
          ws.send(JSON.stringify({ id: message.id, ok: false, error: value.message }));
        } else {
          ws.send(JSON.stringify({ id: message.id, ok: true, value: value ?? null }));
        }
      });
    },
    emit(event, payload) {
      socket?.send(JSON.stringify({ event, payload }));
    },
  };
}

function baseAnswers(extra = {}) {
  return {
    get_device_identity: { displayName: "Office-Laptop", fingerprint: ME, publicKey: "00".repeat(32) },
    get_signaling_connection: CONNECTION,
    connect_signaling: CONNECTION,
    get_trusted_devices: [
      { displayName: PEER_NAME, fingerprint: PEER, publicKey: "11".repeat(32) },
      { displayName: "\u202Eevil-name", fingerprint: "7".repeat(64), publicKey: "22".repeat(32) },
    ],
    create_device_pairing_code: "c0de".repeat(8),
    get_pending_device_pairing_request: null,
    get_pending_screen_request: null,
    respond_to_screen_request: ({ approve }) => (approve ? "approved-awaiting-capture" : "rejected"),
    ...extra,
  };
}

const pairingCode = () => ({
  type: "pairing-code",
  requestId: "c0de".repeat(8),
  code: "26863582",
  expiresAt: Math.floor(Date.now() / 1000) + 250,
});

// Each scene brings the page into one state; the page is then photographed.
const SCENES = {
  async ready(page, core) {
    core.emit("signaling-message", pairingCode());
  },
  async reconnecting(page, core) {
    core.emit("signaling-message", pairingCode());
    await page.waitForTimeout(300);
    core.answers.connect_signaling = new Error("signaling connection failed: connection refused");
    core.emit("signaling-status", { status: "disconnected", message: "signaling connection lost; reconnect is not automatic" });
  },
  async "pairing-request"(page, core) {
    core.emit("signaling-message", pairingCode());
    await page.waitForTimeout(200);
    core.emit("signaling-message", {
      type: "pairing-request",
      requestId: "9".repeat(32),
      peer: { displayName: PEER_NAME, fingerprint: PEER },
    });
    // The joiner revealed its nonce: the number both computers show.
    await page.waitForTimeout(200);
    core.emit("signaling-message", { type: "pairing-verification", requestId: "9".repeat(32), verificationCode: "482913" });
  },
  async "pairing-waiting"(page, core) {
    core.emit("signaling-message", pairingCode());
    core.answers.request_device_pairing = "b".repeat(32);
    const field = page.getByLabel("Enter computer code");
    await field.fill("71045329");
    await page.getByRole("button", { name: "Request pairing" }).click();
    await page.waitForTimeout(200);
    core.emit("signaling-message", { type: "pairing-verification", requestId: "b".repeat(32), verificationCode: "482913" });
  },
  async "screen-request"(page, core) {
    core.emit("signaling-message", pairingCode());
    await page.waitForTimeout(200);
    core.emit("incoming-screen-request", { requestId: "5".repeat(32), fingerprint: PEER, displayName: PEER_NAME });
  },
  async "host-session-start"(page, core) {
    await SCENES["screen-request"](page, core);
    await page.getByRole("button", { name: "Allow and choose screen" }).click();
  },
  async "host-session-control"(page, core) {
    await SCENES["host-session-start"](page, core);
    await page.getByRole("button", { name: "Allow mouse and keyboard" }).click();
  },
  async "gave-up"(page, core) {
    core.answers.connect_signaling = new Error("signaling connection failed: connection refused");
    core.emit("signaling-status", { status: "disconnected" });
    // The six attempts run on the page's clock: 1 + 2 + 4 + 8 + 16 + 30 s
    // (±20%); each answer comes back over the socket in real time.
    for (let attempt = 0; attempt < 6; attempt++) {
      await page.clock.runFor(37_000);
      await page.waitForTimeout(200);
    }
  },
};

async function serve(page, core) {
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const file = path.join(dist, url.pathname === "/" ? "index.html" : url.pathname);
    try {
      const body = await readFile(file);
      await route.fulfill({ body, contentType: TYPES[path.extname(file)] ?? "application/octet-stream" });
    } catch {
      await route.fulfill({ status: 404, body: "" });
    }
  });
  await page.routeWebSocket(`ws://127.0.0.1:47311/bridge`, (ws) => core.attach(ws));
  // A screen capture without a picker: a painted canvas that says it is a monitor.
  await page.addInitScript(() => {
    navigator.mediaDevices.getDisplayMedia = async () => {
      const canvas = document.createElement("canvas");
      canvas.width = 1280;
      canvas.height = 720;
      const context = canvas.getContext("2d");
      const paint = () => {
        context.fillStyle = "#2b4c7e";
        context.fillRect(0, 0, 1280, 720);
        context.fillStyle = "#fff";
        context.font = "64px sans-serif";
        context.fillText("Shared monitor", 420, 380);
      };
      paint();
      setInterval(paint, 200);
      const stream = canvas.captureStream(10);
      const track = stream.getVideoTracks()[0];
      const settings = track.getSettings.bind(track);
      track.getSettings = () => ({ ...settings(), displaySurface: "monitor", width: 1280, height: 720 });
      return stream;
    };
  });
}

const browser = await chromium.launch({
  executablePath: process.env.CORVANE_BROWSER || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-gpu"],
});
const written = [];
try {
  for (const [scene, run] of Object.entries(SCENES)) {
    if (only.length > 0 && !only.includes(scene)) continue;
    for (const size of SIZES) {
      for (const scheme of SCHEMES) {
        const context = await browser.newContext({ viewport: size, colorScheme: scheme });
        const page = await context.newPage();
        const answers = baseAnswers();
        const core = fakeCore(answers);
        core.answers = answers;
        await serve(page, core);
        await page.clock.install();
        await page.goto(`${ORIGIN}/#token=${TOKEN}`);
        await page.getByText("Trusted computers", { exact: true }).first().waitFor();
        await page.waitForTimeout(300);
        await run(page, core);
        await page.waitForTimeout(700);
        // What a person sees at rest: the focus ring where it landed, smooth scrolls finished.
        await page.clock.runFor(1_000);
        const file = path.join(out, `${prefix}-${scene}-${size.width}x${size.height}-${scheme}.png`);
        await page.screenshot({ path: file });
        written.push(file);
        await context.close();
      }
    }
  }
} finally {
  await browser.close();
}
for (const file of written) console.log(file);
