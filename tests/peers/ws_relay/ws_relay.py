#!/usr/bin/python3
"""A scriptable WebSocket relay for the client's tests and benchmarks.

Listens on 127.0.0.1 (--port, else any free port; plain ws, or wss with a test CA it makes per run) and is driven by JSON
lines on standard input; it reports what happens as JSON lines on standard output:

  {"event": "listening", "port": P}
  {"event": "request", "path": "/feed?x=1", "headers": [[name, value], ...]}
  {"event": "connected", "conn": N, "path": ...}
  {"event": "recv", "conn": N, "text": "..."}          (or "hex": "..." for binary frames)
  {"event": "pong", "conn": N, "hex": "..."}           (the client answered our ping)
  {"event": "closed", "conn": N, "close_frame": bool, "code": C, "reason": "..."}
  {"event": "done", "id": I}                           (after each command that has an "id")

Commands act on the newest open connection:
  {"op": "text", "data": "..."}          one text frame
  {"op": "binary", "hex": "..."}         one binary frame ("fragments": N: one message in N
                                         frames of about equal length)
  {"op": "depth", "count": N, "start_seq": S, "symbol": "X"}
                                         N depth messages, seq S.. and size = index, pre-encoded
                                         and written straight to the socket as fast as it takes
  {"op": "flood", "count": N}            N depth messages of one fixed layout as fast as the
                                         socket takes them, each carrying its seq (1..N) and,
                                         as its size, its send time (CLOCK_REALTIME ns, taken
                                         per 64 KiB write): "size" is the last 8 bytes; reported
                                         as {"event": "flooded", "count": N, "seconds": S}
  {"op": "ping", "hex": "..."}           a Ping frame
  {"op": "close"}                        close handshake (code 1000)
  {"op": "close_keep_open"}              a Close frame (code 1000), then nothing: TCP stays open
                                         and what the client sends after it is not taken as
                                         WebSocket; once the client ends TCP it is reported as
                                         {"event": "tcp_end", "conn": N, "hex": "..."}
  {"op": "abort"}                        drop the TCP connection without a Close frame
  {"op": "handshake", "mode": M}         for later connections: "accept", "refuse" (HTTP 403),
                                         "hang" (never answer the upgrade request), "reset"
                                         (answer it, then reset the TCP connection at once:
                                         reported as {"event": "reset"})
"""

import argparse
import asyncio
import json
import os
import struct
import subprocess
import sys
import time
from http import HTTPStatus

import msgpack
import websockets
from websockets.exceptions import ConnectionClosed

conns = {}  # number -> connection, open ones only
next_conn = 0
handshake_mode = "accept"


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def make_certs(folder, name_kind):
    """A test CA, a server certificate signed by it and an unrelated second CA."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        run("req", "-x509", *ec, "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
            "-subj", "/CN=ws-relay test " + ca,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    san = "DNS:localhost,IP:127.0.0.1" if name_kind == "good" else "DNS:wrong.invalid"
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=" + san + "\n")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=ws-relay")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext")


async def process_request(path, headers):
    emit(event="request", path=path, headers=[[k, v] for k, v in headers.raw_items()])
    if handshake_mode == "refuse":
        return HTTPStatus.FORBIDDEN, [], b"refused\n"
    if handshake_mode == "hang":
        await asyncio.Event().wait()
    return None


class Protocol(websockets.WebSocketServerProtocol):
    async def process_request(self, path, headers):
        if handshake_mode == "reset":
            # Accept the upgrade and reset the TCP connection in one step, before the client
            # has read the answer: its first write then fails.
            import base64, hashlib, socket
            key = headers["Sec-WebSocket-Key"]
            accept = base64.b64encode(hashlib.sha1(
                (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
            sock = self.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.transport.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                  "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept +
                                  "\r\n\r\n").encode())
            self.transport.abort()
            emit(event="reset")
            await asyncio.Event().wait()
        return await process_request(path, headers)


async def handler(ws, path):
    global next_conn
    next_conn += 1
    n = next_conn
    conns[n] = ws
    emit(event="connected", conn=n, path=path)
    try:
        async for message in ws:
            if isinstance(message, str):
                emit(event="recv", conn=n, text=message)
            else:
                emit(event="recv", conn=n, hex=message.hex())
    except ConnectionClosed:
        pass
    finally:
        conns.pop(n, None)
        rcvd = ws.close_rcvd
        emit(event="closed", conn=n, close_frame=rcvd is not None,
             code=rcvd.code if rcvd else None, reason=rcvd.reason if rcvd else None)


class RawSink(asyncio.Protocol):
    """Takes over a connection's transport: keeps the bytes the client sends and reports them
    when the client ends TCP. Never closes the connection itself."""

    def __init__(self, n):
        self.n = n
        self.data = bytearray()
        self.reported = False

    def data_received(self, data):
        self.data += data

    def eof_received(self):
        self.report()
        return True  # half-closed: the server side stays open

    def connection_lost(self, exc):
        self.report()

    def report(self):
        if not self.reported:
            self.reported = True
            emit(event="tcp_end", conn=self.n, hex=self.data.hex())


def frame_header(length):
    # Server frames are unmasked: FIN + binary opcode, then the payload length.
    if length < 126:
        return bytes([0x82, length])
    if length < 65536:
        return bytes([0x82, 126]) + struct.pack("!H", length)
    return bytes([0x82, 127]) + struct.pack("!Q", length)


def depth_frames(count, start_seq, symbol):
    out = bytearray()
    for i in range(count):
        payload = msgpack.packb({
            "seq": start_seq + i, "type": "depth", "symbol": symbol, "position": i % 10,
            "operation": 1, "side": "bid" if i % 2 == 0 else "ask", "price": 100.0 + (i % 10) / 100,
            "size": i, "exchange": "ARCA"})
        out += frame_header(len(payload)) + payload
    return bytes(out)


def fixed_depth_frame():
    """One depth frame whose "seq" and "size" are 8-byte numbers at fixed offsets ("size" last),
    and those offsets."""
    pack = msgpack.packb
    head = b"\x89" + pack("seq") + b"\xcf"
    seq_at = len(head)
    body = (head + bytes(8) + pack("type") + pack("depth") + pack("symbol") + pack("AAPL") +
            pack("position") + pack(3) + pack("operation") + pack(1) + pack("side") + pack("bid") +
            pack("price") + pack(187.25) + pack("exchange") + pack("ARCA") + pack("size") + b"\xcf")
    size_at = len(body)
    body += bytes(8)
    header = frame_header(len(body))
    return header + body, len(header) + seq_at, len(header) + size_at


async def flood(ws, count):
    frame, seq_at, size_at = fixed_depth_frame()
    per_write = max(1, (1 << 16) // len(frame))
    buf = bytearray(frame * per_write)
    view = memoryview(buf)
    start = time.monotonic()
    for first in range(0, count, per_write):
        k = min(per_write, count - first)
        stamp = time.time_ns()
        for j in range(k):
            at = j * len(frame)
            struct.pack_into("!Q", buf, at + seq_at, first + j + 1)
            struct.pack_into("!Q", buf, at + size_at, stamp)
        ws.transport.write(bytes(view[:k * len(frame)]))  # buf is reused: hand over a copy
        await ws.drain()
    return time.monotonic() - start


async def watch_pong(n, waiter, data):
    try:
        await asyncio.wait_for(waiter, 10)
        emit(event="pong", conn=n, hex=data.hex())
    except (asyncio.TimeoutError, ConnectionClosed):
        pass


async def run_command(cmd):
    global handshake_mode
    op = cmd["op"]
    if op == "handshake":
        handshake_mode = cmd["mode"]
        return
    if not conns:
        emit(event="error", text="no open connection for " + op)
        return
    n = max(conns)
    ws = conns[n]
    try:
        if op == "text":
            await ws.send(cmd["data"])
        elif op == "binary":
            data = bytes.fromhex(cmd["hex"])
            n = cmd.get("fragments", 1)
            if n > 1:
                step = -(-len(data) // n)
                await ws.send([data[i:i + step] for i in range(0, len(data), step)])
            else:
                await ws.send(data)
        elif op == "depth":
            data = depth_frames(cmd["count"], cmd.get("start_seq", 1), cmd.get("symbol", "AAPL"))
            chunk = 1 << 16
            for i in range(0, len(data), chunk):
                ws.transport.write(data[i:i + chunk])
                await ws.drain()
        elif op == "flood":
            seconds = await flood(ws, cmd["count"])
            emit(event="flooded", count=cmd["count"], seconds=seconds)
        elif op == "ping":
            data = bytes.fromhex(cmd.get("hex", ""))
            waiter = await ws.ping(data)
            asyncio.ensure_future(watch_pong(n, waiter, data))
        elif op == "close":
            await ws.close()
        elif op == "close_keep_open":
            ws.transport.set_protocol(RawSink(n))
            ws.transport.write(bytes([0x88, 0x02]) + struct.pack("!H", 1000))
        elif op == "abort":
            ws.transport.abort()
        else:
            emit(event="error", text="unknown op " + op)
    except ConnectionClosed:
        emit(event="error", text="connection closed during " + op)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", metavar="DIR", help="serve wss with certificates made in DIR")
    parser.add_argument("--cert", choices=["good", "wrong-name"], default="good")
    parser.add_argument("--port", type=int, default=0, help="TCP port to listen on (0: any free one)")
    args = parser.parse_args()

    ssl_ctx = None
    if args.tls:
        import ssl
        make_certs(args.tls, args.cert)
        ssl_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ssl_ctx.load_cert_chain(os.path.join(args.tls, "server.pem"),
                                os.path.join(args.tls, "server.key"))

    server = await websockets.serve(handler, "127.0.0.1", args.port, ssl=ssl_ctx,
                                    create_protocol=Protocol, ping_interval=None,
                                    compression=None, max_queue=None)
    emit(event="listening", port=server.sockets[0].getsockname()[1])

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break  # the test is gone
        if not line.strip():
            continue
        cmd = json.loads(line)
        await run_command(cmd)
        if "id" in cmd:
            emit(event="done", id=cmd["id"])
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
