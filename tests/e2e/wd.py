"""Helpers for the end-to-end tests: a private Xvfb display, WebKitWebDriver, and a plain-HTTP
W3C WebDriver session on a program built with the shell's automation."""

import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.error
import urllib.request


class Fail(Exception):
    pass


def stop_process(proc):
    """Asks the process to end, then kills it if it has not within 10 s."""
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def run_case(main):
    """Runs a test program's main; a Fail ends it with its trace and exit status 1."""
    try:
        main()
    except Fail as e:
        traceback.print_exc()
        print(f"FAILED: {e}")
        sys.exit(1)


def check(cond, what):
    if not cond:
        raise Fail(what)


def wait_for(what, fn, timeout=20.0, interval=0.05):
    """Polls fn until it returns a true value; bounded, with room for a loaded machine."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = fn()
        if last:
            return last
        time.sleep(interval)
    raise Fail(f"timed out waiting for {what} (last: {last!r})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Display:
    """An Xvfb server on a display number it picks itself (-displayfd), so parallel tests
    never race for one."""

    def __init__(self, size="1024x768x24"):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        data = b""
        deadline = time.monotonic() + 20
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(r, 16)
            if not chunk:
                break
            data += chunk
        os.close(r)
        check(data.strip().isdigit(), "Xvfb did not report its display")
        self.name = ":" + data.strip().decode()

    def close(self):
        stop_process(self.proc)


# WebDriver's codes for keys that are not characters.
ENTER, ESCAPE, CONTROL = "\ue007", "\ue00c", "\ue009"


class Driver:
    """WebKitWebDriver and one session on `binary`."""

    def __init__(self, binary, args, env, log_path):
        self.port = free_port()
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for("WebKitWebDriver", self._up, timeout=20)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        self.session = self.request("POST", "/session", caps, timeout=60)["sessionId"]
        self.request("POST", self._s("/timeouts"), {"script": 30000})

    def _up(self):
        try:
            urllib.request.urlopen(self.base + "/status", timeout=2).read()
            return True
        except (urllib.error.URLError, ConnectionError):
            return False

    def _s(self, path):
        return f"/session/{self.session}{path}"

    def request(self, method, path, body=None, timeout=40):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise Fail(f"{method} {path}: {e.code} {e.read()[:500]!r}") from None

    def js(self, script, *args):
        return self.request("POST", self._s("/execute/sync"), {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        """`script` ends by calling done(value); done is the last argument."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self.request("POST", self._s("/execute/async"), {"script": body, "args": list(args)})

    def invoke(self, name, args=None):
        """Calls the page object; returns ("ok", value) or ("err", rejection value)."""
        return self.js_async(
            "window.__ORVANTA__.invoke(arguments[0], arguments[1]).then("
            "v => done(['ok', v]), e => done(['err', e]));", name, args if args is not None else {})

    # ---- the page as a user meets it: elements clicked and typed into, keys pressed ----

    def element(self, css):
        found = self.request("POST", self._s("/element"), {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.request("POST", self._s(f"/element/{self.element(css)}/click"), {})

    def clear(self, css):
        self.request("POST", self._s(f"/element/{self.element(css)}/clear"), {})

    def type(self, css, text):
        """Types `text` into the element, which takes the focus first."""
        self.request("POST", self._s(f"/element/{self.element(css)}/value"), {"text": text})

    def keys(self, *keys):
        """Presses each key in turn on whatever has the focus; a tuple is a chord (held together)."""
        actions = []
        for k in keys:
            chord = k if isinstance(k, tuple) else (k,)
            actions += [{"type": "keyDown", "value": c} for c in chord]
            actions += [{"type": "keyUp", "value": c} for c in reversed(chord)]
        self.request("POST", self._s("/actions"), {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.request("DELETE", self._s("/actions"))

    def alert_text(self):
        """The text of the open alert box, or None while there is none."""
        try:
            return self.request("GET", self._s("/alert/text"))
        except Fail as e:
            if "no such alert" in str(e):
                return None
            raise

    def accept_alert(self):
        self.request("POST", self._s("/alert/accept"), {})

    def screenshot(self, path):
        png = base64.b64decode(self.request("GET", self._s("/screenshot")))
        with open(path, "wb") as f:
            f.write(png)

    def close(self):
        try:
            self.request("DELETE", self._s(""), timeout=20)
        except Exception:
            pass
        stop_process(self.proc)
        self.log.close()


def base_env(display, home):
    env = dict(os.environ)
    env.update({
        "DISPLAY": display,
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        "NO_AT_BRIDGE": "1",
        "GTK_A11Y": "none",
    })
    env.pop("WAYLAND_DISPLAY", None)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def x_window(display, name, timeout=20):
    """The id of the visible X window whose title is `name`."""
    def find():
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                           env={**os.environ, "DISPLAY": display}, capture_output=True, text=True)
        ids = r.stdout.split()
        return ids[0] if ids else None
    return wait_for(f"window {name!r}", find, timeout)


def x_window_gone(display, name, timeout=20):
    """Waits until no visible X window's title matches `name`."""
    wait_for(f"no window {name!r}", lambda: not x(display, "xdotool", "search", "--onlyvisible", "--name",
                                                    name).split(), timeout)


def x_geometry(display, wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", wid], env={**os.environ, "DISPLAY": display},
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if "Geometry:" in line:
            w, h = line.split("Geometry:")[1].strip().split("x")
            return int(w), int(h)
    raise Fail("no geometry in " + out)


class WindowManager:
    """openbox on the display: window states such as always-on-top (_NET_WM_STATE) are the
    window manager's to set."""

    def __init__(self, display, home):
        cfg = os.path.join(home, "openbox")
        os.makedirs(cfg, exist_ok=True)
        env = {**os.environ, "DISPLAY": display, "XDG_CONFIG_HOME": cfg, "HOME": home}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for("the window manager", lambda: "window id" in x(display, "xprop", "-root",
                                                                  "_NET_SUPPORTING_WM_CHECK"), timeout=20)

    def close(self):
        stop_process(self.proc)


def x_net_wm_state(display, wid):
    """The window's _NET_WM_STATE atoms."""
    out = x(display, "xprop", "-id", wid, "_NET_WM_STATE")
    return set(a.strip() for a in out.split("=", 1)[1].split(",")) if "=" in out else set()


def x(display, *cmd):
    return subprocess.run(list(cmd), env={**os.environ, "DISPLAY": display}, capture_output=True,
                          text=True).stdout


class TempHome:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvanta-e2e-")

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)
