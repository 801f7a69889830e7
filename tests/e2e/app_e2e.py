"""The application's real window under Xvfb, driven through WebKitWebDriver as a user would
(clicks, typing, keys), fed by the quic-go relay peer, or through its tunnel endpoint by the
scripted TWS gateway.

    app_e2e.py CASE APP QUIC_RELAY_PEER OUT_DIR
CASE: ladder | relay_down | first_events | blank_symbol | garbage_settings | no_secret_service | connect |
depth_keys | settings (inside with_secret_service.sh keyring) | always_on_top | tunnel | relay_outage (APP built
with the automation shell), command_line | no_display (APP the product)
"""

import json
import os
import re
import socket
import stat
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from peers import Gateway, Relay, SimRelay, TunnelRelay  # noqa: E402
from wd import (CONTROL, ENTER, ESCAPE, Display, Driver, Fail, TempHome, WindowManager, base_env, check,  # noqa: E402
                run_case, wait_for, x_geometry, x_net_wm_state, x_window, x_window_gone)

HERE = os.path.dirname(os.path.abspath(__file__))
WITH_SECRET_SERVICE = os.path.join(HERE, "..", "support", "with_secret_service.sh")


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


def touch(relay, symbol):
    """The EDGX row of `feed` again, unchanged: one more ladder, which carries the day's figures
    stored since the last one (the RT-volume task and the depth task are not ordered)."""
    relay.send({"type": "depth", "symbol": symbol, "position": 3, "operation": 1, "side": "bid", "price": 10.50,
                "size": 300, "exchange": "EDGX"})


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


def check_ladder(d, relay, symbol="ABAT"):
    last_touch = [time.monotonic()]

    def filled():
        st = page_state(d)
        if len(st["rows"]) >= 3 and st["company"] and st["tas"] and st["luld"][2] == "flex" and st["vol"] != "--":
            return st
        if time.monotonic() - last_touch[0] > 1.0:
            touch(relay, symbol)
            last_touch[0] = time.monotonic()
        return None
    s = wait_for("ladder filled", filled, timeout=30)
    # get_state's answer may reach the page after the auto-connect's announcement; the page then
    # shows the symbol that get_state reports instead of the protocol.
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


def display(ctx):
    """The case's Xvfb display, made on first use and kept for every launch of the case."""
    if "display" not in ctx:
        disp = Display()
        ctx["cleanup"].append(disp.close)
        ctx["display"] = disp.name
    return ctx["display"]


def start(ctx, args, env=None, wrap=None, bus=False):
    """Launches the application through WebKitWebDriver. `bus`: keep the test's own session
    bus (a case run inside with_secret_service.sh)."""
    disp = display(ctx)
    env = env or app_env(disp, ctx["home"], ctx.get("relay"))
    if bus:
        env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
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
    logs = ctx.setdefault("logs", [])
    logs.append(os.path.join(ctx["out"], f"app-{ctx['case']}" + (f"-{len(logs) + 1}" if logs else "") + ".log"))
    t0 = time.monotonic()
    d = Driver(binary, args, env, logs[-1])
    ctx["cleanup"].insert(0, d.close)
    return d, t0


def stop(ctx, d):
    """Ends the session, which closes the window and so the application; waits until the
    window is gone, so a restart never overlaps it."""
    d.close()
    ctx["cleanup"].remove(d.close)
    x_window_gone(ctx["display"], "vqL2")


def log_text(ctx):
    """The log of every launch of the case so far."""
    text = ""
    for path in ctx.get("logs", []):
        with open(path, errors="replace") as f:
            text += f.read()
    return text


def ere(text):
    """`text` as a literal in the extended regular expression of xdotool's --name."""
    return "".join("\\" + c if c in "\\.^$|?*+()[]{}" else c for c in text)


def version(d):
    return wait_for("version badge", lambda: d.js("return document.getElementById('version-badge').textContent"))[1:]


def toolbar(d):
    return d.js("""
      const $ = (id) => document.getElementById(id);
      return {status: $('status-text').textContent, dot: $('status-dot').className,
              button: $('connect-btn').textContent, buttonClass: $('connect-btn').className,
              disabled: $('connect-btn').disabled, symbol: $('symbol-input').value,
              slider: $('depth-slider').value, depth: $('depth-value').textContent,
              focus: document.activeElement ? document.activeElement.id : null};""")


def wait_toolbar(d, what, **want):
    """Waits until every given toolbar field has its value."""
    return wait_for(what, lambda: (lambda t: t if all(t[k] == v for k, v in want.items()) else None)(toolbar(d)),
                    timeout=30)


def ladder_rows(d):
    return d.js("return document.querySelectorAll('#book-body tr').length")


def control_lines(relay, conn):
    """The relay connection's auth and subscribe lines, once both have come."""
    return wait_for(f"auth and subscribe lines of connection {conn}",
                    lambda: (lambda ls: ls if len(ls) >= 2 else None)(relay.lines(conn)))


def wire_line(**keys):
    """A control line as the client writes it: compact JSON, keys in order, one newline."""
    return json.dumps(keys, separators=(",", ":"), ensure_ascii=False) + "\n"


def closed_by_client(ev):
    """The relay saw the client end the connection with the orderly close."""
    return ev["kind"] == "app" and ev["code"] == 0 and ev["reason"] == "shutdown" and ev["remote"] is True


def settings_path(ctx):
    return os.path.join(ctx["home"], ".config", "orvanta-gui", "settings.json")


def settings_text(values):
    """The settings file as the application writes it: seven keys, two-blank indent, no final
    line feed."""
    keys = ["remote", "api_key", "protocol", "quic_url", "depth", "tunnel_quic_url", "tunnel_ibkr_host"]
    return "{\n" + ",\n".join(f"  {json.dumps(k)}: {json.dumps(values.get(k))}" for k in keys) + "\n}"


def read_settings(ctx):
    try:
        with open(settings_path(ctx)) as f:
            return f.read()
    except FileNotFoundError:
        return None


def wait_settings(ctx, values):
    want = settings_text(values)
    try:
        wait_for("the settings file", lambda: read_settings(ctx) == want, timeout=20)
    except Fail:
        raise Fail(f"settings file {read_settings(ctx)!r}, wanted {want!r}") from None
    mode = stat.S_IMODE(os.stat(settings_path(ctx)).st_mode)
    check(mode == 0o600, f"settings file mode {oct(mode)}")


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
    check_ladder(d, relay)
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
    check_ladder(d, relay)


def depth_status_bar(d):
    return d.js("""
      const b = document.getElementById('depth-status-bar');
      return {hidden: b.classList.contains('hidden'), text: b.textContent, display: getComputedStyle(b).display};""")


def case_relay_outage(ctx):
    """The relay killed under a live ladder: the depth-status bar says so within the client's
    idle timeout (the relay asks for 5 s) and hides once a restarted relay delivers again; the
    toolbar keeps showing the connection the user asked for."""
    relay = ctx["relay"] = SimRelay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    d, _ = start(ctx, ["ABAT", "--quic-url", relay.url, "--api-key", "k"])
    wait_page(d)
    wait_for("the ladder", lambda: ladder_rows(d) >= 5, timeout=30)
    bar = depth_status_bar(d)
    check(bar["hidden"] and bar["display"] == "none", f"no status while the feed is live: {bar}")

    killed = time.monotonic()
    relay.kill()
    bar = wait_for("the depth-status bar", lambda: (lambda b: b if not b["hidden"] else None)(depth_status_bar(d)),
                   timeout=30)
    took = time.monotonic() - killed
    print(f"relay killed: the depth-status bar shows after {took:.1f} s")
    check(bar["text"] == "Relay connection lost, reconnecting\u2026" and bar["display"] != "none",
          f"the outage is shown: {bar}")
    t = toolbar(d)
    check(t["dot"] == "connected" and t["button"] == "Disconnect", f"the toolbar keeps the connection: {t}")
    updates = page_state(d)["updates"]

    restarted = SimRelay(ctx["peer"], ctx["home"], port=relay.port)
    ctx["cleanup"].append(restarted.close)
    bar = wait_for("the bar hidden again", lambda: (lambda b: b if b["hidden"] else None)(depth_status_bar(d)),
                   timeout=40)
    check(bar["text"] == "" and bar["display"] == "none", f"the bar is cleared: {bar}")
    wait_for("the ladder moving again", lambda: page_state(d)["updates"] != updates, timeout=20)


def case_first_events(ctx):
    """What the auto-connect emits before the page listens still reaches it: the connection
    and LULD announcements, and the ladder of a book that never changes after its snapshot."""
    relay = ctx["relay"] = Relay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    bids = [{"position": i, "side": "bid", "price": 30.10 - 0.01 * i, "size": 100 * (i + 1), "exchange": "NSDQ"}
            for i in range(3)]
    asks = [{"position": i, "side": "ask", "price": 30.12 + 0.01 * i, "size": 150 * (i + 1), "exchange": "ARCA"}
            for i in range(2)]
    relay.on_subscribe({"type": "snapshot", "symbol": "ABAT", "bids": bids, "asks": asks})
    d, _ = start(ctx, ["abat", "--quic-url", relay.url, "--api-key", "k", "--luld-enabled"])
    sent = relay.wait("sent_on_subscribe", timeout=30)
    check(sent["ok"], f"snapshot sent: {sent}")
    wait_page(d)
    # When the page's scripts had run, against when the relay sent the book (both wall clocks
    # of this machine): shows whether this run held anything.
    listening = d.js("return performance.timeOrigin + performance.timing.domContentLoadedEventStart"
                     " - performance.timing.navigationStart")
    print(f"snapshot sent {listening - sent['unix_ms']:.0f} ms before the page listened")

    def shown():
        st = page_state(d)
        dot = d.js("return document.getElementById('luld-dot').className")
        return (st, dot) if len(st["rows"]) == 3 and dot == "luld-dot connected" else None
    s, _ = wait_for("the snapshot's ladder and the LULD dot", shown, timeout=30)
    check(s["status"] in ("QUIC", "ABAT") and s["dot"] == "connected", f"connected status {s['status']} {s['dot']}")
    check(s["tobBid"] == "30.10" and s["tobAsk"] == "30.12", f"top of book {s['tobBid']} {s['tobAsk']}")
    check(s["rows"][0][2] == "30.10" and s["rows"][0][4] == "30.12" and s["rows"][2][4] == "",
          f"ladder {s['rows']}")
    check(s["updates"] == "Updates: 5", f"update count {s['updates']}")

    # A reload (WebDriver's Refresh, which answers once the new page has loaded): the new page
    # gets what is emitted once it listens again.
    d.js("window.__before_reload = true; return null;")
    d.request("POST", d._s("/refresh"), {})
    wait_for("the reloaded page", lambda: d.js("return !window.__before_reload && document.getElementById("
                                              "'version-badge').textContent !== ''"))
    relay.send({"type": "depth", "symbol": "ABAT", "position": 2, "operation": 0, "side": "ask", "price": 30.14,
                "size": 450, "exchange": "EDGX"})
    s = wait_for("the ladder after the reload", lambda: (lambda st: st if len(st["rows"]) == 3 and st["rows"][2][4]
                                                         == "30.14" else None)(page_state(d)), timeout=30)
    check(s["updates"] == "Updates: 6", f"update count after the reload {s['updates']}")


def case_blank_symbol(ctx):
    relay = ctx["relay"] = Relay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    d, _ = start(ctx, ["   ", "--quic-url", f"quic://127.0.0.1:{relay.port}", "--api-key", "k"])
    wait_page(d)
    time.sleep(4)  # longer than the client's first connect would take
    check(not relay.seen("conn"), "no connection to the relay")
    s = page_state(d)
    check(s["status"] == "Disconnected", f"page shows {s['status']}")
    check("Auto-connect failed" not in log_text(ctx), "no connect attempted")
    r = d.invoke("connect", ["ABAT", 10])
    check(r == ["err", "invalid args for command connect: expected an object"], f"array arguments refused: {r}")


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
    # Unbounded, the read waits for GDBus's 25 s, so any launch below that shows the bound; a
    # tighter figure failed on a loaded machine, where the window alone took 13 s to come up.
    check(took < 24, f"window up within 24 s ({took:.1f} s)")
    s = d.invoke("get_settings")[1]
    check(s["api_key"] == "", f"no key: {s}")
    stop(ctx, d)

    # A bus on which nothing provides the Secret Service: every call fails at once, and that
    # reads as no key without a message; the secret-store client's own report stays out.
    d, _ = start(ctx, [], wrap="none")
    wait_page(d)
    s = d.invoke("get_settings")[1]
    check(s["api_key"] == "", f"no key: {s}")
    text = log_text(ctx)
    check("Starting Orvanta GUI" in text, f"the start was logged: {text!r}")
    check("libsecret" not in text and "Remote error" not in text, f"no secret-store line: {text!r}")


def snapshot(relay, symbol, levels, best_bid=20.00):
    """A book of `levels` price levels a side, one exchange each: one ladder row a level."""
    bids = [{"position": i, "side": "bid", "price": round(best_bid - 0.01 * i, 2), "size": 100 + i, "exchange": "NSDQ"}
            for i in range(levels)]
    asks = [{"position": i, "side": "ask", "price": round(best_bid + 0.02 + 0.01 * i, 2), "size": 200 + i,
             "exchange": "ARCA"} for i in range(levels)]
    relay.send({"type": "snapshot", "symbol": symbol, "bids": bids, "asks": asks}, stream=True)


def case_connect(ctx):
    relay = ctx["relay"] = Relay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    d, _ = start(ctx, ["--quic-url", relay.url, "--api-key", "e2e-key"])
    wait_page(d)
    ver = version(d)
    t = toolbar(d)
    check(t["status"] == "Disconnected" and t["dot"] == "disconnected" and t["button"] == "Connect",
          f"disconnected at start: {t}")
    check(t["focus"] == "symbol-input", f"the symbol field has the focus: {t}")

    # A symbol typed in lower case between blanks, then the Connect button.
    d.type("#symbol-input", "  abat ")
    d.click("#connect-btn")
    first = relay.wait("conn")["n"]
    lines = control_lines(relay, first)
    check(lines == [wire_line(action="auth", api_key="e2e-key"), wire_line(action="subscribe", symbol="ABAT")],
          f"the relay sees the subscription: {lines}")
    wait_toolbar(d, "connected, by QUIC", status="QUIC", dot="connected", button="Disconnect",
                 buttonClass="connected", disabled=False, symbol="ABAT")
    x_window(ctx["display"], ere(f"ABAT \u2014 vqL2 v{ver}"))
    feed(relay, "ABAT")
    check_ladder(d, relay)

    # Enter in the symbol field while connected connects to the new symbol: the old connection
    # ends with the orderly close, a new one subscribes.
    d.clear("#symbol-input")
    d.type("#symbol-input", "msft" + ENTER)
    ev = relay.wait("closed", pred=lambda e: e["n"] == first)
    check(closed_by_client(ev), f"the first connection closed by the client: {ev}")
    second = relay.wait("conn")["n"]
    lines = control_lines(relay, second)
    check(lines[1] == wire_line(action="subscribe", symbol="MSFT"), f"second subscription {lines}")
    wait_toolbar(d, "connected to MSFT", status="QUIC", dot="connected", symbol="MSFT")
    x_window(ctx["display"], ere(f"MSFT \u2014 vqL2 v{ver}"))
    s = page_state(d)
    check(s["tas"] == [] and s["pressure"] == "--", f"a connect empties the tape and the statistics: {s}")

    # Disconnect: the connection ends, the page and the title show it, and nothing reconnects.
    d.click("#connect-btn")
    wait_toolbar(d, "disconnected", status="Disconnected", dot="disconnected", button="Connect", buttonClass="",
                 disabled=False)
    ev = relay.wait("closed", pred=lambda e: e["n"] == second)
    check(closed_by_client(ev), f"the connection closed by the client: {ev}")
    x_window(ctx["display"], ere(f"vqL2 v{ver}"))
    r = d.invoke("get_state")
    check(r[0] == "ok" and r[1]["connected"] is False and r[1]["symbol"] == "MSFT", f"state after disconnect {r}")
    time.sleep(4)  # past the client's 3 s reconnect wait
    check(not relay.seen("conn"), "no reconnect after the disconnect")
    log = log_text(ctx)
    check("L2 QUIC: shutdown signal for MSFT" in log and "LULD WS disconnected" in log, "the stop is logged")
    check("e2e-key" not in log, "the API key never appears in the log")


def case_depth_keys(ctx):
    relay = ctx["relay"] = Relay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    args = ["ABAT", "--quic-url", relay.url, "--api-key", "k"]
    # A saved depth of 5 is used unbounded until a command sets one; the slider cannot show it.
    os.makedirs(os.path.dirname(settings_path(ctx)), exist_ok=True)
    with open(settings_path(ctx), "w") as f:
        f.write(settings_text({"depth": 5}))
    d, _ = start(ctx, args)
    wait_page(d)
    relay.wait("conn")
    snapshot(relay, "ABAT", 14)
    wait_for("five levels at the saved depth", lambda: ladder_rows(d) == 5)
    t = toolbar(d)
    check(t["depth"] == "5" and t["slider"] == "10", f"the number shows 5, the slider 10: {t}")

    # Out of the symbol field, "+" and "=" raise the depth from the slider's 10; the native side
    # re-sends the ladder cut to the new depth (the page held only five levels) and saves it.
    d.click("#depth-value")
    check(toolbar(d)["focus"] != "symbol-input", "the focus left the symbol field")
    d.keys("+", "+", "=")
    t = toolbar(d)
    check(t["slider"] == "13" and t["depth"] == "13", f"the depth shown at once: {t}")
    wait_for("thirteen levels from the native side", lambda: ladder_rows(d) == 13)
    wait_settings(ctx, {"depth": 13})

    # Typed into the symbol field the same keys are only characters.
    d.type("#symbol-input", "-=")
    time.sleep(0.8)  # past the 300 ms delay a depth key would start
    t = toolbar(d)
    check(t["symbol"] == "ABAT-=" and t["depth"] == "13" and ladder_rows(d) == 13, f"depth unchanged: {t}")
    check(read_settings(ctx) == settings_text({"depth": 13}), "nothing saved")
    d.clear("#symbol-input")
    d.type("#symbol-input", "ABAT")

    # "-" stops at the slider's minimum, 10.
    d.click("#depth-value")
    d.keys("-", "-", "-", "-", "-")
    wait_for("ten levels again", lambda: ladder_rows(d) == 10)
    wait_settings(ctx, {"depth": 10})
    check(toolbar(d)["depth"] == "10", "depth 10")

    # The depth the keys set is the one the next connect uses.
    d.keys("+", "+")
    wait_for("twelve levels", lambda: ladder_rows(d) == 12)
    wait_settings(ctx, {"depth": 12})
    d.click("#connect-btn")
    wait_toolbar(d, "disconnected", status="Disconnected")
    d.click("#connect-btn")
    wait_toolbar(d, "connected again", status="QUIC")
    relay.wait("conn")
    snapshot(relay, "ABAT", 14, best_bid=30.00)
    wait_for("the new book at twelve levels", lambda: page_state(d)["tobBid"] == "30.00" and ladder_rows(d) == 12)

    # And the saved depth is the one a restart starts with.
    stop(ctx, d)
    d, _ = start(ctx, args)
    wait_page(d)
    wait_toolbar(d, "the saved depth", slider="12", depth="12")
    relay.wait("conn")
    snapshot(relay, "ABAT", 14, best_bid=40.00)
    wait_for("twelve levels after the restart", lambda: page_state(d)["tobBid"] == "40.00" and ladder_rows(d) == 12)


def secret_in_store():
    """The key stored under the application's service and account names, read back over the
    private bus with secret-tool; None when there is none."""
    p = subprocess.run(["secret-tool", "lookup", "service", "velquist-orvanta-gui", "username", "api-key"],
                       capture_output=True, timeout=20)
    return p.stdout.decode() if p.returncode == 0 else None


def dialog(d):
    return d.js("""
      const $ = (id) => document.getElementById(id);
      return {open: !$('settings-overlay').classList.contains('hidden'),
              remote: $('settings-remote').value, key: $('settings-apikey').value,
              keyType: $('settings-apikey').type, eyeTitle: $('apikey-toggle').title,
              protocol: $('settings-protocol').value, quicUrl: $('settings-quic-url').value,
              tunnel: !$('tunnel-fields').classList.contains('hidden'),
              tunnelUrl: $('settings-tunnel-quic-url').value, tunnelHost: $('settings-tunnel-host').value,
              focus: document.activeElement ? document.activeElement.id : null};""")


def wait_dialog(d, what, **want):
    return wait_for(what, lambda: (lambda s: s if all(s[k] == v for k, v in want.items()) else None)(dialog(d)))


def case_settings(ctx):
    # Runs inside with_secret_service.sh keyring: gnome-keyring on this process's private bus.
    check(os.environ.get("ORVANTA_TEST_SECRET_SERVICE") == "keyring", "needs with_secret_service.sh keyring")
    check(secret_in_store() is None, "no key stored before")
    relay = ctx["relay"] = Relay(ctx["peer"], ctx["home"])
    ctx["cleanup"].append(relay.close)
    host = os.environ.get("ORVANTA_RELAY_HOST", "relay.velquist.invalid")
    key = " e2e-k3y/42 "  # blanks belong to the key
    # A key left in the file by an older version moves to the secret store at start-up.
    old_key = "from-file-9"
    os.makedirs(os.path.dirname(settings_path(ctx)), exist_ok=True)
    with open(settings_path(ctx), "w") as f:
        f.write(settings_text({"api_key": old_key}))
    d, _ = start(ctx, [], bus=True)
    wait_page(d)
    wait_settings(ctx, {})
    check(secret_in_store() == old_key, "the file's key moved to the secret store")

    # The gear opens the dialog with the settings in use (the defaults and the moved key).
    d.click("#settings-btn")
    s = wait_dialog(d, "the dialog open", open=True)
    check(s["remote"] == f"wss://{host}/api/ws/l2" and s["key"] == old_key and s["protocol"] == "quic"
          and s["quicUrl"] == f"quic://{host}:4433" and s["tunnelUrl"] == f"quic://{host}:4433"
          and s["tunnelHost"] == "" and not s["tunnel"] and s["focus"] == "settings-apikey",
          f"the dialog shows the defaults: {s}")
    d.click("#apikey-toggle")
    wait_dialog(d, "the key shown", keyType="text", eyeTitle="Hide key")
    d.click("#apikey-toggle")
    wait_dialog(d, "the key hidden", keyType="password", eyeTitle="Show key")

    d.clear("#settings-apikey")
    d.type("#settings-apikey", key)
    d.clear("#settings-remote")
    d.type("#settings-remote", "  wss://relay.e2e.test/api/ws/l2?region=eu  ")
    d.clear("#settings-quic-url")
    d.type("#settings-quic-url", relay.url)
    d.click("#settings-protocol option[value='quic-tunnel']")
    wait_dialog(d, "the tunnel fields shown", tunnel=True, protocol="quic-tunnel")
    d.clear("#settings-tunnel-quic-url")
    d.type("#settings-tunnel-quic-url", "quic://tunnel.e2e.test:4434")
    d.type("#settings-tunnel-host", " gw.e2e.test:4001 ")
    d.click("#settings-protocol option[value='quic']")
    wait_dialog(d, "the tunnel fields hidden", tunnel=False, protocol="quic")
    d.click("#settings-save")
    wait_dialog(d, "the dialog closed by the save", open=False)

    # The file holds the trimmed texts and never the key; the key is in the secret store.
    saved = {"remote": "wss://relay.e2e.test/api/ws/l2?region=eu", "protocol": "quic", "quic_url": relay.url,
             "tunnel_quic_url": "quic://tunnel.e2e.test:4434", "tunnel_ibkr_host": "gw.e2e.test:4001"}
    wait_settings(ctx, saved)
    with open(settings_path(ctx), "rb") as f:
        check(key.strip().encode() not in f.read(), "the key is not in the file")
    check(secret_in_store() == key, f"the key stored exactly: {secret_in_store()!r}")

    # The new settings are in use at once: a connect reaches the relay of the saved URL with the key.
    d.type("#symbol-input", "abat" + ENTER)
    first = relay.wait("conn")["n"]
    lines = control_lines(relay, first)
    check(lines == [wire_line(action="auth", api_key=key), wire_line(action="subscribe", symbol="ABAT")],
          "connected with the saved key")
    wait_toolbar(d, "connected", status="QUIC")

    # A restart on the same settings folder and bus picks both up: the saved QUIC URL and the
    # stored key (none on the command line).
    stop(ctx, d)
    d, _ = start(ctx, ["abat"], bus=True)
    wait_page(d)
    second = relay.wait("conn")["n"]
    lines = control_lines(relay, second)
    check(lines == [wire_line(action="auth", api_key=key), wire_line(action="subscribe", symbol="ABAT")],
          "the restarted application connects with the stored key")
    d.keys((CONTROL, ","))
    s = wait_dialog(d, "the dialog open (Ctrl+,)", open=True)
    check(s["remote"] == saved["remote"] and s["key"] == key and s["protocol"] == "quic"
          and s["quicUrl"] == relay.url and s["tunnelUrl"] == saved["tunnel_quic_url"]
          and s["tunnelHost"] == saved["tunnel_ibkr_host"], f"the dialog shows what was saved: {s}")
    d.keys(ESCAPE)
    wait_dialog(d, "the dialog closed (Escape)", open=False)

    # A depth key keeps the saved settings and adds the depth.
    d.click("#depth-value")
    d.keys("+")
    wait_settings(ctx, {**saved, "depth": 11})

    # Saving with the key field emptied removes the stored key; being connected, the save
    # reconnects, now without a key.
    d.keys(ESCAPE)
    wait_dialog(d, "the dialog open (Escape)", open=True)
    d.clear("#settings-apikey")
    d.click("#settings-save")
    wait_dialog(d, "the dialog closed", open=False)
    ev = relay.wait("closed", pred=lambda e: e["n"] == second)
    check(closed_by_client(ev), f"the save ended the old connection: {ev}")
    third = relay.wait("conn")["n"]
    lines = control_lines(relay, third)
    check(lines[0] == wire_line(action="auth", api_key=""), f"reconnected without a key: {lines}")
    check(secret_in_store() is None, "the stored key removed")
    wait_settings(ctx, {**saved, "depth": 11})

    # A save that cannot write the file (a folder where the file should be) shows the error in
    # an alert and leaves the dialog open; the key is stored all the same.
    os.remove(settings_path(ctx))
    os.mkdir(settings_path(ctx))
    d.keys(ESCAPE)
    wait_dialog(d, "the dialog open", open=True)
    d.type("#settings-apikey", "k2")
    d.click("#settings-save")
    text = wait_for("the alert", d.alert_text)
    check(text.startswith("Failed to save settings: ") and len(text) > len("Failed to save settings: ")
          and "k2" not in text, f"the alert: {text!r}")
    print(f"a failed save shows: {text!r}")
    d.accept_alert()
    check(dialog(d)["open"] and secret_in_store() == "k2", "the dialog stays open, the key is stored")
    log = log_text(ctx)
    check(key.strip() not in log and old_key not in log, "the API key never appears in the log")


def case_always_on_top(ctx):
    wm = WindowManager(display(ctx), ctx["home"])
    ctx["cleanup"].append(wm.close)
    ctx["relay"] = None
    d, _ = start(ctx, [])
    wait_page(d)
    wid = x_window(ctx["display"], "vqL2")
    check("_NET_WM_STATE_ABOVE" not in x_net_wm_state(ctx["display"], wid), "not above others at the start")
    check(d.js("return document.getElementById('aot-checkbox').checked") is False, "the AOT box unchecked")

    d.click("#aot-checkbox")
    wait_for("the window above others", lambda: "_NET_WM_STATE_ABOVE" in x_net_wm_state(ctx["display"], wid))
    check(d.invoke("get_state")[1]["always_on_top"] is True, "the state holds it")
    d.click("#aot-checkbox")
    wait_for("the window no longer above", lambda: "_NET_WM_STATE_ABOVE" not in x_net_wm_state(ctx["display"], wid))
    check(d.invoke("get_state")[1]["always_on_top"] is False, "the state cleared")
    # The switch is not a saved setting.
    check(read_settings(ctx) is None, "no settings file written")


def broker_script():
    """The gateway answers the contract-details request by itself; the streams are fed by
    broker_feed once the page listens (events sent before it does are not seen)."""
    return {"replies": {
        "9": [["10", "$id", "AAPL", "STK", "", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "1", "0.01", "", "LMT",
               "SMART", "1", "0", "APPLE INC", "NASDAQ", "", "Technology", "Computers", "C", "", "", "", "", "", "0"],
              ["52", "1", "$id"]],
    }}


def broker_feed(gw, conn):
    """Five depth rows, a trade, the day's volume and VWAP, on the requests of connection `conn`."""
    wait_for("the broker's requests", lambda: gw.messages("10", conn) and gw.messages("97", conn)
             and gw.messages("1", conn))

    def send(*fields):
        gw.command({"send": list(fields), "conn": conn})
        gw.wait("done")

    def row(pos, mm, side, price, size):
        send("13", "1", "$id:10", str(pos), mm, "0", str(side), price, size, "1")
    row(0, "NSDQ", 1, "100.50", "300")
    row(1, "ARCA", 1, "100.50", "200")
    row(2, "EDGX", 1, "100.49", "100")
    row(0, "ARCA", 0, "100.52", "150")
    row(1, "NSDQ", 0, "100.53", "250")
    send("99", "$id:97", "2", "1700000000", "100.52", "100", "0", "ARCA", "")
    send("2", "6", "$id:1", "8", "5000")
    send("46", "6", "$id:1", "48", "100.52;100;1700000000123;12345678;100.4821;true")


def case_tunnel(ctx):
    gw = Gateway(ctx["home"], broker_script())
    ctx["cleanup"].append(gw.close)
    tunnel = TunnelRelay(ctx["peer"], ctx["home"], gw.address)
    ctx["cleanup"].append(tunnel.close)
    ctx["relay"] = tunnel
    # The mode and the tunnel's two addresses are saved settings; the key comes from the command line.
    os.makedirs(os.path.dirname(settings_path(ctx)), exist_ok=True)
    with open(settings_path(ctx), "w") as f:
        f.write(settings_text({"protocol": "quic-tunnel", "tunnel_quic_url": tunnel.url,
                               "tunnel_ibkr_host": "gw.example:4001"}))
    key = "tk-e2e-71c0ffee"
    d, _ = start(ctx, ["aapl", "--api-key", key, "--ibkr-rows", "7", "--client-id", "55"])
    wait_page(d)
    ver = version(d)

    first_tunnel = tunnel.wait("conn")["n"]
    wait_for("auth and service lines", lambda: len(tunnel.lines("auth")) == 1 and len(tunnel.lines("service")) == 1)
    check(tunnel.lines("auth") == [wire_line(action="auth", api_key=key)], "the tunnel authenticates with the key")
    check(tunnel.lines("service") == [wire_line(service="ibkr")], "the broker service")
    first = gw.wait("handshake")["conn"]
    hello = wait_for("the broker's start-api message", lambda: gw.messages("71", first))
    check(hello[0][2] == "1100", f"client id 1100 whatever the command line says: {hello}")
    broker_feed(gw, first)

    def fed(s):
        whole = len(s["rows"]) == 3 and s["rows"][2][4] == "100.53" and s["tobBid"] == "100.50"
        return (whole and s["tas"] and s["company"]) and s
    try:
        s = wait_for("ladder, tape and company from the gateway", lambda: fed(page_state(d)), timeout=30)
    except Fail:
        raise Fail(f"ladder, tape and company from the gateway: the page shows {page_state(d)}") from None
    # The connect may announce itself before the page listens; it then shows get_state's symbol.
    check(s["status"] in ("Tunnel", "AAPL") and s["dot"] == "connected", f"connected: {s['status']} {s['dot']}")
    check(s["tobBid"] == "100.50" and s["tobAsk"] == "100.52", f"top of book {s['tobBid']} {s['tobAsk']}")
    # Level 0 takes two rows (two bid exchanges), level 1 one.
    check(s["rows"][0] == ["300", "NSDQ", "100.50", "\u2502", "100.52", "ARCA", "150"]
          and s["rows"][1] == ["200", "ARCA", "", "\u2502", "", "", ""]
          and s["rows"][2] == ["100", "EDGX", "100.49", "\u2502", "100.53", "NSDQ", "250"], f"ladder {s['rows']}")
    check(len(s["tas"]) == 1 and "100.52" in s["tas"][0] and "ARCA" in s["tas"][0], f"tape {s['tas']}")
    check(s["company"] == "APPLE INC | Technology / Computers", f"company line {s['company']}")
    x_window(ctx["display"], ere(f"AAPL \u2014 vqL2 v{ver}"))
    log = log_text(ctx)
    m = re.search(r"L2 GUI: tunnel started on 127\.0\.0\.1:(\d+) -> (\S+) -> (\S+)", log)
    check(m and m.group(2) == tunnel.url and m.group(3) == "gw.example:4001", "the tunnel line")
    check(f"Connecting to IBKR at 127.0.0.1:{m.group(1)} (client_id=1100)" in log, "the broker reached through it")
    check("Subscribing to market depth for AAPL (10 rows, smart_depth=true)" in log, "ten broker rows")
    check(d.invoke("get_state")[1]["ibkr_rows"] == 7, "the command line's rows only reported")

    # Disconnect from the page: the tunnel's connection ends with the orderly close, and with it
    # the gateway's.
    d.click("#connect-btn")
    wait_toolbar(d, "disconnected", status="Disconnected", dot="disconnected", button="Connect")
    ev = tunnel.wait("closed", pred=lambda e: e["n"] == first_tunnel)
    check(closed_by_client(ev), f"the tunnel closed by the client: {ev}")
    gw.wait("closed", pred=lambda e: e["conn"] == first)
    wait_for("the accept loop's end and the broker feed let go", lambda: "Tunnel accept loop shutting down" in
             log_text(ctx) and "IBKR direct connection released for AAPL" in log_text(ctx))

    # Connect again from the page: a new tunnel and broker connection feed the ladder.
    d.click("#connect-btn")
    wait_toolbar(d, "connected through the tunnel", status="Tunnel", dot="connected")
    tunnel.wait("conn")
    second = gw.wait("handshake")["conn"]
    broker_feed(gw, second)
    # A further bid row above the best one, then a change of its size: two more ladders, the
    # second after the day's figures have surely been stored.
    gw.command({"send": ["13", "1", "$id:10", "3", "IEX", "0", "1", "100.51", "400", "1"], "conn": second})
    wait_for("the new best bid", lambda: page_state(d)["tobBid"] == "100.51")
    gw.command({"send": ["13", "1", "$id:10", "3", "IEX", "1", "1", "100.51", "500", "1"], "conn": second})
    s = wait_for("the changed row", lambda: (lambda s: s if s["rows"][0][:2] == ["500", "IEX"] else None)(page_state(d)))
    check(s["vol"] == "5K" and s["vwap"] == "100.48", f"volume and VWAP from the gateway: {s['vol']} {s['vwap']}")
    check(len(s["tas"]) == 1, f"the tape emptied by the connect, then one trade: {s['tas']}")
    check(key not in log_text(ctx), "the API key never appears in the log")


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
    run_case(main)
