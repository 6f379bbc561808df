// The media benchmark: the product's two app windows against a bare
// reference (bare.html: getDisplayMedia -> RTCPeerConnection -> <video>) on
// the same two displays and the same content, in alternating rounds.
// Started by bench/media-figures, which brings up the two computers.
//
// Per round: start -> first decoded frame at the viewer, decoded frames per
// second while a box moves at 60 Hz, screen-to-screen latency of marker
// colour changes, and pointer latency (the viewer's pointermove -> the
// host's cursor there for the product; -> the host page's data channel for
// the bare pages, which inject nothing), with the CPU of each process group
// over the frame-rate window. Prints medians and product/bare ratios, and
// writes every figure as JSON.

import { execFile, spawn } from "node:child_process";
import { existsSync, mkdirSync, openSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { loadavg } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import {
  matches,
  painterOf,
  percentile,
  probeSamples,
  startPixelProbe,
  stopPixelProbe,
} from "../../tests/e2e/measure.mjs";
import {
  cpuGroups,
  cpuMeter,
  installHopClock,
  pidIn,
  printTimeline,
  saveProfile,
  startMainThreadWatch,
  startProfile,
  startTimeline,
  stopMainThreadWatch,
  takeHops,
  TRACE_CATEGORIES,
  treeTicks,
} from "./instruments.mjs";

const { chromium } = createRequire(new URL("../../tests/e2e/package.json", import.meta.url))(
  "playwright-core",
);
const run = promisify(execFile);

const options = {};
for (let i = 2; i < process.argv.length; i += 2) options[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
const rounds = Number(options.rounds ?? 3);
if (options.profile) mkdirSync(options.profile, { recursive: true });
const work = options.work;

const SCREEN = { width: 1920, height: 1080 };
const MARKER = { x: 1640, y: 920, size: 120 };
const MARKER_POINT = { x: MARKER.x + MARKER.size / 2, y: MARKER.y + MARKER.size / 2 };
const FPS_WINDOW_MS = 8_000;
const MARKER_CHANGES = 20;
const POINTER_MOVES = 25;

const log = (line) => process.stdout.write(`${line}\n`);
const wall = () => performance.timeOrigin + performance.now();
const median = (values) => percentile(values, 50);

async function until(what, fn, timeout = 30_000, interval = 20) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const value = await fn();
    if (value) return value;
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const children = new Set();
function startChild(display, command, args, stderr = "inherit") {
  const child = spawn(command, args, { env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "pipe", stderr] });
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}
const x = async (display, ...args) => (await run(args[0], args.slice(1), { env: { ...process.env, DISPLAY: display } })).stdout;

// ------------------------------------------------------------- browsers --
async function pageOf(port, matchUrl) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  return until(`the page ${matchUrl}`, () => {
    for (const context of browser.contexts()) for (const page of context.pages()) if (matchUrl(page.url())) return page;
    return null;
  });
}

function splitFlags(text) {
  return (text.match(/(?:[^\s"]+|"[^"]*")+/g) ?? []).map((flag) => flag.replace(/"/g, ""));
}

async function startBareBrowser(name, display, url) {
  const profile = join(work, `bare-${name}`);
  mkdirSync(profile, { recursive: true });
  const args = [
    `--app=${url}`,
    `--user-data-dir=${profile}`,
    "--window-size=1180,780",
    `--class=Bare${name}`,
    "--no-first-run",
    "--no-default-browser-check",
    ...splitFlags(options["chromium-flags"] ?? ""),
  ];
  const child = startChild(display, "chromium", args, openSync(join(work, `bare-${name}.log`), "w"));
  const active = join(profile, "DevToolsActivePort");
  await until(`bare ${name}'s DevTools port`, () => existsSync(active) && readFileSync(active, "utf8").trim() !== "", 30_000, 100);
  const port = readFileSync(active, "utf8").split("\n")[0];
  const page = await pageOf(port, (u) => u.startsWith(url));
  page.setDefaultTimeout(30_000);
  return { child, page };
}

async function windowOf(display, className) {
  const found = await until(`a ${className} window`, async () => {
    try {
      return (await x(display, "xdotool", "search", "--class", className)).trim().split("\n").at(-1);
    } catch {
      return null;
    }
  });
  return found;
}

// --------------------------------------------------------- measurements --
// Watches, inside the viewer's page, for the first decoded frame of `selector`.
async function watchFirstFrame(page, selector) {
  await page.evaluate((selector) => {
    window.__mediaFirstFrame = null;
    const timer = setInterval(() => {
      const video = document.querySelector(selector);
      if (video && video.videoWidth > 0 && video.getVideoPlaybackQuality().totalVideoFrames > 0) {
        window.__mediaFirstFrame = performance.timeOrigin + performance.now();
        clearInterval(timer);
      }
    }, 2);
  }, selector);
  return () => until("the first decoded frame", () => page.evaluate(() => window.__mediaFirstFrame), 30_000, 10);
}

let profileRound = 0;

// Frame rate with the box moving, CPU over the same window, then one marker
// change at a time until the viewer shows it.
async function measureStream(painter, page, video, cpuGroups, hostPage) {
  await until("the video's size", () => video.evaluate((v) => v.videoWidth === 1920));
  await startPixelProbe(video, MARKER_POINT.x / SCREEN.width, MARKER_POINT.y / SCREEN.height);
  painter.box(true);
  await sleep(1000);
  const frames = () => video.evaluate((v) => ({ n: v.getVideoPlaybackQuality().totalVideoFrames, at: performance.now() }));
  const before = await frames();
  const cpu = cpuMeter(cpuGroups);
  await startMainThreadWatch(hostPage);
  await startMainThreadWatch(page);
  const profiles = options.profile ? [await startProfile(hostPage), await startProfile(page)] : [];
  const tracing = options.profile ? page.context().browser() : null;
  await tracing?.startTracing(page, {
    path: join(options.profile, `round${profileRound + 1}-viewer-trace.json`),
    categories: TRACE_CATEGORIES,
  });
  await sleep(FPS_WINDOW_MS);
  await tracing?.stopTracing();
  profileRound += 1;
  if (profiles.length > 0) {
    await saveProfile(profiles[0], join(options.profile, `round${profileRound}-host.cpuprofile`));
    await saveProfile(profiles[1], join(options.profile, `round${profileRound}-viewer.cpuprofile`));
  }
  const after = await frames();
  const cpuPercent = cpu();
  const mainThreads = { host: await stopMainThreadWatch(hostPage), viewer: await stopMainThreadWatch(page) };
  painter.box(false);
  const fps = (after.n - before.n) / ((after.at - before.at) / 1000);

  const latencies = [];
  const toggles = [
    ["#ff00ff", [255, 0, 255]],
    ["#00ffff", [0, 255, 255]],
  ];
  for (let n = 0; n < MARKER_CHANGES; n++) {
    const [hex, rgb] = toggles[n % 2];
    await sleep(150 + Math.random() * 100);
    const drawn = await painter.mark(hex);
    const seen = await until(`${hex} at the viewer`, async () => (await probeSamples(page, drawn)).find((s) => matches(s, rgb)), 5000, 5);
    latencies.push(seen.wall - drawn);
  }
  await stopPixelProbe(page);
  return { fps, screenToScreen: latencies, cpuPercent, mainThreads };
}

// Moves the viewer's mouse to points of the picture; `arrived(sinceWall)`
// answers the wall time at which the host saw the latest move.
async function measurePointer(page, video, arrived, hopPages = []) {
  await video.evaluate((v) => {
    window.__mediaMoves = [];
    v.addEventListener("pointermove", (e) => window.__mediaMoves.push(performance.timeOrigin + e.timeStamp), { capture: true });
  });
  const box = await video.evaluate((v) => {
    const r = v.getBoundingClientRect();
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    return { left: r.left + (r.width - v.videoWidth * scale) / 2, top: r.top + (r.height - v.videoHeight * scale) / 2, width: v.videoWidth * scale, height: v.videoHeight * scale };
  });
  const latencies = [];
  const hops = {};
  for (let n = 0; n < POINTER_MOVES; n++) {
    const fx = 0.1 + (0.8 * ((n * 7919) % 97)) / 97;
    const fy = 0.1 + (0.8 * ((n * 104729) % 89)) / 89;
    const since = wall();
    await page.mouse.move(box.left + fx * box.width, box.top + fy * box.height);
    const at = await arrived(since, { x: Math.round(fx * SCREEN.width), y: Math.round(fy * SCREEN.height) });
    const moves = await page.evaluate(() => window.__mediaMoves.splice(0));
    if (moves.length === 0) continue;
    const dom = moves.at(-1);
    latencies.push(at - dom);
    for (const hopPage of hopPages) {
      const last = Object.fromEntries(await takeHops(hopPage));
      for (const [hop, t] of Object.entries(last)) (hops[hop] ??= []).push(t - dom);
    }
    await sleep(30);
  }
  return { latencies, hops };
}

// --------------------------------------------------------------- main --
const flagsNote = options["chromium-flags"];
const A = await pageOf(options["cdp-a"], (u) => u.startsWith("http://127.0.0.1:"));
const B = await pageOf(options["cdp-b"], (u) => u.startsWith("http://127.0.0.1:"));
for (const page of [A, B]) page.setDefaultTimeout(30_000);
const displayA = options["display-a"];
const displayB = options["display-b"];

const painter = painterOf(
  startChild(displayA, options.painter, ["--marker", `${MARKER.x},${MARKER.y},${MARKER.size}`, "--box", "0,860,1500,160"]),
);
const pointerWatch = startChild(displayA, options["pointer-watch"], []);
const cursor = [];
let pointerBuffer = "";
pointerWatch.stdout.setEncoding("utf8");
pointerWatch.stdout.on("data", (chunk) => {
  pointerBuffer += chunk;
  let newline;
  while ((newline = pointerBuffer.indexOf("\n")) >= 0) {
    const [us, px, py] = pointerBuffer.slice(0, newline).split(" ").map(Number);
    cursor.push({ t: us / 1000, x: px, y: py });
    pointerBuffer = pointerBuffer.slice(newline + 1);
  }
  if (cursor.length > 10_000) cursor.splice(0, 5_000);
});

const server = createServer((request, response) => {
  if (request.url !== "/bare.html") {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { "content-type": "text/html; charset=utf-8" }).end(readFileSync(new URL("./bare.html", import.meta.url)));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const bareUrl = `http://127.0.0.1:${server.address().port}/bare.html`;

const results = { product: [], bare: [] };
try {
  // B pairs with A once.
  const nameA = (await A.getByRole("heading", { name: "This computer" }).locator("xpath=following-sibling::*[1]").textContent()).trim();
  const nameB = (await B.getByRole("heading", { name: "This computer" }).locator("xpath=following-sibling::*[1]").textContent()).trim();
  const code = (await until("A's pairing code", async () => (await A.locator(".pairing-code").textContent().catch(() => ""))?.replace(/\D/g, ""))) ?? "";
  await B.getByLabel("Enter computer code").pressSequentially(code, { delay: 10 });
  await B.getByRole("button", { name: "Request pairing" }).click();
  const pairing = A.getByRole("dialog", { name: "Incoming device pairing" });
  await pairing.getByRole("button", { name: "Approve pairing" }).click();
  await B.getByRole("list", { name: "Trusted computers" }).getByText(nameA).waitFor();
  log(`media: ${nameB} paired with ${nameA}`);

  const appA = await windowOf(displayA, "Corvane");
  await x(displayA, "xdotool", "windowmove", appA, "0", "0");
  await painter.mark("#202020");

  const bareHost = await startBareBrowser("host", displayA, bareUrl);
  const bareViewer = await startBareBrowser("viewer", displayB, bareUrl);
  const bareA = await windowOf(displayA, "Barehost");
  await x(displayA, "xdotool", "windowmove", bareA, "0", "0");
  const bareBWindow = await windowOf(displayB, "Bareviewer");
  const appB = await windowOf(displayB, "Corvane");

  const hostAppPid = pidIn(work, "A/app.pid");
  const viewerAppPid = pidIn(work, "B/app.pid");
  const productCpu = cpuGroups(
    work,
    (t) => treeTicks(t, hostAppPid, { withRoot: false }),
    (t) => treeTicks(t, viewerAppPid, { withRoot: false }),
  );
  const bareCpu = cpuGroups(
    work,
    (t) => treeTicks(t, bareHost.child.pid),
    (t) => treeTicks(t, bareViewer.child.pid),
  );
  const cursorAt = (since, target) =>
    until(`the host's cursor at ${target.x},${target.y}`, async () =>
      cursor.find((p) => p.t >= since && Math.abs(p.x - target.x) <= 3 && Math.abs(p.y - target.y) <= 3)?.t, 5000, 2);

  async function productRound() {
    await x(displayA, "xdotool", "windowactivate", "--sync", appA);
    await x(displayB, "xdotool", "windowactivate", "--sync", appB);
    await B.getByRole("button", { name: `Connect to ${nameA}` }).click();
    const dialog = A.getByRole("dialog", { name: "Incoming view-only request" });
    await dialog.waitFor();
    const firstFrame = await watchFirstFrame(B, 'video[aria-label="Remote approved screen"]');
    const timeline = [];
    const sessions = options.timeline && results.product.length === 0
      ? [await startTimeline(A, "A", timeline), await startTimeline(B, "B", timeline)]
      : [];
    // From the click as A's page received it, like the bare pages' own call.
    const allow = dialog.getByRole("button", { name: "Allow and choose screen" });
    await allow.evaluate((button) => {
      window.__mediaAllowed = null;
      button.addEventListener("click", (e) => (window.__mediaAllowed = performance.timeOrigin + e.timeStamp), { capture: true, once: true });
    });
    await allow.click();
    const allowed = await A.evaluate(() => window.__mediaAllowed);
    const firstFrameAt = await firstFrame();
    const start = firstFrameAt - allowed;
    if (sessions.length > 0) {
      for (const cdp of sessions) await cdp.detach();
      printTimeline(log, "product", timeline, allowed, firstFrameAt);
    }
    const video = B.getByLabel("Remote approved screen");
    await video.scrollIntoViewIfNeeded();
    const stream = await measureStream(painter, B, video, productCpu, A);
    await A.getByRole("button", { name: "Allow mouse and keyboard" }).click();
    await B.getByText("Host enabled remote mouse and keyboard input. Click the screen to interact.").waitFor();
    await installHopClock(A);
    await installHopClock(B);
    const { latencies: pointer, hops } = await measurePointer(B, video, cursorAt, [B, A]);
    await B.getByRole("button", { name: "End session" }).click();
    await A.getByRole("button", { name: "Stop sharing" }).waitFor({ state: "detached" });
    await until("B's Connect button", () => B.getByRole("button", { name: `Connect to ${nameA}` }).isEnabled());
    return { start, ...stream, pointer, hops };
  }

  async function bareRound() {
    // A's screen shows the same thing in both kinds of round: the app window
    // on top (the bare host page works behind it), so that both encoders get
    // the same picture.
    await x(displayA, "xdotool", "windowactivate", "--sync", appA);
    await x(displayB, "xdotool", "windowactivate", "--sync", bareBWindow);
    const firstFrame = await watchFirstFrame(bareViewer.page, "video");
    const timeline = [];
    const sessions = options.timeline && results.bare.length === 0
      ? [await startTimeline(bareHost.page, "A", timeline), await startTimeline(bareViewer.page, "B", timeline)]
      : [];
    const offer = await bareHost.page.evaluate(() => window.startHost());
    const answer = await bareViewer.page.evaluate((sdp) => window.startViewer(sdp), offer.sdp);
    await bareHost.page.evaluate((sdp) => window.finishHost(sdp), answer);
    const firstFrameAt = await firstFrame();
    const start = firstFrameAt - offer.started;
    if (sessions.length > 0) {
      for (const cdp of sessions) await cdp.detach();
      printTimeline(log, "bare", timeline, offer.started, firstFrameAt);
    }
    const video = bareViewer.page.locator("video");
    const stream = await measureStream(painter, bareViewer.page, video, bareCpu, bareHost.page);
    const { latencies: pointer } = await measurePointer(bareViewer.page, video, (since) =>
      until("the move at the bare host", async () => (await bareHost.page.evaluate(() => window.pointerArrivals())).find((a) => a.t >= since)?.at, 5000, 2),
    );
    await bareViewer.page.evaluate(() => window.stop());
    await bareHost.page.evaluate(() => window.stop());
    return { start, ...stream, pointer };
  }

  for (let round = 1; round <= rounds; round++) {
    for (const [kind, measure] of [["product", productRound], ["bare", bareRound]]) {
      const figures = await measure();
      results[kind].push(figures);
      log(
        `media: round ${round} ${kind.padEnd(7)} start ${figures.start.toFixed(0)} ms, ${figures.fps.toFixed(1)} fps, ` +
          `screen-to-screen p50 ${median(figures.screenToScreen).toFixed(1)} ms, pointer p50 ${median(figures.pointer).toFixed(2)} ms ` +
          `(load ${loadavg()[0].toFixed(2)})`,
      );
    }
  }
} finally {
  server.close();
  for (const child of children) child.kill("SIGTERM");
}

// ---------------------------------------------------------------- report --
const summary = {};
for (const kind of ["product", "bare"]) {
  const all = (key) => results[kind].flatMap((r) => r[key]);
  summary[kind] = {
    start: median(results[kind].map((r) => r.start)),
    fps: median(results[kind].map((r) => r.fps)),
    s2sP50: median(all("screenToScreen")),
    s2sP90: percentile(all("screenToScreen"), 90),
    pointerP50: median(all("pointer")),
    pointerP90: percentile(all("pointer"), 90),
    cpu: Object.fromEntries(
      Object.keys(results[kind][0].cpuPercent).map((g) => [g, median(results[kind].map((r) => r.cpuPercent[g]))]),
    ),
  };
}
const p = summary.product;
const b = summary.bare;
const row = (name, pv, bv, unit, digits = 1) =>
  `| ${name} | ${pv.toFixed(digits)} ${unit} | ${bv.toFixed(digits)} ${unit} | ${(pv / bv).toFixed(2)} |`;
log(`\nmedians of ${rounds} alternating rounds each (load average ${loadavg().map((l) => l.toFixed(2)).join(" ")}, ${flagsNote ? "Chromium flags as the app's" : ""})`);
log("| figure | product | bare | product / bare |");
log("|---|---|---|---|");
log(row("start -> first decoded frame", p.start, b.start, "ms", 0));
log(row("decoded frames/s, 1080p moving box", p.fps, b.fps, "fps"));
log(row("screen-to-screen p50", p.s2sP50, b.s2sP50, "ms"));
log(row("screen-to-screen p90", p.s2sP90, b.s2sP90, "ms"));
log(row("pointer p50 (product: to the cursor; bare: to the host page)", p.pointerP50, b.pointerP50, "ms", 2));
log(row("pointer p90", p.pointerP90, b.pointerP90, "ms", 2));
log("\nCPU over the frame-rate window, % of one core (median of rounds)");
log("| group | product | bare |");
log("|---|---|---|");
for (const g of Object.keys(p.cpu)) log(`| ${g} | ${p.cpu[g].toFixed(0)} | ${b.cpu[g].toFixed(0)} |`);
log("\nmain threads over the frame-rate window (median of rounds): animation frames/s, long tasks ms/s");
for (const side of ["host", "viewer"]) {
  const of = (kind, key) => median(results[kind].map((r) => r.mainThreads[side][key])).toFixed(1);
  log(`  ${side.padEnd(7)} product ${of("product", "rafPerSecond")} frames/s, ${of("product", "longTaskMsPerSecond")} ms/s; bare ${of("bare", "rafPerSecond")} frames/s, ${of("bare", "longTaskMsPerSecond")} ms/s`);
}
log("\nproduct pointer path, ms after the viewer's DOM event (p50)");
for (const hop of ["channel sent", "channel received", "bridge sent"]) {
  const values = results.product.flatMap((r) => r.hops[hop] ?? []);
  if (values.length > 0) log(`  ${hop.padEnd(18)} ${median(values).toFixed(2)}`);
}
log(`  ${"host cursor moved".padEnd(18)} ${p.pointerP50.toFixed(2)}`);
if (options.out) writeFileSync(options.out, JSON.stringify({ loadavg: loadavg(), rounds: results, summary }, null, 2));
process.exit(0);
