// What the journey and the media benchmark measure with: screen_painter.c
// (a child process that draws a marker square and, on request, a moving
// box on one X display) and a probe that reads the marker's colour in every
// frame the viewer decodes.

import { once } from "node:events";

/**
 * Wraps a running screen_painter. `mark(hex)` paints the marker and resolves
 * with the wall-clock time (ms, same clock as performance.timeOrigin +
 * performance.now()) at which the X server had drawn it; `box(on)` starts or
 * stops the moving box.
 */
export function painterOf(child) {
  const waiting = [];
  let buffer = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    let newline;
    while ((newline = buffer.indexOf("\n")) >= 0) {
      const [us, hex] = buffer.slice(0, newline).split(" ");
      buffer = buffer.slice(newline + 1);
      const index = waiting.findIndex((w) => w.hex === hex);
      if (index >= 0) waiting.splice(index, 1)[0].resolve(Number(us) / 1000);
    }
  });
  const ended = once(child, "exit").then(() => {
    for (const w of waiting.splice(0)) w.reject(new Error("screen_painter ended"));
  });
  return {
    mark(hex) {
      return new Promise((resolve, reject) => {
        waiting.push({ hex: hex.toLowerCase(), resolve, reject });
        child.stdin.write(`${hex.toLowerCase()}\n`);
      });
    },
    box(on) {
      child.stdin.write(on ? "box on\n" : "box off\n");
    },
    ended,
  };
}

/**
 * In the viewer's page: samples one pixel of every decoded frame of the
 * remote video (`video`, a locator; the point (fx, fy) as fractions of the
 * picture) and keeps (arrival time, colour) pairs, so that colour changes on
 * the host can be timed.
 */
export async function startPixelProbe(video, fx, fy) {
  await video.evaluate(
    (video, point) => {
      const canvas = document.createElement("canvas");
      canvas.width = 1;
      canvas.height = 1;
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      const probe = { samples: [], frames: 0, running: true };
      window.__corvaneJourneyProbe = probe;
      const sample = (now, meta) => {
        if (!probe.running) return;
        probe.frames += 1;
        const sx = Math.floor(point.fx * video.videoWidth);
        const sy = Math.floor(point.fy * video.videoHeight);
        ctx.drawImage(video, sx, sy, 1, 1, 0, 0, 1, 1);
        const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
        // When the frame was handed to the compositor, on the wall clock.
        probe.samples.push({ t: performance.timeOrigin + meta.expectedDisplayTime, wall: performance.timeOrigin + now, r, g, b });
        if (probe.samples.length > 4000) probe.samples.splice(0, 2000);
        video.requestVideoFrameCallback(sample);
      };
      video.requestVideoFrameCallback(sample);
    },
    { fx, fy },
  );
}
export async function probeSamples(page, since = 0) {
  return page.evaluate((t) => window.__corvaneJourneyProbe.samples.filter((s) => s.wall >= t), since);
}

export function matches(sample, colour) {
  return (
    Math.abs(sample.r - colour[0]) < 40 && Math.abs(sample.g - colour[1]) < 40 && Math.abs(sample.b - colour[2]) < 40
  );
}

export function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
