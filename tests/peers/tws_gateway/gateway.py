#!/usr/bin/python3
"""A scripted fake TWS gateway for tests.

Speaks the socket API's handshake, refuses the client ids it is told to with error 326 (and
closes, as a real gateway does), answers each request with the replies of its script and writes
every event as one JSON line on standard output:
  {"event": "listening", "port": N}
  {"event": "accepted" | "closed", "conn": K}
  {"event": "handshake", "conn": K, "version": "v100..187"}
  {"event": "message", "conn": K, "fields": [...]}
Commands arrive as JSON lines on standard input:
  {"send": [fields...], "conn": K}   {"raw_hex": "...", "conn": K}   {"close": true, "conn": K}
  {"nul_frame": N, "conn": K} (one message whose payload is N NUL bytes)
("conn" defaults to the newest connection). A field "$id:M" is replaced by the request id of the
newest request with message id M on that connection; in a script reply "$id" is the id of the
request being answered.

Script (JSON file given with --script), every key optional:
  server_version       version answered in the handshake (187)
  refuse_client_ids    client ids answered with error 326, then closed
  close_on_accept      number of connections closed at once after accept, before any byte
  close_after_prefix   number of connections closed after the "API\\0" prefix
  before_version       messages (lists of fields) sent before the version answer
  withhold_version     number of connections closed after those messages, without the version
  replies              {"<request message id>": [reply, ...]}; a reply is a list of fields,
                       {"raw_hex": "..."} or {"close": true}
"""

import argparse
import json
import socket
import struct
import sys
import threading

# Where each request carries its id.
ID_POSITION = {"1": 2, "2": 2, "9": 2, "10": 2, "11": 2, "97": 1, "98": 1}

out_lock = threading.Lock()


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def frame(fields):
    payload = b"".join(f.encode() + b"\0" for f in fields)
    return struct.pack(">I", len(payload)) + payload


class Conn:
    def __init__(self, gw, sock, number):
        self.gw = gw
        self.sock = sock
        self.number = number
        self.lock = threading.Lock()
        self.latest = {}  # message id -> newest request id
        self.open = True

    def send_bytes(self, data):
        with self.lock:
            if not self.open:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                pass

    def close(self):
        with self.lock:
            if not self.open:
                return
            self.open = False
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()

    def fill(self, fields, own_id=None):
        out = []
        for f in fields:
            if f == "$id" and own_id is not None:
                out.append(own_id)
            elif f.startswith("$id:"):
                with self.lock:
                    out.append(self.latest.get(f[4:], "0"))
            else:
                out.append(f)
        return out

    def act(self, reply, own_id=None):
        if isinstance(reply, list):
            self.send_bytes(frame(self.fill(reply, own_id)))
        elif "raw_hex" in reply:
            self.send_bytes(bytes.fromhex(reply["raw_hex"]))
        elif "nul_frame" in reply:
            self.send_bytes(struct.pack(">I", reply["nul_frame"]) + bytes(reply["nul_frame"]))
        elif reply.get("close"):
            self.close()

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf

    def run(self):
        script = self.gw.script
        try:
            if self.gw.take("close_on_accept"):
                self.close()
                return
            prefix = self.recv_exact(4)
            if prefix != b"API\0":
                return
            if self.gw.take("close_after_prefix"):
                self.close()
                return
            (n,) = struct.unpack(">I", self.recv_exact(4))
            emit({"event": "handshake", "conn": self.number, "version": self.recv_exact(n).decode()})
            for early in script.get("before_version", []):
                self.send_bytes(frame(early))
            if self.gw.take("withhold_version"):
                self.close()
                return
            self.send_bytes(frame([str(script.get("server_version", 187)), "20261215 09:30:00 EST"]))
            while True:
                head = self.recv_exact(4)
                if head is None:
                    break
                (n,) = struct.unpack(">I", head)
                payload = self.recv_exact(n)
                if payload is None:
                    break
                fields = [f.decode() for f in payload.split(b"\0")]
                if fields and fields[-1] == "":
                    fields.pop()
                # Known before the event goes out, so a "$id:M" command sent on seeing it resolves.
                own_id = self.note_request(fields)
                emit({"event": "message", "conn": self.number, "fields": fields})
                self.answer(fields, own_id)
        except OSError:
            pass
        finally:
            was_open = self.open
            self.close()
            if was_open:
                emit({"event": "closed", "conn": self.number})

    def note_request(self, fields):
        if not fields:
            return None
        pos = ID_POSITION.get(fields[0])
        own_id = fields[pos] if pos is not None and pos < len(fields) else None
        if own_id is not None:
            with self.lock:
                self.latest[fields[0]] = own_id
        return own_id

    def answer(self, fields, own_id):
        msg = fields[0]
        if msg == "71":
            client_id = int(fields[2])
            if client_id in self.gw.script.get("refuse_client_ids", []):
                self.send_bytes(frame(["4", "2", "-1", "326",
                                       "Unable to connect as the client id is already in use. "
                                       "Retry with a unique client id.", ""]))
                self.close()
                emit({"event": "closed", "conn": self.number})
                return
            self.send_bytes(frame(["15", "1", "DU1234567"]) + frame(["9", "1", "1"]) +
                            frame(["4", "2", "-1", "2104", "Market data farm connection is OK:usfarm", ""]))
            return
        for reply in self.gw.script.get("replies", {}).get(msg, []):
            self.act(reply, own_id)


class Gateway:
    def __init__(self, script):
        self.script = script
        self.lock = threading.Lock()
        self.conns = []
        self.counts = {}

    def take(self, key):
        with self.lock:
            used = self.counts.get(key, 0)
            if used < self.script.get(key, 0):
                self.counts[key] = used + 1
                return True
            return False

    def conn(self, number):
        with self.lock:
            if not self.conns:
                return None
            if number is None:
                return self.conns[-1]
            return self.conns[number] if number < len(self.conns) else None

    def serve(self, listener):
        while True:
            sock, _ = listener.accept()
            with self.lock:
                c = Conn(self, sock, len(self.conns))
                self.conns.append(c)
            emit({"event": "accepted", "conn": c.number})
            threading.Thread(target=c.run, daemon=True).start()

    def commands(self):
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            cmd = json.loads(line)
            c = self.conn(cmd.get("conn"))
            if c is None:
                continue
            if "send" in cmd:
                c.act(cmd["send"])
            else:
                c.act(cmd)
            emit({"event": "done", "id": cmd.get("id")})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    gw = Gateway(script)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=gw.serve, args=(listener,), daemon=True).start()
    emit({"event": "listening", "port": listener.getsockname()[1]})
    gw.commands()  # ends when the test closes our standard input


if __name__ == "__main__":
    main()
