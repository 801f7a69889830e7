"""The application's real window under Xvfb, driven through WebKitWebDriver, fed by the quic-go
relay peer.

    app_e2e.py CASE APP QUIC_RELAY_PEER OUT_DIR
CASE: ladder | relay_down | blank_symbol | garbage_settings | no_secret_service (APP built
with the automation shell), command_line | no_display (APP the product)
"""

import base64
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

import msgpack

sys.path.insert(0, os.path.dirname(__file__))
from wd import Display, Driver, Fail, TempHome, base_env, check, wait_for, x_geometry, x_window  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_SECRET_SERVICE = os.path.join(HERE, "..", "unit", "with_secret_service.sh")


class Relay:
    """The quic-go relay peer: JSON commands on stdin, JSON events from stdout."""

    def __init__(self, binary, home, port=0, certdir="relay"):
        self.certdir = os.path.join(home, certdir)
        os.makedirs(self.certdir, exist_ok=True)
        self.proc = subprocess.Popen([binary, "-certdir", self.certdir, "-listen", f"127.0.0.1:{port}"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        self.pending = []
        threading.Thread(target=self._read, daemon=True).start()
        ev = self.wait("listening")
        self.port, self.ca = ev["port"], ev["ca"]
        self.seq = 0

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass

    def wait(self, name, timeout=20.0, pred=lambda e: True):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.pending:
                if e.get("event") == name and pred(e):
                    self.pending.remove(e)
                    return e
            left = deadline - time.monotonic()
            if left <= 0:
                raise Fail(f"relay peer: no {name} event")
            try:
                self.pending.append(self.events.get(timeout=left))
            except queue.Empty:
                pass

    def lines(self):
        out = []
        while True:
            try:
                self.pending.append(self.events.get_nowait())
            except queue.Empty:
                break
        for e in list(self.pending):
            if e.get("event") == "line":
                out.append(base64.b64decode(e["b64"]).decode())
        return out

    def send(self, msg, stream=False):
        self.seq += 1
        data = msgpack.packb({"seq": self.seq, **msg}, use_bin_type=True)
        if stream:  # a one-way stream carries a 4-byte big-endian length, then the message
            data = struct.pack(">I", len(data)) + data
        self.proc.stdin.write(json.dumps({"cmd": "stream" if stream else "datagram",
                                          "b64": base64.b64encode(data).decode()}) + "\n")
        self.proc.stdin.flush()
        self.wait("sent")

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def feed(relay, symbol):
    """One snapshot of three levels a side, a trade, the day's volume, the company and the bands."""
    bids = [{"position": i, "side": "bid", "price": 10.50 - 0.01 * i, "size": 100 * (i + 1), "exchange": "NSDQ"}
            for i in range(3)]
    asks = [{"position": i, "side": "ask", "price": 10.52 + 0.01 * i, "size": 150 * (i + 1), "exchange": "ARCA"}
            for i in range(3)]
    relay.send({"type": "snapshot", "symbol": symbol, "bids": bids, "asks": asks}, stream=True)
    relay.send({"type": "depth", "symbol": symbol, "position": 3, "operation": 0, "side": "bid", "price": 10.50,
                "size": 300, "exchange": "EDGX"})
    relay.send({"type": "trade", "symbol": symbol, "time": "14:30:01", "price": 10.52, "size": 200,
                "exchange": "ARCA"})
    relay.send({"type": "rt_volume", "symbol": symbol, "total_volume": 1234567.0, "vwap": 10.4821})
    relay.send({"type": "contract_info", "symbol": symbol, "long_name": "AMERICAN BATTERY TECH",
                "industry": "Industrial", "category": "Batteries"}, stream=True)
    relay.send({"type": "luld", "symbol": symbol, "limit_up": 11.55, "limit_down": 9.45, "indicator": None})


def app_env(disp, home, relay):
    env = base_env(disp, home)
    certs = os.path.join(home, "no-certs")
    os.makedirs(certs, exist_ok=True)
    if relay:
        env["SSL_CERT_FILE"] = relay.ca
        env["SSL_CERT_DIR"] = certs
    # No session bus unless a case brings one: the secret store is absent.
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return env


def page_state(d):
    return d.js("""
      const $ = (id) => document.getElementById(id);
      const cells = [...document.querySelectorAll('#book-body tr')].map(r => [...r.cells].map(c => c.textContent));
      const firstRow = document.querySelector('#book-body tr');
      const style = (el) => el ? getComputedStyle(el) : null;
      return {
        status: $('status-text').textContent, dot: $('status-dot').className,
        rows: cells, rowClass: firstRow ? firstRow.className : '',
        cellBg: firstRow ? style(firstRow.cells[0]).backgroundColor : '',
        cellColor: firstRow ? style(firstRow.cells[0]).color : '',
        tobBid: $('tob-bid').textContent, tobAsk: $('tob-ask').textContent,
        tobBidColor: style($('tob-bid')).color, tobAskColor: style($('tob-ask')).color,
        tas: [...document.querySelectorAll('#tas-body tr')].map(r => r.textContent),
        vol: $('stat-vol').textContent, vwap: $('stat-vwap').textContent,
        pressure: $('stat-pressure').textContent,
        company: $('company-info').textContent,
        luld: [$('luld-up').textContent, $('luld-down').textContent, style($('luld-bar')).display],
        updates: $('update-count').textContent, version: $('version-badge').textContent,
      };""")


def wait_page(d):
    wait_for("page object and scripts", lambda: d.js(
        "return !!window.__ORVANTA__ && document.getElementById('version-badge').textContent !== ''"))


def check_ladder(d, ctx):
    s = wait_for("ladder filled", lambda: (lambda st: st if len(st["rows"]) >= 3 and st["company"]
                                           and st["tas"] and st["luld"][2] == "flex" else None)(page_state(d)),
                 timeout=30)
    # The auto-connect may announce itself before the page listens; the page then shows the
    # symbol that get_state reports instead of the protocol.
    check(s["status"] in ("QUIC", "ABAT") and s["dot"] == "connected", f"connected status {s['status']} {s['dot']}")
    check(s["tobBid"] == "10.50" and s["tobAsk"] == "10.52", f"top of book {s['tobBid']} {s['tobAsk']}")
    check(s["rows"][0][2] == "10.50" and s["rows"][0][4] == "10.52", f"first ladder row {s['rows'][0]}")
    check("price-color-0" in s["rowClass"] or s["cellBg"] == "rgb(47, 151, 85)",
          f"level colour: {s['rowClass']} {s['cellBg']}")
    check(s["cellBg"] == "rgb(47, 151, 85)" and s["cellColor"] == "rgb(0, 0, 0)",
          f"black on emerald: {s['cellColor']} on {s['cellBg']}")
    check(s["tobBidColor"] == "rgb(0, 200, 80)" and s["tobAskColor"] == "rgb(220, 50, 50)",
          f"top-of-book colours {s['tobBidColor']} {s['tobAskColor']}")
    check(any("10.52" in t and "200" in t for t in s["tas"]), f"tape {s['tas']}")
    check(s["vol"] != "--" and s["vwap"] != "--", f"volume {s['vol']} {s['vwap']}")
    check(s["pressure"] != "--", f"statistics {s['pressure']}")
    check("AMERICAN BATTERY TECH" in s["company"], f"company line {s['company']}")
    check(s["luld"][:2] == ["11.55", "9.45"], f"bands {s['luld']}")
    return s


def start(ctx, args, env=None, wrap=None):
    disp = Display()
    ctx["cleanup"].append(disp.close)
    ctx["display"] = disp.name
    env = env or app_env(disp.name, ctx["home"], ctx.get("relay"))
    binary = ctx["app"]
    if wrap:
        # WebKitWebDriver starts the binary itself; a wrapper script puts it on a private bus.
        script = os.path.join(ctx["home"], "wrapped-app.sh")
        with open(script, "w") as f:
            # with_secret_service.sh clears DISPLAY; the app gets it back inside the bus.
            f.write("#!/bin/sh\nexport ORVANTA_E2E_DISPLAY=\"$DISPLAY\"\n"
                    f"exec {WITH_SECRET_SERVICE} {wrap} /bin/sh -c "
                    "'export DISPLAY=\"$ORVANTA_E2E_DISPLAY\"; exec \"$0\" \"$@\"' "
                    f"{binary} \"$@\"\n")
        os.chmod(script, 0o755)
        binary = script
    t0 = time.monotonic()
    d = Driver(binary, args, env, os.path.join(ctx["out"], f"app-{ctx['case']}.log"))
    ctx["cleanup"].insert(0, d.close)
    return d, t0


def log_text(ctx):
    with open(os.path.join(ctx["out"], f"app-{ctx['case']}.log"), errors="replace") as f:
        return f.read()


def case_ladder(ctx):
    relay = ctx["relay"] = Relay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    # Lower case with blanks: connects to the trimmed upper-case symbol, fed by the relay.
    d, _ = start(ctx, [" abat ", "--quic-url", f"quic://127.0.0.1:{relay.port}", "--api-key", "e2e-key",
                       "--luld-enabled"])
    wait_page(d)
    relay.wait("conn")
    wait_for("subscribe line", lambda: any('"subscribe"' in l and '"ABAT"' in l for l in relay.lines()))
    feed(relay, "ABAT")
    check_ladder(d, ctx)
    wid = x_window(ctx["display"], "ABAT \u2014 vqL2 v.*")
    check(x_geometry(ctx["display"], wid) == (760, 450), "window at 760 x 450")
    time.sleep(0.5)
    shot = os.path.join(ctx["out"], "orvanta-gui-window.png")
    subprocess.run(["import", "-window", wid, shot], env={**os.environ, "DISPLAY": ctx["display"]}, check=True)
    log = log_text(ctx)
    check("Starting Orvanta GUI (WebKitGTK " in log, "the start-up line")
    check("e2e-key" not in log, "the API key never appears in the log")


def case_relay_down(ctx):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    ctx["relay"] = None
    home = ctx["home"]
    # The relay's CA must exist before the app starts; made by a first run on another port.
    first = Relay(ctx["peer"], home)
    first.close()
    env_relay = type("R", (), {"ca": first.ca})
    ctx["relay"] = env_relay
    d, t0 = start(ctx, ["ABAT", "--quic-url", f"quic://127.0.0.1:{port}", "--api-key", "k", "--luld-enabled"])
    wait_page(d)
    took = time.monotonic() - t0
    check(took < 15, f"the window is up without waiting for the relay ({took:.1f} s)")
    shown = page_state(d)
    print(f"while the relay is down the page shows: status {shown['status']!r}, rows {len(shown['rows'])}")
    # The peer makes a new CA per run into the same folder, so the file the app trusts (read
    # on every connection attempt) is the one it serves from.
    relay = Relay(ctx["peer"], home, port)
    ctx["cleanup"].append(relay.close)
    check(relay.ca == first.ca, "same CA file path")
    relay.wait("conn", timeout=30)
    wait_for("subscribe line", lambda: any('"subscribe"' in l for l in relay.lines()), timeout=20)
    feed(relay, "ABAT")
    check_ladder(d, ctx)


def case_blank_symbol(ctx):
    relay = ctx["relay"] = Relay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    d, _ = start(ctx, ["   ", "--quic-url", f"quic://127.0.0.1:{relay.port}", "--api-key", "k"])
    wait_page(d)
    time.sleep(4)  # longer than the client's first connect would take
    relay.lines()
    check(not any(e.get("event") == "conn" for e in relay.pending), "no connection to the relay")
    s = page_state(d)
    check(s["status"] == "Disconnected", f"page shows {s['status']}")
    check("Auto-connect failed" not in log_text(ctx), "no connect attempted")


def case_garbage_settings(ctx):
    cfg = os.path.join(ctx["home"], ".config", "orvanta-gui")
    os.makedirs(cfg, exist_ok=True)
    path = os.path.join(cfg, "settings.json")
    garbage = b'{"remote": "wss://x", "depth": 7,,, \xff\xfe garbage'
    with open(path, "wb") as f:
        f.write(garbage)
    before = os.stat(path)
    ctx["relay"] = None
    d, _ = start(ctx, [])
    wait_page(d)
    r = d.invoke("get_settings")
    check(r[0] == "ok", f"get_settings {r}")
    s = r[1]
    check(s["protocol"] == "quic" and s["remote"].startswith("wss://") and s["remote"] != "wss://x",
          f"defaults: {s}")
    st = d.invoke("get_state")[1]
    check(st["depth"] == 10, f"default depth: {st}")
    with open(path, "rb") as f:
        check(f.read() == garbage, "the file is left byte for byte")
    check(os.stat(path).st_mtime_ns == before.st_mtime_ns, "the file is not rewritten")


def case_no_secret_service(ctx):
    # A bus where activating the Secret Service never answers: the read gives up after its
    # bound and the window comes up without a key.
    ctx["relay"] = None
    d, t0 = start(ctx, [], wrap="silent")
    wait_page(d)
    took = time.monotonic() - t0
    print(f"window up {took:.1f} s after launch with a silent Secret Service")
    check(took < 12, f"window up within 12 s ({took:.1f} s)")
    s = d.invoke("get_settings")[1]
    check(s["api_key"] == "", f"no key: {s}")


def case_command_line(ctx):
    env = {**os.environ, "HOME": ctx["home"]}
    env.pop("DISPLAY", None)
    for arg, want in (("--help", "Usage"), ("--version", "orvanta ")):
        p = subprocess.run([ctx["app"], arg], env=env, capture_output=True, text=True, timeout=30)
        check(p.returncode == 0, f"{arg}: exit {p.returncode} {p.stderr}")
        check(want in p.stdout, f"{arg}: printed {p.stdout[:200]!r}")
        check("Starting Orvanta GUI" not in p.stdout and "INFO" not in p.stdout, f"{arg}: no log line")
    # An invalid command line falls back to every default, silently: here it then needs a
    # display, so it reaches the start-up line and stops there.
    p = subprocess.run([ctx["app"], "ABAT", "--no-such-option"], env=env, capture_output=True, text=True,
                       timeout=30)
    check("Starting Orvanta GUI" in p.stdout and "no-such-option" not in p.stdout + p.stderr,
          f"invalid command line ignored: {p.stdout!r} {p.stderr!r}")


def case_no_display(ctx):
    env = {**os.environ, "HOME": ctx["home"]}
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    t0 = time.monotonic()
    p = subprocess.run([ctx["app"], "ABAT"], env=env, capture_output=True, text=True, timeout=30)
    took = time.monotonic() - t0
    check(p.returncode != 0, f"non-zero exit: {p.returncode}")
    check("Running the application failed: Failed to initialize GTK: cannot open display" in p.stderr,
          f"fatal message: {p.stderr!r}")
    print(f"no display: exit {p.returncode} after {took:.2f} s: {p.stderr.strip()}")


def main():
    case, app, peer, out = sys.argv[1:5]
    app, peer = os.path.abspath(app), os.path.abspath(peer)
    home = TempHome()
    ctx = {"case": case, "app": app, "peer": peer, "out": out, "home": home.path, "cleanup": []}
    os.makedirs(out, exist_ok=True)
    try:
        globals()["case_" + case](ctx)
    finally:
        for fn in ctx["cleanup"]:
            try:
                fn()
            except Exception as e:  # noqa: BLE001
                print("cleanup:", e)
        home.close()
    print(f"{case}: passed")


if __name__ == "__main__":
    try:
        main()
    except Fail as e:
        traceback.print_exc()
        print(f"FAILED: {e}")
        sys.exit(1)
