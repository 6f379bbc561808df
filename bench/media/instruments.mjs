// What the media benchmark patches into the pages and reads from the
// machine: CPU per process group, the pages' main threads, CPU profiles and
// traces, the start-up timeline and the input path's hops. The pages
// themselves stay as they ship; everything here is added at run time.

import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const wall = () => performance.timeOrigin + performance.now();

// ---------------------------------------------------------------- CPU --
const TICKS_PER_SECOND = 100;
export function processTable() {
  const table = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      table.set(Number(entry), { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) });
    } catch {
      // ended meanwhile
    }
  }
  return table;
}
export function treeTicks(table, root, { withRoot = true } = {}) {
  let total = 0;
  const stack = [root];
  while (stack.length > 0) {
    const pid = stack.pop();
    if (pid !== root || withRoot) total += table.get(pid)?.ticks ?? 0;
    for (const [child, info] of table) if (info.ppid === pid) stack.push(child);
  }
  return total;
}
/** A PID the set-up wrote to a file under `work`. */
export const pidIn = (work, name) => Number(readFileSync(join(work, name), "utf8").trim());

/**
 * The process groups whose CPU is reported: the two browsers (given as
 * functions of the process table), both cores and both X servers, whose PIDs
 * the set-up wrote to `work`.
 */
export const cpuGroups = (work, hostBrowser, viewerBrowser) => {
  const pidOf = (name) => pidIn(work, name);
  return {
  "host browser": (t) => hostBrowser(t),
  "viewer browser": (t) => viewerBrowser(t),
  "cores (A+B)": (t) => (t.get(pidOf("A/app.pid"))?.ticks ?? 0) + (t.get(pidOf("B/app.pid"))?.ticks ?? 0),
  "Xvfb (A+B)": (t) => (t.get(pidOf("A/xvfb.pid"))?.ticks ?? 0) + (t.get(pidOf("B/xvfb.pid"))?.ticks ?? 0),
  };
};
export function cpuMeter(groupsOf) {
  const before = processTable();
  const started = performance.now();
  return () => {
    const after = processTable();
    const seconds = (performance.now() - started) / 1000;
    return Object.fromEntries(
      Object.entries(groupsOf).map(([name, of]) => [name, ((of(after) - of(before)) / TICKS_PER_SECOND / seconds) * 100]),
    );
  };
}


// The main threads of the pages during the frame-rate window: animation
// frames per second and the time spent in tasks longer than 50 ms.
export async function startMainThreadWatch(page) {
  await page.evaluate(() => {
    const watch = (window.__mediaMainThread = { frames: 0, longTaskMs: 0, started: performance.now(), running: true });
    const frame = () => {
      if (!watch.running) return;
      watch.frames += 1;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    watch.observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) watch.longTaskMs += entry.duration;
    });
    watch.observer.observe({ type: "longtask" });
  });
}
export const stopMainThreadWatch = (page) =>
  page.evaluate(() => {
    const watch = window.__mediaMainThread;
    watch.running = false;
    watch.observer.disconnect();
    const seconds = (performance.now() - watch.started) / 1000;
    return { rafPerSecond: watch.frames / seconds, longTaskMsPerSecond: watch.longTaskMs / seconds };
  });


// With --profile DIR, a JavaScript CPU profile of each page and a Chromium
// trace of the viewer's browser (main thread, compositor, invalidations)
// over the frame-rate window go to DIR (open them in DevTools' Performance
// panel).
export const TRACE_CATEGORIES = [
  "devtools.timeline",
  "disabled-by-default-devtools.timeline",
  "disabled-by-default-devtools.timeline.invalidationTracking",
  "blink",
  "cc",
  "media",
  "viz",
];
export async function startProfile(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  return cdp;
}
export async function saveProfile(cdp, file) {
  const { profile } = await cdp.send("Profiler.stop");
  writeFileSync(file, JSON.stringify(profile));
  await cdp.detach();
}

// With --timeline 1, the first product round prints what each page sent and
// received over its bridge and what its peer connection did, from "Allow"
// to the first decoded frame: where the start-up time goes.
export async function startTimeline(page, name, events) {
  const cdp = await page.context().newCDPSession(page);
  const note = (what, at) => events.push({ at, what: `${name} ${what}` });
  const brief = (payload) => payload.replace(/"(sdp|candidate|token|signature|nonce)":"[^"]*"/g, '"$1":…').slice(0, 110);
  // DevTools stamps frames with the monotonic clock (seconds); so does Node's
  // hrtime, which gives the offset to the wall clock the pages use.
  const monotonicToWall = wall() - Number(process.hrtime.bigint()) / 1e6;
  const stamp = (e) => e.timestamp * 1000 + monotonicToWall;
  cdp.on("Network.webSocketFrameSent", (e) => note(`bridge out ${brief(e.response.payloadData)}`, stamp(e)));
  cdp.on("Network.webSocketFrameReceived", (e) => note(`bridge in  ${brief(e.response.payloadData)}`, stamp(e)));
  await cdp.send("Network.enable");
  await page.exposeFunction("__mediaNote", note).catch(() => {});
  await page.evaluate(() => {
    if (window.__mediaTimeline) return;
    window.__mediaTimeline = true;
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(...args) {
        super(...args);
        window.__mediaNote("peer created", performance.timeOrigin + performance.now());
        for (const type of ["signalingstatechange", "icegatheringstatechange", "iceconnectionstatechange", "connectionstatechange"]) {
          this.addEventListener(type, () => window.__mediaNote(`peer ${type.replace("statechange", "")} ${this[type === "signalingstatechange" ? "signalingState" : type === "icegatheringstatechange" ? "iceGatheringState" : type === "iceconnectionstatechange" ? "iceConnectionState" : "connectionState"]}`, performance.timeOrigin + performance.now()));
        }
        this.addEventListener("track", () => window.__mediaNote("peer track", performance.timeOrigin + performance.now()));
        // The media's own first steps, from the statistics every 10 ms.
        const firsts = new Set();
        const started = performance.now();
        const poll = setInterval(async () => {
          if (performance.now() - started > 8000 || this.connectionState === "closed") return clearInterval(poll);
          const at = performance.timeOrigin + performance.now();
          (await this.getStats()).forEach((r) => {
            const seen = (what, yes) => {
              if (yes && !firsts.has(what)) {
                firsts.add(what);
                window.__mediaNote(what, at);
              }
            };
            if (r.type === "outbound-rtp" && r.kind === "video") {
              seen("first frame encoded", r.framesEncoded > 0);
              seen("first packet sent", r.packetsSent > 0);
            }
            if (r.type === "inbound-rtp" && r.kind === "video") {
              seen("first packet received", r.packetsReceived > 0);
              seen("first frame decoded (stats)", r.framesDecoded > 0);
            }
            if (r.type === "transport") seen("DTLS connected", r.dtlsState === "connected");
          });
        }, 10);
      }
    };
    const gdm = navigator.mediaDevices.getDisplayMedia.bind(navigator.mediaDevices);
    navigator.mediaDevices.getDisplayMedia = async (...args) => {
      window.__mediaNote("getDisplayMedia called", performance.timeOrigin + performance.now());
      const stream = await gdm(...args);
      window.__mediaNote("getDisplayMedia resolved", performance.timeOrigin + performance.now());
      return stream;
    };
  });
  return cdp;
}

export function printTimeline(log, kind, timeline, from, firstFrameAt) {
  log(`\nstart-up timeline of the first ${kind} round, ms after ${kind === "bare" ? "the getDisplayMedia call" : 'the click on "Allow"'}`);
  for (const { at, what } of timeline.filter((e) => e.at <= firstFrameAt).sort((a, b) => a.at - b.at)) {
    log(`  ${(at - from).toFixed(0).padStart(6)}  ${what}`);
  }
  log(`  ${(firstFrameAt - from).toFixed(0).padStart(6)}  B first decoded frame`);
}


// Where the time of one input event goes on its way through the product:
// the pages record when they send and receive it (patched in at run time,
// so that the pages themselves stay as they ship).
export async function installHopClock(page) {
  await page.evaluate(() => {
    if (window.__mediaHops) return;
    const hops = (window.__mediaHops = []);
    const wall = () => performance.timeOrigin + performance.now();
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      if (typeof data === "string" && data.includes('"input"')) hops.push(["channel sent", wall()]);
      return send.call(this, data);
    };
    const add = RTCDataChannel.prototype.addEventListener;
    RTCDataChannel.prototype.addEventListener = function (type, listener, ...rest) {
      if (type !== "message") return add.call(this, type, listener, ...rest);
      return add.call(this, type, (event) => {
        if (typeof event.data === "string" && event.data.includes('"input"')) hops.push(["channel received", wall()]);
        return listener.call(this, event);
      }, ...rest);
    };
    const wsSend = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (typeof data === "string" && data.includes("apply_remote_input")) hops.push(["bridge sent", wall()]);
      return wsSend.call(this, data);
    };
  });
}
export const takeHops = (page) => page.evaluate(() => window.__mediaHops.splice(0));

