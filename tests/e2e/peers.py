"""The real peers of the end-to-end tests, each a process that takes JSON commands on stdin and
reports JSON events on stdout: the quic-go relay (relay link or -tunnel endpoint) and the
scripted TWS gateway."""

import base64
import json
import os
import queue
import struct
import subprocess
import sys
import threading
import time

import msgpack

from wd import Fail, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
GATEWAY = os.path.join(HERE, "..", "peers", "tws_gateway", "gateway.py")


class JsonPeer:
    """A peer process whose stdout carries one JSON event a line."""

    def __init__(self, argv, what):
        self.what = what
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.pending = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass

    def drain(self):
        """Every event reported so far, kept for later waits."""
        while True:
            try:
                self.pending.append(self.events.get_nowait())
            except queue.Empty:
                return list(self.pending)

    def wait(self, name, timeout=20.0, pred=lambda e: True):
        """Takes the first event `name` that matches `pred`; bounded."""
        deadline = time.monotonic() + timeout
        while True:
            for e in self.pending:
                if e.get("event") == name and pred(e):
                    self.pending.remove(e)
                    return e
            left = deadline - time.monotonic()
            if left <= 0:
                raise Fail(f"{self.what}: no {name} event")
            try:
                self.pending.append(self.events.get(timeout=left))
            except queue.Empty:
                pass

    def seen(self, name, pred=lambda e: True):
        return [e for e in self.drain() if e.get("event") == name and pred(e)]

    def command(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def close(self):
        stop_process(self.proc)


class Relay(JsonPeer):
    """The quic-go relay peer's relay link (ALPN velquist-l2)."""

    def __init__(self, binary, home, port=0, certdir="relay"):
        self.certdir = os.path.join(home, certdir)
        os.makedirs(self.certdir, exist_ok=True)
        super().__init__([binary, "-certdir", self.certdir, "-listen", f"127.0.0.1:{port}"], "relay peer")
        ev = self.wait("listening")
        self.port, self.ca = ev["port"], ev["ca"]
        self.url = f"quic://127.0.0.1:{self.port}"
        self.seq = 0

    def lines(self, conn=None):
        """The control-stream lines received so far (of connection `conn` when given), as text."""
        return [base64.b64decode(e["b64"]).decode() for e in self.drain()
                if e.get("event") == "line" and (conn is None or e["n"] == conn)]

    def send(self, msg, stream=False):
        self.seq += 1
        data = msgpack.packb({"seq": self.seq, **msg}, use_bin_type=True)
        if stream:  # a one-way stream carries a 4-byte big-endian length, then the message
            data = struct.pack(">I", len(data)) + data
        self.command({"cmd": "stream" if stream else "datagram", "b64": base64.b64encode(data).decode()})
        self.wait("sent")

    def on_subscribe(self, msg):
        """`msg` goes out on a one-way stream the moment the next client subscribes."""
        self.seq += 1
        data = msgpack.packb({"seq": self.seq, **msg}, use_bin_type=True)
        self.command({"cmd": "on_subscribe", "b64": base64.b64encode(struct.pack(">I", len(data)) + data).decode()})
        self.wait("ok")


class SimRelay(JsonPeer):
    """The quic-go relay peer's simulated market (-sim): a snapshot, then a steady feed for any
    symbol, no status texts of its own. A relay started on the port and in the home of an
    earlier one serves with the same CA, so it takes over from it."""

    def __init__(self, binary, home, port=0, idle="5s"):
        certdir = os.path.join(home, "sim")
        os.makedirs(certdir, exist_ok=True)
        super().__init__([binary, "-sim", "-certdir", certdir, "-listen", f"127.0.0.1:{port}", "-idle", idle,
                          "-rate", "20", "-levels", "5", "-status-every", "100000h"], "sim relay")
        ev = self.wait("listening")
        self.port, self.ca = ev["port"], ev["ca"]
        self.url = f"quic://127.0.0.1:{self.port}"

    def kill(self):
        """Ends the relay as a crash would: no connection is closed in order."""
        self.proc.kill()
        self.proc.wait()


class TunnelRelay(JsonPeer):
    """The quic-go relay peer's tunnel endpoint (-tunnel, ALPN velquist-tunnel), joining every
    accepted service stream to `target` (host:port)."""

    def __init__(self, binary, home, target):
        certdir = os.path.join(home, "tunnel")
        os.makedirs(certdir, exist_ok=True)
        super().__init__([binary, "-tunnel", "-certdir", certdir], "tunnel peer")
        ev = self.wait("listening")
        self.port, self.ca = ev["port"], ev["ca"]
        self.url = f"quic://127.0.0.1:{self.port}"
        self.command({"cmd": "service", "reply": "{\"status\":\"connected\"}\n", "target": target})
        self.wait("ok")

    def lines(self, kind):
        return [base64.b64decode(e["b64"]).decode() for e in self.drain()
                if e.get("event") == "line" and e.get("kind") == kind]


class Gateway(JsonPeer):
    """The scripted TWS gateway (tests/peers/tws_gateway/gateway.py) with `script`."""

    def __init__(self, home, script):
        path = os.path.join(home, "gateway-script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        super().__init__([sys.executable, GATEWAY, "--script", path], "gateway")
        self.port = self.wait("listening")["port"]
        self.address = f"127.0.0.1:{self.port}"

    def messages(self, msg_id, conn=None):
        """The field lists of the requests with message id `msg_id` received so far."""
        return [e["fields"] for e in self.drain() if e.get("event") == "message" and e["fields"][:1] == [msg_id]
                and (conn is None or e["conn"] == conn)]
