// The clipboard part of the journey: A hosts and B views (a session runs).
// Copies are made and read on each computer's X display with xclip, as any
// other program on that desktop would; the pages are only looked at and
// clicked like a user would. Checks: nothing crosses before A's user allows
// it; 1 MiB of text (large enough that X hands it over with INCR) and a
// 10 MiB picture arrive byte-identical, text and a picture each way; what a
// core placed is not sent back; turning a direction off stops the next copy;
// a copy over the limit is refused with a notice naming it; "Stop clipboard
// sharing" on the viewer turns both of A's switches off. Copy-to-arrival
// times are printed, never asserted.

import { execFile } from "node:child_process";
import { once } from "node:events";
import { randomBytes } from "node:crypto";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { deflateSync } from "node:zlib";

const run = promisify(execFile);

const PASTE_INTO_THIS = "The other computer may paste into this computer";
const COPIES_GO_OUT = "This computer's copies go to the other computer";
/** How long a copy is given to cross when it must not. */
const QUIET_MS = 2000;

// ------------------------------------------------------------ test content --
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
/**
 * A valid RGB PNG of noise, stored without compression so its size is
 * about width × height × 3 bytes (2048 × 1706 is just under 10 MiB).
 */
export function noisePng(width, height) {
  const row = width * 3 + 1;
  const raw = randomBytes(row * height);
  for (let y = 0; y < height; y++) raw[y * row] = 0; // filter type "none"
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", header),
    pngChunk("IDAT", deflateSync(raw, { level: 0 })),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}
/** UTF-8 text of exactly `bytes` bytes, with characters of one to four bytes. */
export function utf8Text(bytes, seed) {
  const pieces = ["a", "ü", "€", "😀", "\n"];
  let text = `${seed} `;
  let size = Buffer.byteLength(text);
  for (let i = 0; size < bytes; i++) {
    const piece = pieces[i % pieces.length];
    const length = Buffer.byteLength(piece);
    const next = size + length <= bytes ? piece : "a";
    text += next;
    size += Buffer.byteLength(next);
  }
  return Buffer.from(text, "utf8");
}

// --------------------------------------------------------- X clipboards --
/**
 * Puts `bytes` on a display's CLIPBOARD as `target` with xclip, which keeps
 * offering it until another owner takes over; the returned child is ended
 * by the caller's stop().
 */
function copyOn(display, bytes, target, startChild) {
  const child = startChild(display, "xclip", ["-quiet", "-selection", "clipboard", "-t", target, "-i"]);
  child.stdin.end(bytes);
  return child;
}
/** What a display's CLIPBOARD offers as `target` (empty when nothing is offered). */
async function pasteOn(display, target) {
  try {
    const { stdout } = await run("xclip", ["-selection", "clipboard", "-t", target, "-o"], {
      env: { ...process.env, DISPLAY: display },
      encoding: "buffer",
      maxBuffer: 64 * 1024 * 1024,
      timeout: 20_000,
    });
    return stdout;
  } catch {
    return Buffer.alloc(0);
  }
}

/**
 * The clipboard steps, run while A shares its screen with B. `journey`
 * holds what journey.mjs has: the pages A and B (playwright), their X
 * displays, both computers' names, and its step(), until(), startChild(),
 * log() and figures.
 */
export async function clipboardJourney(journey) {
  const { A, B, displayA, displayB, nameA, nameB, step, until, startChild, log, figures } = journey;
  const owners = [];
  const copy = (display, bytes, target) => owners.push(copyOn(display, bytes, target, startChild));
  const blockOf = (page) => page.getByRole("group", { name: "Clipboard" });
  /** Flips one of A's switches and waits until A's core agreed (the switch ignores clicks meanwhile). */
  const turn = async (name, on) => {
    const control = blockOf(A).getByRole("switch", { name });
    await control.click();
    await until(`"${name}" ${on ? "on" : "off"}`, async () => (await control.isChecked()) === on);
  };
  const noticeOn = (page, text) => page.getByText(text, { exact: true }).first();
  const sameOn = async (display, target, bytes) => (await pasteOn(display, target)).equals(bytes);
  /** Copies on `from`, waits for `to`'s notice and its clipboard to hold the bytes; the time in ms. */
  const crossing = async (from, to, page, notice, bytes, target) => {
    const started = performance.now();
    copy(from, bytes, target);
    await noticeOn(page, notice).waitFor({ timeout: 60_000 });
    const elapsed = performance.now() - started;
    await until(`the same ${bytes.length} bytes on the other clipboard`, () => sameOn(to, target, bytes), 30_000, 250);
    return elapsed;
  };
  const textTarget = "UTF8_STRING";
  const pictureTarget = "image/png";

  try {
    await step(
      "nothing crosses the clipboard before A allows it",
      "A's clipboard sharing is off at the start of the session: a text copied on A does not reach B.",
      async () => {
        await blockOf(A).getByRole("switch", { name: COPIES_GO_OUT }).waitFor();
        for (const name of [PASTE_INTO_THIS, COPIES_GO_OUT]) {
          if (await blockOf(A).getByRole("switch", { name }).isChecked()) throw new Error(`"${name}" is on at the start`);
        }
        const before = utf8Text(64, "before-the-grant");
        copy(displayA, before, textTarget);
        await sleep(QUIET_MS);
        if (await sameOn(displayB, textTarget, before)) throw new Error("a copy made before the grant reached B");
      },
    );

    await step(
      "A allows clipboard sharing both ways; B sees it",
      "A turns on both switches beside the remote-control grant; B's panel says both directions are on.",
      async () => {
        await turn(PASTE_INTO_THIS, true);
        await turn(COPIES_GO_OUT, true);
        await blockOf(B).getByText("This computer's copies go to the other computer.").waitFor();
        await blockOf(B).getByText("The other computer's copies come to this computer.").waitFor();
        // The copy made before the grant was not announced afterwards either.
        await sleep(QUIET_MS);
        if ((await pasteOn(displayB, textTarget)).includes("before-the-grant")) throw new Error("the copy from before the grant reached B");
      },
    );

    await step(
      "1 MiB of text from A arrives on B byte for byte, and is not sent back",
      "A copies 1 MiB of text; B is told and its clipboard holds the same bytes. What B's core placed is not announced, so nothing comes back to A.",
      async () => {
        const text = utf8Text(1024 * 1024, "a-to-b");
        figures.clipboardText1MiB = await crossing(displayA, displayB, B, `Clipboard text received from ${nameA}`, text, textTarget);
        await sleep(QUIET_MS);
        if (await noticeOn(A, `Clipboard text received from ${nameB}`).isVisible()) throw new Error("B sent A's text back");
      },
    );

    await step(
      "a 10 MiB picture from B arrives on A byte for byte",
      "B copies a 10 MiB PNG picture; A is told and its clipboard holds the same PNG.",
      async () => {
        const picture = noisePng(2048, 1706);
        figures.clipboardPicture10MiB = await crossing(displayB, displayA, A, `Clipboard picture received from ${nameB}`, picture, pictureTarget);
      },
    );

    await step(
      "a text from B and a picture from A cross too",
      "The other two ways round: a short text copied on B arrives on A, a small picture copied on A arrives on B.",
      async () => {
        figures.clipboardText1KiB = await crossing(displayB, displayA, A, `Clipboard text received from ${nameB}`, utf8Text(1024, "b-to-a"), textTarget);
        await crossing(displayA, displayB, B, `Clipboard picture received from ${nameA}`, noisePng(64, 48), pictureTarget);
      },
    );

    await step(
      "a text over the limit is refused with a notice",
      "A copies 1 MiB and one byte of text: A is told it is larger than the 1 MiB limit and was not sent.",
      async () => {
        copy(displayA, utf8Text(1024 * 1024 + 1, "too-large"), textTarget);
        await noticeOn(A, "The text is larger than the 1 MiB limit and was not sent.").waitFor();
        await sleep(QUIET_MS);
        if ((await pasteOn(displayB, textTarget)).includes("too-large")) throw new Error("a text over the limit reached B");
        // Read and closed, as a user would: an error on screen holds back later news.
        await A.getByRole("button", { name: "Dismiss notification" }).click();
      },
    );

    await step(
      "A turns its copies off; the next copy stays on A",
      "A turns off \"This computer's copies go to the other computer\"; a text copied on A then does not reach B.",
      async () => {
        await turn(COPIES_GO_OUT, false);
        await blockOf(B).getByText("The other computer's copies come to this computer.").waitFor({ state: "detached" });
        const after = utf8Text(64, "after-the-revoke");
        copy(displayA, after, textTarget);
        await sleep(QUIET_MS);
        if (await sameOn(displayB, textTarget, after)) throw new Error("a copy reached B after A turned its copies off");
      },
    );

    await step(
      "B stops clipboard sharing; A's switches go off",
      "B presses \"Stop clipboard sharing\": both directions end on both computers.",
      async () => {
        await blockOf(B).getByRole("button", { name: "Stop clipboard sharing" }).click();
        await until("A's switches off", async () => !(await blockOf(A).getByRole("switch", { name: PASTE_INTO_THIS }).isChecked()));
        await blockOf(B).getByText("Clipboard sharing is off.", { exact: false }).waitFor();
        await noticeOn(A, "The other computer stopped clipboard sharing.").waitFor();
      },
    );
  } finally {
    for (const owner of owners) {
      if (owner.exitCode === null && owner.signalCode === null) {
        const ended = once(owner, "exit");
        owner.kill("SIGTERM");
        await Promise.race([ended, sleep(2000)]);
      }
    }
  }
  if (figures.clipboardText1MiB !== undefined) {
    const bare = {};
    for (const size of [1024, 1024 * 1024, 10 * 1024 * 1024]) bare[size] = await bareDataChannelTime(B, size);
    log(
      `[journey]    copy to notice: 1 KiB text ${figures.clipboardText1KiB?.toFixed(0)} ms, 1 MiB text ${figures.clipboardText1MiB.toFixed(0)} ms, 10 MiB picture ${figures.clipboardPicture10MiB?.toFixed(0)} ms`,
    );
    log(
      `[journey]    the same bytes over a bare data channel (two connections in B's browser, 16 KiB messages, the same back-pressure): 1 KiB ${bare[1024].toFixed(0)} ms, 1 MiB ${bare[1024 * 1024].toFixed(0)} ms, 10 MiB ${bare[10 * 1024 * 1024].toFixed(0)} ms`,
    );
  }
}

/**
 * The reference for the clipboard's figures: `size` bytes from one
 * RTCPeerConnection to another in `page`'s browser over an ordered data
 * channel, in 16 KiB messages with at most 1 MiB buffered, from the first
 * send to the last byte's arrival; in ms.
 */
async function bareDataChannelTime(page, size) {
  return page.evaluate(async (size) => {
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    const channel = a.createDataChannel("bare", { ordered: true });
    channel.binaryType = "arraybuffer";
    const arrived = new Promise((resolve) => {
      b.ondatachannel = ({ channel: incoming }) => {
        let received = 0;
        incoming.onmessage = ({ data }) => {
          received += data.byteLength;
          if (received >= size) resolve(performance.now());
        };
      };
    });
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
    if (channel.readyState !== "open") await new Promise((resolve) => (channel.onopen = resolve));
    channel.bufferedAmountLowThreshold = 256 * 1024;
    const chunk = new Uint8Array(16 * 1024);
    const started = performance.now();
    for (let sent = 0; sent < size; sent += chunk.length) {
      while (channel.bufferedAmount + chunk.length > 1024 * 1024) {
        await new Promise((resolve) => channel.addEventListener("bufferedamountlow", resolve, { once: true }));
      }
      channel.send(chunk.subarray(0, Math.min(chunk.length, size - sent)));
    }
    const ended = await arrived;
    a.close();
    b.close();
    return ended - started;
  }, size);
}

