// The journey, driven through the real Corvane pages over the DevTools
// protocol. Computer A hosts, computer B views; computer C (trusted, then
// removed) and a device that never paired with anyone ask A while it shares
// with B, and must not disturb that session. Every check is on what a user
// of a computer sees (texts, buttons, the remote video), on what A's X
// display receives (cursor, clicks, keys) or on what each computer's
// clipboard holds (clipboard.mjs). Timings are
// measured and printed, never asserted. Started by run-journey, which owns
// the displays, keyrings, apps and signaling service.

import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import { matches, painterOf, percentile, probeSamples, startPixelProbe } from "./measure.mjs";
import { connectStranger } from "./stranger.mjs";
import { clipboardJourney } from "./clipboard.mjs";

const run = promisify(execFile);

// ---------------------------------------------------------------- options --
const options = {};
for (let i = 2; i < process.argv.length; i++) {
  const name = process.argv[i].replace(/^--/, "");
  if (name === "narrate") options[name] = true;
  else options[name] = process.argv[++i];
}
const narrate = Boolean(options.narrate);
const artifacts = options.artifacts;
mkdirSync(artifacts, { recursive: true });

const SCREEN = { width: 1920, height: 1080 };
// Where nothing covers A's screen (the app window is moved to the top left
// corner first): the painter's marker square is centred here and its colour
// is read there in B's video.
const MARKER_POINT = { x: 1700, y: 980 };
const MARKER_SIZE = 120;
const markerGeometry = () =>
  `${MARKER_POINT.x - MARKER_SIZE / 2},${MARKER_POINT.y - MARKER_SIZE / 2},${MARKER_SIZE}`;
// A plain X window on A that reports the clicks and keys it receives.
const XEV_GEOMETRY = { x: 1300, y: 80, width: 500, height: 300 };
const STEP_TIMEOUT = 30_000;

const figures = {};
const children = new Set();

function log(line) {
  process.stdout.write(`${line}\n`);
}
function story(text) {
  if (narrate) log(`\n  ${text}`);
}

let stepNumber = 0;
let currentStep = "";
async function step(title, explanation, body) {
  stepNumber += 1;
  currentStep = `${stepNumber}. ${title}`;
  log(`[journey] ${currentStep}`);
  story(explanation);
  const started = performance.now();
  await body();
  log(`[journey]    ok (${Math.round(performance.now() - started)} ms)`);
}

const xenv = (display) => ({ ...process.env, DISPLAY: display });
async function x(display, command, ...args) {
  const { stdout } = await run(command, args, { env: xenv(display) });
  return stdout;
}
function startChild(display, command, args) {
  const child = spawn(command, args, { env: xenv(display), stdio: ["pipe", "pipe", "pipe"] });
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}
async function stopChildren() {
  for (const child of [...children]) {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = once(child, "exit");
      child.kill("SIGTERM");
      await Promise.race([ended, sleep(2000)]);
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
  }
}

const ms = (value) => `${value.toFixed(1)} ms`;

async function appPage(port, name) {
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const deadline = Date.now() + STEP_TIMEOUT;
  while (Date.now() < deadline) {
    for (const context of browser.contexts()) {
      for (const page of context.pages()) {
        if (page.url().startsWith("http://127.0.0.1:")) {
          page.setDefaultTimeout(STEP_TIMEOUT);
          return { browser, page };
        }
      }
    }
    await sleep(100);
  }
  throw new Error(`the Corvane page of computer ${name} did not appear`);
}

// Waits until fn() returns a truthy value (evaluated in Node).
async function until(what, fn, timeout = STEP_TIMEOUT, interval = 50) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// ---------------------------------------------------------- page helpers --
// The remote video as B sees it: its picture box, letterboxed as shown.
async function pictureBox(page) {
  return page.getByLabel("Remote approved screen").evaluate((video) => {
    const box = video.getBoundingClientRect();
    const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
    const width = video.videoWidth * scale;
    const height = video.videoHeight * scale;
    return {
      left: box.left + (box.width - width) / 2,
      top: box.top + (box.height - height) / 2,
      width,
      height,
      videoWidth: video.videoWidth,
      videoHeight: video.videoHeight,
    };
  });
}

/**
 * The six digits the owner's dialog asks to compare, once the joiner's page
 * shows the same ones (both computed by each core; nothing passes between the pages).
 * The joiner's user then says they match: its page stores trust only after that.
 */
async function sameNumberOnBoth(dialog, joiner) {
  const owner = dialog.locator(".verification-code");
  const joining = joiner.locator(".verification-code");
  await Promise.all([owner.waitFor(), joining.waitFor()]);
  const [seenByOwner, seenByJoiner] = [await owner.textContent(), await joining.textContent()];
  if (!/^\d{3} \d{3}$/.test(seenByOwner ?? "") || seenByOwner !== seenByJoiner) {
    throw new Error(`the owner shows "${seenByOwner}", the joiner "${seenByJoiner}"`);
  }
  await dialog.getByText(`Approve only if the other computer shows ${seenByOwner}`).waitFor();
  await joiner.getByText(`Check that the other computer shows ${seenByJoiner} and approves`).waitFor();
  await joiner.getByRole("button", { name: "The numbers match" }).click();
  await joiner.getByText("Waiting for the other computer to approve…").waitFor();
  return seenByOwner;
}

async function screenshot(page, name, options = {}) {
  const path = join(artifacts, name);
  await page.screenshot({ path, ...options });
  return path;
}
// The viewer's window scrolled, as a user would, so A's picture is in view.
async function showRemoteVideo(page) {
  await page.getByLabel("Remote approved screen").scrollIntoViewIfNeeded();
}

// ----------------------------------------------------------------- journey --
const { browser: browserA, page: A } = await appPage(options["cdp-a"], "A");
const { browser: browserB, page: B } = await appPage(options["cdp-b"], "B");
const { browser: browserC, page: C } = await appPage(options["cdp-c"], "C");
const displayA = options["display-a"];
const displayB = options["display-b"];
// The marker square is centred on MARKER_POINT; the box moves in a strip
// below the app window, clear of the xev window.
const painter = painterOf(
  startChild(displayA, options.painter, ["--marker", markerGeometry(), "--box", "0,860,1500,160"]),
);

let failed = null;
let pointer = null;
if (narrate) {
  log("Corvane, two computers on one machine: A shares its screen, B views and, when A allows it, controls.");
  log("Both run the real app window; everything below is done by clicking and typing in those windows.");
}
try {
  await step(
    "both computers reach the secure service",
    "Two computers, A and B, each run Corvane with their own keyring and screen. Both connect to the local signaling service.",
    async () => {
      await A.getByText("Secure service ready").waitFor();
      await B.getByText("Secure service ready").waitFor();
      await C.getByText("Secure service ready").waitFor();
    },
  );

  let nameA, nameB, nameC;
  let code;
  await step(
    "A shows a pairing code",
    "Computer A shows a one-time eight-digit code that B needs to ask for pairing.",
    async () => {
      const codeText = A.locator(".pairing-code");
      await codeText.waitFor();
      code = (await codeText.textContent()).replace(/\D/g, "");
      if (!/^\d{8}$/.test(code)) throw new Error(`A shows "${code}", not an eight-digit code`);
      await A.getByText("Your pairing code").waitFor();
      nameA = (await A.getByRole("heading", { name: "This computer" }).locator("xpath=following-sibling::*[1]").textContent()).trim();
      nameB = (await B.getByRole("heading", { name: "This computer" }).locator("xpath=following-sibling::*[1]").textContent()).trim();
      nameC = (await C.getByRole("heading", { name: "This computer" }).locator("xpath=following-sibling::*[1]").textContent()).trim();
      log(`[journey]    A (${nameA}) shows the code ${code.slice(0, 4)} ${code.slice(4)}; B is ${nameB}`);
    },
  );

  await step(
    "B enters A's code and asks to pair",
    "On B the user types A's code into \"Enter computer code\" and presses \"Request pairing\".",
    async () => {
      const field = B.getByLabel("Enter computer code");
      await field.click();
      await field.pressSequentially(code, { delay: 20 });
      await B.getByRole("button", { name: "Request pairing" }).click();
      await B.getByText("Pairing request sent. Waiting for the code owner to approve.").waitFor();
    },
  );

  await step(
    "A approves the pairing",
    "A sees who entered the code, authenticated by the service; both computers show the same six-digit number, B's user confirms it matches, and A approves.",
    async () => {
      const dialog = A.getByRole("dialog", { name: "Incoming device pairing" });
      await dialog.waitFor();
      await dialog.getByText(nameB).first().waitFor();
      const number = await sameNumberOnBoth(dialog, B);
      log(`[journey]    A and B both show ${number}`);
      await dialog.getByRole("button", { name: "Approve pairing" }).click();
      await dialog.waitFor({ state: "hidden" });
    },
  );

  await step(
    "both computers list each other as trusted",
    "Each computer now shows the other in its \"Trusted computers\" list.",
    async () => {
      await Promise.all([
        // The page isolates the name from the words around it.
        B.getByText(`Paired with \u2068${nameA}\u2069. Both devices now trust one another.`).waitFor(),
        A.getByRole("list", { name: "Trusted computers" }).getByText(nameB).waitFor(),
        B.getByRole("list", { name: "Trusted computers" }).getByText(nameA).waitFor(),
      ]);
    },
  );

  if (options.outage !== undefined) {
    const seconds = Number(options.outage);
    await step(
      `the service is away for ${seconds} s; A and B come back by themselves`,
      "The signaling service stops and both apps lose it. Once it runs again, both are back online within 35 seconds without anyone pressing \"Retry connection\"; the session that follows starts as usual.",
      async () => {
        const ready = (page) => page.getByText("Secure service ready", { exact: true });
        process.kill(Number(readFileSync(join(options.work, "signal.pid"), "utf8")), "SIGTERM");
        for (const page of [A, B]) await ready(page).waitFor({ state: "detached" });
        await sleep(seconds * 1000);
        const restarted = spawn(join(options.work, "signal-command"), [], { detached: true, stdio: "ignore" });
        restarted.unref();
        writeFileSync(join(options.work, "signal-restarted.pid"), String(restarted.pid));
        const since = performance.now();
        const back = await Promise.all(
          [A, B].map(async (page) => {
            await ready(page).waitFor({ timeout: 35_000 });
            return performance.now() - since;
          }),
        );
        log(`[journey]    back online after the restart: A ${ms(back[0])}, B ${ms(back[1])}`);
      },
    );
  }

  await step(
    "C pairs with A as well",
    "A third computer, C, pairs with A the same way with the fresh code A shows once B used the first, so that later it can ask A while A shares with B.",
    async () => {
      // A code pairs once: A shows a fresh one by itself once B used it.
      // (Pressing "Refresh" here would race that fresh code and replace the
      // one C is typing.)
      const codeText = A.locator(".pairing-code");
      const codeC = await until("a fresh pairing code on A", async () => {
        const shown = ((await codeText.textContent().catch(() => "")) ?? "").replace(/\D/g, "");
        return /^\d{8}$/.test(shown) && shown !== code ? shown : null;
      });
      const field = C.getByLabel("Enter computer code");
      await field.click();
      await field.pressSequentially(codeC, { delay: 20 });
      await C.getByRole("button", { name: "Request pairing" }).click();
      const dialog = A.getByRole("dialog", { name: "Incoming device pairing" });
      await dialog.waitFor();
      await dialog.getByText(nameC).first().waitFor();
      await sameNumberOnBoth(dialog, C);
      await dialog.getByRole("button", { name: "Approve pairing" }).click();
      await dialog.waitFor({ state: "hidden" });
      await Promise.all([
        A.getByRole("list", { name: "Trusted computers" }).getByText(nameC).waitFor(),
        C.getByRole("list", { name: "Trusted computers" }).getByText(nameA).waitFor(),
      ]);
    },
  );

  // Keep A's screen predictable: the app window in the top left corner, a
  // known background colour where the marker is read, the xev window at a
  // known place.
  const appWindow = (await x(displayA, "xdotool", "search", "--class", "Corvane")).trim().split("\n")[0];
  await x(displayA, "xdotool", "windowmove", appWindow, "0", "0");
  await painter.mark("#202020");

  let allowedAt;
  await step(
    "B presses Connect and A allows",
    "B asks to view A's screen. A is asked, with B's verified fingerprint, and allows; the screen picker is answered with the whole screen.",
    async () => {
      await B.getByRole("button", { name: `Connect to ${nameA}` }).click();
      const dialog = A.getByRole("dialog", { name: "Incoming view-only request" });
      await dialog.waitFor();
      await dialog.getByText(nameB).first().waitFor();
      // Watch for B's first decoded frame from inside B's page.
      await B.evaluate(() => {
        window.__corvaneFirstFrame = null;
        const timer = setInterval(() => {
          const video = document.querySelector('video[aria-label="Remote approved screen"]');
          if (video && video.getVideoPlaybackQuality().totalVideoFrames > 0 && video.videoWidth > 0) {
            window.__corvaneFirstFrame = performance.timeOrigin + performance.now();
            clearInterval(timer);
          }
        }, 2);
      });
      allowedAt = performance.timeOrigin + performance.now();
      await dialog.getByRole("button", { name: "Allow and choose screen" }).click();
      await A.getByRole("button", { name: "Stop sharing" }).waitFor();
      await A.getByLabel("Your selected screen being shared").waitFor();
    },
  );

  await step(
    "B receives A's screen",
    "B's \"Remote approved screen\" video shows A's desktop; a colour painted on A's background appears in it.",
    async () => {
      const firstFrame = await until("B's first decoded frame", () => B.evaluate(() => window.__corvaneFirstFrame), STEP_TIMEOUT, 20);
      figures.allowToFirstFrame = firstFrame - allowedAt;
      const box = await until("the remote video's size", async () => {
        const b = await pictureBox(B);
        return b.videoWidth > 0 ? b : null;
      });
      if (box.videoWidth !== SCREEN.width || box.videoHeight !== SCREEN.height) {
        throw new Error(`B's video is ${box.videoWidth}x${box.videoHeight}, A's screen ${SCREEN.width}x${SCREEN.height}`);
      }
      await B.getByText("Connected", { exact: true }).waitFor();
      await startPixelProbe(B.getByLabel("Remote approved screen"), MARKER_POINT.x / SCREEN.width, MARKER_POINT.y / SCREEN.height);
      for (const [hex, rgb] of [
        ["#ff0000", [255, 0, 0]],
        ["#00c000", [0, 192, 0]],
      ]) {
        await painter.mark(hex);
        await until(`${hex} on A's screen in B's video`, async () => (await probeSamples(B)).some((s) => matches(s, rgb)), 10_000);
      }
      if (narrate) {
        await showRemoteVideo(B);
        const shot = await screenshot(B, "viewer-receives-host-screen.png");
        log(`  Screenshot of B showing A's screen (green marker square): ${shot}`);
      }
    },
  );

  await step(
    "both sides show connection quality figures",
    "The \"Connection quality\" block on both computers shows measured frame rate and bitrate.",
    async () => {
      for (const [name, page, label] of [
        ["A", A, "Video sent"],
        ["B", B, "Video received"],
      ]) {
        const block = page.getByRole("region", { name: "Connection quality diagnostics" });
        await block.waitFor();
        const row = async (title) =>
          (await block.locator(".quality-row", { has: page.locator("dt", { hasText: title }) }).locator("dd").textContent()).trim();
        await until(`quality figures on ${name}`, async () => /^\d+ fps$/.test(await row("Frame rate")) && /^\d+ kbps$/.test(await row(label)), 20_000, 200);
        const shown = {};
        for (const title of ["Media path", label, "Frame rate", "Packet loss", "Round-trip time"]) shown[title] = await row(title);
        figures[`quality${name}`] = shown;
        log(`[journey]    ${name}: ${Object.entries(shown).map(([k, v]) => `${k} ${v}`).join("; ")}`);
      }
    },
  );

  await step(
    "measure frame rate and screen-to-screen latency",
    "While a box keeps moving on A's screen, B's decoded frames are counted for 10 s; then single colour changes on A are timed until B's video shows them.",
    async () => {
      // Changing content on A for 10 s: the painter moves its box at 60 Hz.
      painter.box(true);
      const before = await B.getByLabel("Remote approved screen").evaluate((v) => ({
        frames: v.getVideoPlaybackQuality().totalVideoFrames,
        at: performance.now(),
      }));
      await sleep(10_000);
      const after = await B.getByLabel("Remote approved screen").evaluate((v) => ({
        frames: v.getVideoPlaybackQuality().totalVideoFrames,
        at: performance.now(),
      }));
      painter.box(false);
      figures.fps = (after.frames - before.frames) / ((after.at - before.at) / 1000);

      // Screen to screen: one colour change at a time, alternating.
      const latencies = [];
      const toggles = [
        ["#ff00ff", [255, 0, 255]],
        ["#00ffff", [0, 255, 255]],
      ];
      for (let n = 0; n < 30; n++) {
        const [hex, rgb] = toggles[n % 2];
        await sleep(120 + Math.random() * 60);
        // From the moment the X server has drawn the change.
        const t0 = await painter.mark(hex);
        const seen = await until(`colour ${hex} in B's video`, async () => {
          const samples = await probeSamples(B, t0);
          return samples.find((s) => matches(s, rgb));
        }, 5000, 5);
        latencies.push(seen.wall - t0);
      }
      figures.screenToScreen = latencies;
    },
  );

  let xev;
  let xevOut = "";
  await step(
    "A allows mouse and keyboard",
    "A presses \"Allow mouse and keyboard\"; B is told that it may now control A's screen.",
    async () => {
      await showRemoteVideo(B);
      await A.getByRole("button", { name: "Allow mouse and keyboard" }).click();
      await A.getByText("Remote mouse and keyboard permission granted. Revoke it at any time.").waitFor();
      await B.getByText("Host enabled remote mouse and keyboard input. Click the screen to interact.").waitFor();
    },
  );

  // Where a fraction of A's screen is on B's page.
  const onVideo = async (fx, fy) => {
    const box = await pictureBox(B);
    return { x: box.left + fx * box.width, y: box.top + fy * box.height };
  };
  pointer = startChild(displayA, options["pointer-watch"], []);
  const positions = [];
  let pointerBuffer = "";
  pointer.stdout.on("data", (chunk) => {
    pointerBuffer += chunk;
    let newline;
    while ((newline = pointerBuffer.indexOf("\n")) >= 0) {
      const [us, px, py] = pointerBuffer.slice(0, newline).split(" ").map(Number);
      positions.push({ t: us / 1000, x: px, y: py });
      pointerBuffer = pointerBuffer.slice(newline + 1);
    }
  });
  const cursorNear = (target, since) => positions.find((p) => p.t >= since && Math.abs(p.x - target.x) <= 3 && Math.abs(p.y - target.y) <= 3);

  await step(
    "B moves, clicks and types over the video; A's display receives them",
    "B moves the mouse over A's picture: A's cursor follows to the same place. B clicks into a window on A and types; that window receives the click and the keys.",
    async () => {
      await B.evaluate(() => {
        window.__corvaneMoves = [];
        document
          .querySelector('video[aria-label="Remote approved screen"]')
          .addEventListener("pointermove", (e) => window.__corvaneMoves.push({ t: performance.timeOrigin + e.timeStamp, x: e.clientX, y: e.clientY }), { capture: true });
      });
      const pointerLatencies = [];
      for (let n = 0; n < 25; n++) {
        const fx = 0.1 + 0.8 * ((n * 7919) % 97) / 97;
        const fy = 0.1 + 0.8 * ((n * 104729) % 89) / 89;
        const target = { x: Math.round(fx * SCREEN.width), y: Math.round(fy * SCREEN.height) };
        const at = await onVideo(fx, fy);
        const since = performance.timeOrigin + performance.now();
        await B.mouse.move(at.x, at.y);
        const arrived = await until(`A's cursor at ${target.x},${target.y}`, async () => cursorNear(target, since), 5000, 5);
        const moves = await B.evaluate(() => window.__corvaneMoves.splice(0));
        const dom = moves.at(-1);
        if (dom) pointerLatencies.push(arrived.t - dom.t);
      }
      figures.pointer = pointerLatencies;

      xev = startChild(displayA, "xev", [
        "-geometry", `${XEV_GEOMETRY.width}x${XEV_GEOMETRY.height}+${XEV_GEOMETRY.x}+${XEV_GEOMETRY.y}`,
        "-name", "corvane-journey-target",
        "-event", "button", "-event", "keyboard",
      ]);
      xev.stdout.on("data", (chunk) => (xevOut += chunk));
      await until("the target window on A", async () => {
        try {
          return (await x(displayA, "xdotool", "search", "--name", "corvane-journey-target")).trim();
        } catch {
          return null;
        }
      });
      await sleep(300);
      // The middle of the target window, as a fraction of A's screen.
      const geometry = await x(displayA, "xdotool", "search", "--name", "corvane-journey-target", "getwindowgeometry", "--shell");
      const g = Object.fromEntries(geometry.trim().split("\n").map((l) => l.split("=")));
      const middle = { x: Number(g.X) + Number(g.WIDTH) / 2, y: Number(g.Y) + Number(g.HEIGHT) / 2 };
      const at = await onVideo(middle.x / SCREEN.width, middle.y / SCREEN.height);
      await B.mouse.move(at.x, at.y);
      await B.mouse.down();
      await B.mouse.up();
      await until("the click on A's window", async () => /ButtonPress/.test(xevOut) && /ButtonRelease/.test(xevOut), 5000);
      await B.keyboard.type("hi", { delay: 30 });
      await until("the keys h and i on A's window", async () => /keysym 0x68, h\)/.test(xevOut) && /keysym 0x69, i\)/.test(xevOut), 5000);
      // xev writes one block per event, each starting at the line's beginning.
      const keyPresses = (keysym) =>
        xevOut.split(/\n(?=\S)/).filter((block) => block.startsWith("KeyPress") && block.includes(keysym));
      // A held key repeats on A at B's pace: B's repeats arrive as presses.
      for (let n = 0; n < 3; n++) await B.keyboard.down("ArrowLeft");
      await B.keyboard.up("ArrowLeft");
      await until("three presses of the held Left key on A's window", async () => keyPresses("keysym 0xff51, Left)").length >= 3, 5000);
      // A character A's layout has no key for arrives as text, and A's keymap is itself again afterwards.
      const keymap = await x(displayA, "xmodmap", "-pke");
      // (As a tool that types would send it: a key event with the character and no key's place.)
      await B.evaluate(() => {
        for (const type of ["keydown", "keyup"]) {
          document.activeElement.dispatchEvent(new KeyboardEvent(type, { key: "ü", code: "", bubbles: true, cancelable: true }));
        }
      });
      await until("ü on A's window", async () => keyPresses("keysym 0xfc, udiaeresis)").length === 1, 5000);
      await until("A's keymap given back", async () => (await x(displayA, "xmodmap", "-pke")) === keymap, 5000);
      // In the "Type characters" mode a printable key goes as text: a spare keycode, not the K key (45).
      await B.getByRole("combobox", { name: "Keyboard mode" }).selectOption("characters");
      await B.mouse.move(at.x, at.y);
      await B.mouse.down();
      await B.mouse.up();
      await B.keyboard.press("KeyK");
      await until("k typed as a character on A's window", async () => keyPresses("keysym 0x6b, k)").length === 1, 5000);
      if (/keycode 45 \(keysym 0x6b, k\)/.test(keyPresses("keysym 0x6b, k)")[0])) {
        throw new Error("k reached A as the K key in the \"Type characters\" mode");
      }
      await B.getByRole("combobox", { name: "Keyboard mode" }).selectOption("physical");
      if (narrate) {
        await sleep(300);
        const shot = await screenshot(B, "viewer-controls-host-screen.png");
        log(`  Screenshot of B controlling A (A's target window received the click and keys): ${shot}`);
      }
    },
  );

  await step(
    "In full screen, B's Alt+Tab and Alt+F4 act on A, not on B",
    "B shows A's picture in full screen and presses Alt+Tab and Alt+F4 on its own keyboard: A's window manager switches and closes A's windows, while B's own window manager sees neither and B's window stays.",
    async () => {
      const activeOn = async (display) => (await x(display, "xdotool", "getactivewindow")).trim();
      const appB = await activeOn(displayB);
      const second = startChild(displayA, "xev", [
        "-geometry", "400x200+1300+500", "-name", "corvane-journey-second", "-event", "keyboard",
      ]);
      const secondId = await until("the second window on A", async () => {
        try {
          return (await x(displayA, "xdotool", "search", "--name", "corvane-journey-second")).trim();
        } catch {
          return null;
        }
      });
      await B.getByRole("button", { name: "Enter full screen" }).click();
      await B.getByRole("button", { name: "Exit full screen" }).waitFor();
      // The picture takes the keys again: a click on the second window of A.
      const at = await onVideo(1500 / SCREEN.width, 600 / SCREEN.height);
      await B.mouse.move(at.x, at.y);
      await B.mouse.down();
      await B.mouse.up();
      await until("A's second window active", async () => (await activeOn(displayA)) === secondId, 5000);
      // Keys from B's own X keyboard, as a person's keyboard sends them.
      await x(displayB, "xdotool", "key", "alt+Tab");
      await until("another window active on A", async () => (await activeOn(displayA)) !== secondId, 5000);
      await x(displayA, "xdotool", "windowactivate", "--sync", secondId);
      await x(displayB, "xdotool", "key", "alt+F4");
      await until("A's second window closed", async () => second.exitCode !== null, 5000);
      if ((await activeOn(displayB)) !== appB) throw new Error("B's own window manager acted on the keys");
      await B.getByRole("button", { name: "Exit full screen" }).click();
      await B.getByRole("button", { name: "Enter full screen" }).waitFor();
      await showRemoteVideo(B);
    },
  );

  // What the users of A and B are being told about their session; a request
  // from anyone else must add nothing to it.
  const sessionTexts = async (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('[role="alert"], [role="status"], .notice, .session-status, .session-peer, [role="dialog"], [role="alertdialog"]')]
        .map((e) => e.textContent.trim())
        .filter((t) => t !== ""),
    );
  const markers = [
    ["#ffa000", [255, 160, 0]],
    ["#4040ff", [64, 64, 255]],
    ["#00a0a0", [0, 160, 160]],
  ];
  let markerIndex = 0;
  // A and B's session goes on: nothing on either page changed, A's screen
  // still reaches B, and B's mouse still moves A's cursor.
  const sessionGoesOn = async (before) => {
    await A.getByRole("button", { name: "Stop sharing" }).waitFor();
    await B.getByRole("button", { name: "End session" }).waitFor();
    for (const [name, page] of [["A", A], ["B", B]]) {
      // Notices dismiss themselves after a while; nothing new may appear.
      const added = (await sessionTexts(page)).filter((text) => !before[name].includes(text));
      if (added.length > 0) throw new Error(`${name}'s page now shows ${JSON.stringify(added)}`);
    }
    const [hex, rgb] = markers[markerIndex++ % markers.length];
    const since = performance.timeOrigin + performance.now();
    await painter.mark(hex);
    await until(`${hex} on A's screen in B's video`, async () => (await probeSamples(B, since)).some((s) => matches(s, rgb)), 10_000);
    const fx = 0.2 + 0.1 * markerIndex;
    const target = { x: Math.round(fx * SCREEN.width), y: Math.round(0.3 * SCREEN.height) };
    const at = await onVideo(fx, 0.3);
    await B.mouse.move(at.x, at.y);
    await until(`A's cursor at ${target.x},${target.y}`, async () => cursorNear(target, since), 5000, 5);
  };
  const snapshot = async () => ({ A: await sessionTexts(A), B: await sessionTexts(B) });
  const connectC = C.getByRole("button", { name: `Connect to ${nameA}` });

  await step(
    "C, trusted but A is busy, asks A; A and B's session goes on",
    "C presses Connect while A shares with B. A cannot take a second request and tells C so; C's Connect button comes back. On A and B nothing changes: the picture and the remote mouse keep working.",
    async () => {
      const before = await snapshot();
      await connectC.click();
      await C.getByText("The other computer is busy or did not accept the request.", { exact: false }).waitFor();
      await until("C's Connect button to be enabled again", () => connectC.isEnabled());
      await sessionGoesOn(before);
    },
  );

  await step(
    "A removes C's trust; C asks again and gives up; A and B's session goes on",
    "A removes C from its trusted computers. C, which still lists A, asks again: A refuses the request of a computer it no longer trusts, C says so and its Connect button comes back. A and B's session is not disturbed.",
    async () => {
      const rowC = A.getByRole("list", { name: "Trusted computers" }).getByRole("listitem").filter({ hasText: nameC });
      await rowC.getByRole("button", { name: "Remove trust" }).click();
      const confirm = A.getByRole("alertdialog", { name: "Remove this computer?" });
      await confirm.waitFor();
      await confirm.getByRole("button", { name: "Remove trust" }).click();
      await confirm.waitFor({ state: "hidden" });
      await rowC.waitFor({ state: "detached" });
      const before = await snapshot();
      await connectC.click();
      // The refusal ends C's wait: no Cancel button stays, the text says why.
      await C.getByRole("button", { name: "Cancel request" }).waitFor({ state: "hidden" });
      await C.getByText("The other computer is busy or did not accept the request.", { exact: false }).first().waitFor();
      await until("C's Connect button to be enabled again", () => connectC.isEnabled());
      await sessionGoesOn(before);
    },
  );

  await step(
    "a device that never paired sends A requests and stray signals; A and B's session goes on",
    "A device that never paired with anyone logs in to the service and sends A an access request, a forged proof, an offer and a session stop. A only refuses the request, and its session with B goes on.",
    async () => {
      const hostFingerprint = (await B.locator(".session-peer code").textContent()).trim();
      const before = await snapshot();
      const stranger = await connectStranger({
        port: Number(options["signal-port"]),
        caFile: options.ca,
        displayName: "Stranger PC",
      });
      try {
        const requestId = "5e".repeat(16);
        for (const message of [
          { type: "access-request", requestId },
          { type: "authentication", requestId, signature: "00".repeat(64) },
          { type: "offer", requestId, sdp: "v=0\r\n" },
          { type: "session-stop", requestId },
        ]) {
          stranger.relay(hostFingerprint, message);
        }
        await sleep(1500);
        await sessionGoesOn(before);
        // A refuses the request, so the stranger does not wait; nothing else reaches it.
        const answers = stranger.received().filter((message) => message.type === "relay");
        const refusal = { type: "decision", requestId, approved: false };
        if (answers.length !== 1 || JSON.stringify(answers[0].message) !== JSON.stringify(refusal)) {
          throw new Error(`A answered the stranger with more than a refusal: ${JSON.stringify(answers)}`);
        }
      } finally {
        stranger.close();
      }
    },
  );

  // A's second monitor, right of the first and of another size. The picker
  // takes whichever monitor comes first ("Screen 1"), so A's monitors are
  // reordered before each switch.
  const RIGHT = { left: 1920, top: 0, width: 1280, height: 1024 };
  const layouts = {
    left: ["LEFT 1920/508x1080/286+0+0", "RIGHT 1280/339x1024/271+1920+0"],
    right: ["RIGHT 1280/339x1024/271+1920+0", "LEFT 1920/508x1080/286+0+0"],
  };
  const setMonitors = async (layout) => {
    for (const name of ["LEFT", "RIGHT"]) await x(displayA, "xrandr", "--delmonitor", name).catch(() => {});
    let output = "screen";
    for (const monitor of layout) {
      await x(displayA, "xrandr", "--setmonitor", ...monitor.split(" "), output);
      output = "none";
    }
  };
  const shareAnother = () => A.getByRole("button", { name: "Share another screen" }).click();
  const INPUT_MOVED = "Remote mouse and keyboard now act on the newly shared monitor.";
  const B_INPUT_ON = "Host enabled remote mouse and keyboard input. Click the screen to interact.";
  // The marker point's place in a picture of the right-hand monitor.
  const markerFraction = { x: MARKER_POINT.x / SCREEN.width, y: MARKER_POINT.y / SCREEN.height };
  const rightMarker = {
    x: RIGHT.left + Math.round(markerFraction.x * RIGHT.width),
    y: RIGHT.top + Math.round(markerFraction.y * RIGHT.height),
  };
  const rightPainter = painterOf(
    startChild(displayA, options.painter, ["--marker", `${rightMarker.x - MARKER_SIZE / 2},${rightMarker.y - MARKER_SIZE / 2},${MARKER_SIZE}`]),
  );
  let rightXev;

  await step(
    "A shares its other monitor; B sees it and controls it there",
    "A, asked by B or on its own, presses \"Share another screen\" and picks its second monitor. The session goes on: B's picture becomes A's second monitor, and B's click lands on the mapped place there, nothing on the first.",
    async () => {
      await B.getByText("Showing LEFT (1920 × 1080).").waitFor();
      await B.getByRole("button", { name: "Ask to show this monitor: RIGHT" }).click();
      await A.getByText(`${nameB} asks to see RIGHT (1280 × 1024).`, { exact: false }).waitFor();

      // Distinct colours at the marker's place on each monitor; B's probe reads that place.
      await painter.mark("#00c000");
      await rightPainter.mark("#ff8000");
      await until("A's first monitor in B's video", async () => (await probeSamples(B)).some((s) => matches(s, [0, 192, 0])), 10_000);
      await setMonitors(layouts.right);
      const switchedAt = performance.timeOrigin + performance.now();
      await shareAnother();
      const seen = await until("A's second monitor in B's video", async () => {
        const samples = await probeSamples(B, switchedAt);
        return samples.find((s) => matches(s, [255, 128, 0]));
      }, 10_000, 5);
      figures.switchToSecondMonitor = seen.wall - switchedAt;
      await until("B's video at the second monitor's size", async () => {
        const b = await pictureBox(B);
        return b.videoWidth === RIGHT.width && b.videoHeight === RIGHT.height;
      });
      await A.getByText(INPUT_MOVED).waitFor();
      await B.getByText("Showing RIGHT (1280 × 1024).").waitFor();
      if ((await A.getByRole("button", { name: "Stop sharing" }).count()) !== 1) throw new Error("A's session did not go on");

      // A window on the second monitor that reports clicks; the first monitor's must get none.
      rightXev = startChild(displayA, "xev", ["-geometry", `400x300+${RIGHT.left + 600}+200`, "-name", "corvane-journey-right", "-event", "button"]);
      let rightOut = "";
      rightXev.stdout.on("data", (chunk) => (rightOut += chunk));
      const leftOut = () => xevOut.split("ButtonPress").length;
      await until("the target window on A's second monitor", async () => {
        try {
          return (await x(displayA, "xdotool", "search", "--name", "corvane-journey-right")).trim();
        } catch {
          return null;
        }
      });
      await sleep(300);
      const geometry = await x(displayA, "xdotool", "search", "--name", "corvane-journey-right", "getwindowgeometry", "--shell");
      const g = Object.fromEntries(geometry.trim().split("\n").map((l) => l.split("=")));
      const middle = { x: Number(g.X) + Number(g.WIDTH) / 2, y: Number(g.Y) + Number(g.HEIGHT) / 2 };
      const fx = (middle.x - RIGHT.left) / RIGHT.width;
      const fy = (middle.y - RIGHT.top) / RIGHT.height;
      const target = { x: RIGHT.left + Math.round(fx * (RIGHT.width - 1)), y: RIGHT.top + Math.round(fy * (RIGHT.height - 1)) };
      const since = performance.timeOrigin + performance.now();
      const firstMonitorBefore = leftOut();
      await showRemoteVideo(B);
      const shown = await pictureBox(B);
      const at = { x: shown.left + fx * shown.width, y: shown.top + fy * shown.height };
      await B.mouse.move(at.x, at.y);
      await until(`A's cursor at ${target.x},${target.y} on the second monitor`, async () => cursorNear(target, since), 5000, 5).catch(
        (error) => {
          throw new Error(`${error.message}; it went to ${JSON.stringify(positions.filter((p) => p.t >= since).slice(-3))}`);
        },
      );
      await B.mouse.down();
      await B.mouse.up();
      await until("the click on A's second monitor", async () => /ButtonPress/.test(rightOut) && /ButtonRelease/.test(rightOut), 5000);
      await sleep(300);
      const strays = positions.filter((p) => p.t >= since && p.x < RIGHT.left);
      if (strays.length > 0) throw new Error(`A's cursor went to the first monitor: ${JSON.stringify(strays[0])}`);
      if (leftOut() !== firstMonitorBefore) throw new Error("the first monitor's window received input after the switch");
      if (narrate) {
        const shot = await screenshot(B, "viewer-sees-second-monitor.png");
        log(`  Screenshot of B showing A's second monitor: ${shot}`);
      }
    },
  );

  await step(
    "A shares its first monitor again; input follows it back",
    "A presses \"Share another screen\" once more and picks its first monitor: B sees it again, and B's mouse moves A's cursor there.",
    async () => {
      rightXev.kill("SIGTERM");
      await setMonitors(layouts.left);
      await shareAnother();
      await B.getByText("Showing LEFT (1920 × 1080).").waitFor();
      await until("B's video at the first monitor's size", async () => {
        const b = await pictureBox(B);
        return b.videoWidth === SCREEN.width && b.videoHeight === SCREEN.height;
      });
      await A.getByText(INPUT_MOVED).waitFor();
      await B.getByText(B_INPUT_ON).waitFor();
      const since = performance.timeOrigin + performance.now();
      const target = { x: Math.round(0.25 * (SCREEN.width - 1)), y: Math.round(0.5 * (SCREEN.height - 1)) };
      const at = await onVideo(0.25, 0.5);
      await B.mouse.move(at.x, at.y);
      await until(`A's cursor at ${target.x},${target.y} on the first monitor`, async () => cursorNear(target, since), 5000, 5);
    },
  );

  await step(
    "A revokes input; B's mouse no longer reaches A",
    "A presses \"Revoke remote input\"; B is told the session is view-only again, and B's mouse no longer moves A's cursor.",
    async () => {
      await A.getByRole("button", { name: "Revoke remote input" }).click();
      await A.getByText("Remote input permission revoked. Screen viewing continues.").waitFor();
      await B.getByText("Host has not enabled remote input. This session is view-only.").waitFor();
      const since = performance.timeOrigin + performance.now();
      const at = await onVideo(0.5, 0.5);
      await B.mouse.move(at.x, at.y);
      await sleep(1000);
      if (cursorNear({ x: SCREEN.width / 2, y: SCREEN.height / 2 }, since)) {
        throw new Error("A's cursor still followed B's mouse after input was revoked");
      }
    },
  );

  await clipboardJourney({ A, B, displayA, displayB, nameA, nameB, step, until, startChild, log, figures });

  await step(
    "B ends the session and A sees it stopped",
    "B presses \"End session\"; A's sharing stops and A is told that the other device ended it.",
    async () => {
      await B.getByRole("button", { name: "End session" }).click();
      await B.getByText("View-only session stopped. Capture and peer connection were closed.").waitFor();
      await A.getByText("The other device ended the view-only session.").waitFor();
      await A.getByRole("button", { name: "Stop sharing" }).waitFor({ state: "detached" });
    },
  );

  await step(
    "A removes B's trust; B's next request is refused",
    "A removes B from its trusted computers. When B asks again, A refuses the request before any dialog, and B is told.",
    async () => {
      await A.getByRole("list", { name: "Trusted computers" }).getByRole("button", { name: "Remove trust" }).click();
      const confirm = A.getByRole("alertdialog", { name: "Remove this computer?" });
      await confirm.waitFor();
      await confirm.getByRole("button", { name: "Remove trust" }).click();
      await confirm.waitFor({ state: "hidden" });
      await A.getByText("No trusted computers yet. Enter another computer’s code above to request pairing.").waitFor();
      const connect = B.getByRole("button", { name: `Connect to ${nameA}` });
      await connect.waitFor();
      await until("B's Connect button to be enabled", () => connect.isEnabled());
      await connect.click();
      // A's core refuses the request of a computer it no longer trusts
      // before any approval dialog; A's user is told, B gets no screen
      // and a refusal instead of a wait.
      const refusal = A.getByText(/Signaling request failed: .*not trusted/);
      await refusal.waitFor();
      log(`[journey]    A is told: ${(await refusal.textContent()).trim()}`);
      log(`[journey]    B's button reads: ${(await B.getByRole("button", { name: `Connecting to ${nameA}` }).or(connect).first().textContent()).trim()}`);
      await sleep(2000);
      if (await B.getByLabel("Remote approved screen").count()) {
        throw new Error("B receives A's screen although A removed B's trust");
      }
      if (await A.getByRole("dialog", { name: "Incoming view-only request" }).isVisible()) {
        throw new Error("A was asked to approve a request from a computer it no longer trusts");
      }
      await B.getByText("The other computer is busy or did not accept the request.", { exact: false }).first().waitFor();
      await until("B's Connect button to be enabled again", () => connect.isEnabled());
    },
  );
} catch (error) {
  failed = error;
} finally {
  if (pointer) pointer.stdin.end();
  await stopChildren();
}

// ------------------------------------------------------------------ report --
const p50 = (v) => percentile(v, 50);
log("\n[journey] measurements (printed, not asserted)");
if (figures.allowToFirstFrame !== undefined) log(`  A's "Allow and choose screen" to B's first decoded frame: ${ms(figures.allowToFirstFrame)} (target <= 600 ms)`);
if (figures.switchToSecondMonitor !== undefined) {
  log(`  A's "Share another screen" to B's decoded frames showing the second monitor: ${ms(figures.switchToSecondMonitor)} (a fresh session's first frame in this run: ${ms(figures.allowToFirstFrame)})`);
}
if (figures.fps !== undefined) log(`  frames decoded at B over 10 s, 1920x1080 changing content: ${figures.fps.toFixed(1)} fps (target >= 29)`);
if (figures.screenToScreen) {
  const v = figures.screenToScreen;
  log(`  screen-to-screen latency of a colour change (n=${v.length}): p50 ${ms(p50(v))}, p90 ${ms(percentile(v, 90))}, max ${ms(Math.max(...v))} (target p50 <= 70 ms)`);
}
if (figures.pointer) {
  const v = figures.pointer;
  log(`  pointer latency, B's DOM event to A's cursor (n=${v.length}): p50 ${ms(p50(v))}, p90 ${ms(percentile(v, 90))}, max ${ms(Math.max(...v))} (target p50 <= 5 ms)`);
}

if (failed) {
  log(`\n[journey] FAILED at step ${currentStep}: ${failed.message}`);
  for (const [name, page] of [
    ["A", A],
    ["B", B],
    ["C", C],
  ]) {
    // What each user was being told when it stopped: notices and alerts.
    try {
      const told = await page.evaluate(() =>
        [...document.querySelectorAll('[role="alert"], [role="status"], .notice, .session-status')]
          .map((e) => e.textContent.trim())
          .filter((t) => t !== ""),
      );
      for (const text of new Set(told)) log(`[journey] ${name} shows: ${text}`);
    } catch (error) {
      log(`[journey] cannot read ${name}'s notices: ${error.message}`);
    }
    try {
      log(`[journey] screenshot of ${name}: ${await screenshot(page, `failure-${name}.png`, { fullPage: true })}`);
    } catch (error) {
      log(`[journey] no screenshot of ${name}: ${error.message}`);
    }
  }
}
if (narrate && !failed) log("\n[journey] the whole journey worked; screenshots are in " + artifacts);
// Leave the app windows to run-journey, which stops them by PID.
await browserA.close().catch(() => {});
await browserB.close().catch(() => {});
await browserC.close().catch(() => {});
process.exit(failed ? 1 : 0);
