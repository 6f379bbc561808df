#!/usr/bin/env python3
"""A scripted signaling service for the Windows transport's tests.

TLS WebSocket on 127.0.0.1 with the certificate and key given; prints its
port on the first line of standard output once it listens. The request path
picks how it behaves (see SCRIPTS); after a successful authentication it
echoes every text message back. The service only plays the protocol's
messages: it does not verify signatures.
"""
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC11B85"


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_frame(conn):
    """One whole message: (opcode, payload); pings are answered here."""
    message, first_opcode = b"", None
    while True:
        head = read_exact(conn, 2)
        fin, opcode = head[0] & 0x80, head[0] & 0x0F
        length = head[1] & 0x7F
        if length == 126:
            length = struct.unpack(">H", read_exact(conn, 2))[0]
        elif length == 127:
            length = struct.unpack(">Q", read_exact(conn, 8))[0]
        mask = read_exact(conn, 4) if head[1] & 0x80 else b"\0\0\0\0"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(read_exact(conn, length)))
        if opcode == 0x9:
            send_frame(conn, 0xA, payload)
            continue
        if opcode >= 0x8:
            return opcode, payload
        if first_opcode is None:
            first_opcode = opcode
        message += payload
        if fin:
            return first_opcode, message


def send_frame(conn, opcode, payload):
    if isinstance(payload, str):
        payload = payload.encode()
    head = bytes([0x80 | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    elif len(payload) < 65536:
        head += bytes([126]) + struct.pack(">H", len(payload))
    else:
        head += bytes([127]) + struct.pack(">Q", len(payload))
    conn.sendall(head + payload)


def send_json(conn, value):
    send_frame(conn, 0x1, json.dumps(value))


def challenge(conn):
    send_json(conn, {"type": "challenge", "nonce": os.urandom(32).hex()})


def authenticate(conn):
    """Reads "authenticate" and answers the fingerprint of its key."""
    opcode, payload = read_frame(conn)
    message = json.loads(payload)
    return hashlib.sha256(bytes.fromhex(message["publicKey"])).hexdigest()


def confirm(conn, fingerprint, ice_servers=()):
    send_json(conn, {"type": "authenticated", "fingerprint": fingerprint,
                     "iceServers": list(ice_servers)})


def echo(conn):
    while True:
        opcode, payload = read_frame(conn)
        if opcode == 0x8:
            send_frame(conn, 0x8, payload[:2])
            return
        send_frame(conn, opcode, payload)


def normal(conn):
    challenge(conn)
    # The confirmation spells the fingerprint in capitals: it must be
    # accepted and reported as sent.
    confirm(conn, authenticate(conn).upper())
    echo(conn)


def close_after_authentication(conn):
    challenge(conn)
    confirm(conn, authenticate(conn))
    send_frame(conn, 0x8, struct.pack(">H", 1000))
    read_frame(conn)


SCRIPTS = {
    "/signal": normal,
    "/close-after-auth": close_after_authentication,
    "/authenticated-first": lambda c: confirm(c, "00" * 32) or read_frame(c),
    "/binary-first": lambda c: send_frame(c, 0x2, b"\1\2") or read_frame(c),
    "/reject": lambda c: send_json(c, {"type": "error", "code": "device-already-connected"})
    or read_frame(c),
    "/second-challenge": lambda c: (challenge(c), authenticate(c), challenge(c), read_frame(c)),
    "/wrong-fingerprint": lambda c: (challenge(c), authenticate(c), confirm(c, "ab" * 32),
                                     read_frame(c)),
    "/bad-ice": lambda c: (challenge(c), confirm(c, authenticate(c), [{"urls": ["http://x"]}]),
                           read_frame(c)),
    "/silent": lambda c: read_frame(c),
    "/end-before-challenge": lambda c: None,
}


def serve(raw, context):
    try:
        conn = context.wrap_socket(raw, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                return
            request += chunk
        lines = request.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        headers = {k.strip().lower(): v.strip() for k, v in
                   (line.split(":", 1) for line in lines[1:] if ":" in line)}
        script = SCRIPTS.get(path)
        if script is None:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + GUID)
                                  .digest()).decode()
        conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                      "\r\n\r\n").encode())
        script(conn)
    except (OSError, ConnectionError, ValueError, KeyError):
        pass
    finally:
        raw.close()


def main():
    cert, key = sys.argv[1], sys.argv[2]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
