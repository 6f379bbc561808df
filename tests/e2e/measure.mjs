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
 * In the viewer's page: samples a pixel of every decoded frame of the
 * remote video (`video`, a locator; the point (fx, fy) as fractions of the
 * picture) and keeps (arrival time, colour) pairs, so that colour changes on
 * the host can be timed. Only a 2x2 block of the frame is read (VideoFrame
 * copyTo with a rectangle), so that the probe costs the page next to
 * nothing: reading a pixel through a canvas converts the whole frame.
 * `stopPixelProbe` ends it.
 */
export async function startPixelProbe(video, fx, fy) {
  await video.evaluate(
    (video, point) => {
      const probe = { samples: [], frames: 0, running: true };
      window.__corvaneJourneyProbe = probe;
      const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
      const sample = async (now, meta) => {
        if (!probe.running) return;
        video.requestVideoFrameCallback(sample);
        probe.frames += 1;
        let frame;
        try {
          frame = new VideoFrame(video, { timestamp: 0 });
          const x = Math.floor(point.fx * frame.codedWidth) & ~1;
          const y = Math.floor(point.fy * frame.codedHeight) & ~1;
          const rect = { x, y, width: 2, height: 2 };
          const buffer = new Uint8Array(frame.allocationSize({ rect }));
          const layout = await frame.copyTo(buffer, { rect });
          let r, g, b;
          if (frame.format === "I420" || frame.format === "I420A" || frame.format === "NV12") {
            const luma = buffer[layout[0].offset] - 16;
            const u = buffer[layout[1].offset] - 128;
            const v = buffer[frame.format === "NV12" ? layout[1].offset + 1 : layout[2].offset] - 128;
            r = 1.164 * luma + 1.596 * v;
            g = 1.164 * luma - 0.392 * u - 0.813 * v;
            b = 1.164 * luma + 2.017 * u;
          } else {
            // RGBX, RGBA, BGRX or BGRA
            const o = layout[0].offset;
            const bgr = frame.format.startsWith("BGR");
            [r, g, b] = bgr ? [buffer[o + 2], buffer[o + 1], buffer[o]] : [buffer[o], buffer[o + 1], buffer[o + 2]];
          }
          // When the frame was handed to the compositor, on the wall clock.
          probe.samples.push({
            t: performance.timeOrigin + meta.expectedDisplayTime,
            wall: performance.timeOrigin + now,
            r: clamp(r),
            g: clamp(g),
            b: clamp(b),
          });
          if (probe.samples.length > 4000) probe.samples.splice(0, 2000);
        } catch {
          // The frame went away under us (the stream ended); the next one is read.
        } finally {
          frame?.close();
        }
      };
      video.requestVideoFrameCallback(sample);
    },
    { fx, fy },
  );
}
export async function stopPixelProbe(page) {
  await page.evaluate(() => {
    if (window.__corvaneJourneyProbe) window.__corvaneJourneyProbe.running = false;
  });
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
