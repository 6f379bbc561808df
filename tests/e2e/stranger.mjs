// A device that never paired with anyone: it logs in to the signaling
// service with a key of its own, as any client on the network can, and
// relays whatever it likes to a fingerprint it has learned. The journey uses
// it to show that such signals change nothing for a session in progress.
//
// A minimal WebSocket client over TLS (client frames masked, text frames
// only), enough for the service's login and relay messages.

import { generateKeyPairSync, randomBytes, sign } from "node:crypto";
import { once } from "node:events";
import { readFileSync } from "node:fs";
import { connect } from "node:tls";

const LOGIN_STATEMENT = "Corvane signaling authentication v1";
const WAIT_MS = 10_000;

function frame(text) {
  const payload = Buffer.from(text, "utf8");
  const mask = randomBytes(4);
  let header;
  if (payload.length < 126) {
    header = Buffer.from([0x81, 0x80 | payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header.writeUInt8(0x81, 0);
    header.writeUInt8(0x80 | 126, 1);
    header.writeUInt16BE(payload.length, 2);
  } else {
    throw new Error("the stranger sends small messages only");
  }
  const masked = Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4]));
  return Buffer.concat([header, mask, masked]);
}

/** Logs in as a fresh device and resolves once the service has confirmed it. */
export async function connectStranger({ port, caFile, displayName }) {
  const socket = connect({ host: "127.0.0.1", port, servername: "localhost", ca: readFileSync(caFile) });
  await once(socket, "secureConnect");
  socket.write(
    `GET /signal HTTP/1.1\r\nHost: localhost:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
  );

  const messages = [];
  const waiters = new Set();
  let buffer = Buffer.alloc(0);
  let upgraded = false;
  let failure = null;
  const wake = () => {
    for (const waiter of [...waiters]) waiter();
  };
  socket.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    if (!upgraded) {
      const end = buffer.indexOf("\r\n\r\n");
      if (end < 0) return;
      const head = buffer.subarray(0, end).toString("latin1");
      if (!/^HTTP\/1\.1 101 /.test(head)) failure = new Error(`the service refused the upgrade: ${head.split("\r\n")[0]}`);
      upgraded = true;
      buffer = buffer.subarray(end + 4);
    }
    for (;;) {
      if (buffer.length < 2) break;
      const opcode = buffer[0] & 0x0f;
      let length = buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (buffer.length < 4) break;
        length = buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (buffer.length < 10) break;
        length = Number(buffer.readBigUInt64BE(2));
        offset = 10;
      }
      if (buffer.length < offset + length) break;
      const payload = buffer.subarray(offset, offset + length);
      buffer = buffer.subarray(offset + length);
      if (opcode === 0x1) messages.push(JSON.parse(payload.toString("utf8")));
      else if (opcode === 0x8) failure ??= new Error("the service closed the connection");
    }
    wake();
  });
  socket.on("error", (error) => {
    failure ??= error;
    wake();
  });
  socket.on("close", () => {
    failure ??= new Error("the connection to the service closed");
    wake();
  });

  /** The next message of this type (earlier messages of other types are kept). */
  const next = (type) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const index = messages.findIndex((message) => message.type === type);
        if (index >= 0) {
          done();
          resolve(messages.splice(index, 1)[0]);
        } else if (failure) {
          done();
          reject(failure);
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`the service sent no "${type}"`));
      }, WAIT_MS);
      const done = () => {
        clearTimeout(timer);
        waiters.delete(check);
      };
      waiters.add(check);
      check();
    });
  const send = (message) => socket.write(frame(JSON.stringify(message)));

  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const { nonce } = await next("challenge");
  const statement = Buffer.concat([Buffer.from(LOGIN_STATEMENT, "ascii"), Buffer.from([0]), Buffer.from(nonce, "hex")]);
  send({
    type: "authenticate",
    publicKey: raw.toString("hex"),
    displayName,
    signature: sign(null, statement, privateKey).toString("hex"),
  });
  const { fingerprint } = await next("authenticated");

  return {
    fingerprint,
    /** Relays a peer signal to `targetFingerprint`. */
    relay: (targetFingerprint, message) => send({ type: "relay", targetFingerprint, message }),
    /** Every message received and not yet taken by next(). */
    received: () => [...messages],
    next,
    close: () => socket.destroy(),
  };
}
