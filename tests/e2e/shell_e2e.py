"""The shell under Xvfb, driven through WebKitWebDriver, with the real page and the small command
handler of shell_test_app.

    shell_e2e.py CASE APP FINAL_DIR OUT_DIR
CASE: bridge | navigation | page | window | tampered | no_display
"""

import base64
import hashlib
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from wd import (Display, Driver, Fail, TempHome, base_env, check, wait_for, x, x_geometry, x_window,  # noqa: E402
                run_case, x_window_gone)


def sha256_source(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode() + "'"


def inline_script(html):
    m = re.search(rb"<script>(.*?)</script>", html, re.S)
    check(m, "index.html has an inline script")
    return m.group(1)


def loaded(d):
    # main.js ran: it showed the depth of get_state (17); the inline script asked get_version.
    return d.js("return document.getElementById('depth-value').textContent") == "17"


def case_bridge(d, ctx):
    wait_for("page loaded", lambda: loaded(d))
    check(d.js("return document.getElementById('version-badge').textContent") == "v9.9.9 (shell test)",
          "the inline script ran and get_version answered")

    # Results come back as the handler's JSON; a later answer from a worker works the same.
    check(d.invoke("echo", {"a": [1, "x"], "b": None}) == ["ok", {"a": [1, "x"], "b": None}], "echo result")
    # A rejection carries exactly the error text.
    check(d.invoke("fail", {"why": "bad \"quote\" \u00e9"}) == ["err", "it failed: bad \"quote\" \u00e9"],
          "error text")
    check(d.invoke("nope") == ["err", "command nope not found"], "unknown command")
    check(d.invoke("drop") == ["err", "the command gave no answer"], "an invocation dropped unanswered")
    # The arguments reach the handler as the page sent them; their rules are the handler's.
    r = d.js_async("window.__ORVANTA__.invoke('echo', [1, 2]).then(v => done(['ok', v]), e => done(['err', e]));")
    check(r == ["ok", [1, 2]], f"array arguments passed on: {r}")
    r = d.js_async("const o = {}; o.o = o; window.__ORVANTA__.invoke('echo', o).then(v => done(['ok', v]),"
                   " e => done(['err', typeof e]));")
    check(r == ["err", "string"], f"an argument that cannot be sent rejects with a text: {r}")
    # What JSON cannot carry is left out, as JSON.stringify does.
    r = d.js_async("window.__ORVANTA__.invoke('echo', {f: () => 1, u: undefined, n: 1}).then(v => done(['ok', v]),"
                   " e => done(['err', e]));")
    check(r == ["ok", {"n": 1}], f"functions and undefined left out: {r}")

    print("bridge: invocations checked")
    # Events from a worker arrive on the page in emission order, none lost; unlisten works.
    n = 2000
    r = d.js_async("""
      const got = [];
      window.__ORVANTA__.listen('seq', p => got.push(p.i)).then(unlisten => {
        window.__ORVANTA__.invoke('emit', {event: 'seq', count: %d}).then(res => {
          const wait = () => got.length >= %d ? finish() : setTimeout(wait, 20);
          const finish = () => { unlisten(); window.__ORVANTA__.invoke('emit', {event: 'seq', count: 3})
            .then(() => setTimeout(() => done({res, got}), 300)); };
          wait();
        });
      });""" % (n, n))
    check(r["res"] == {"refused": 0}, f"no event refused: {r['res']}")
    check(r["got"] == list(range(n)), f"events in order, exactly once (got {len(r['got'])})")

    print("bridge: events checked")
    # The page object cannot be replaced or changed by the page.
    r = d.js("""
      const before = window.__ORVANTA__;
      try { window.__ORVANTA__ = {}; } catch (e) {}
      try { window.__ORVANTA__.invoke = null; } catch (e) {}
      return window.__ORVANTA__ === before && typeof window.__ORVANTA__.invoke === 'function';""")
    check(r is True, "page object fixed")

    # Window title and always-on-top from a worker, through the window found by its label.
    check(d.invoke("title", {"title": "ABAT \u2014 vqL2 test"}) == ["ok", None], "title set")
    x_window(ctx["display"], "ABAT \u2014 vqL2 test")
    check(d.invoke("on_top", {"enabled": True}) == ["ok", None], "always on top")
    wid = x_window(ctx["display"], "ABAT \u2014 vqL2 test")
    counts = d.invoke("counts")[1]
    check(counts.get("get_state") == 1 and counts.get("get_version") == 1, f"page asked once each: {counts}")
    # Closing through the window, asked by the page (Ctrl+W invokes close_window), with no
    # WebDriver command pending: once the program is gone WebKitWebDriver fails every pending
    # command with "unknown error", and on a loaded machine it may see the exit before it reads
    # a reply written just before (a close fired from a timer after an execute lost that race).
    x(ctx["display"], "xdotool", "windowfocus", "--sync", wid)
    x(ctx["display"], "xdotool", "key", "--clearmodifiers", "ctrl+w")
    x_window_gone(ctx["display"], "vqL2 test")
    wait_for("the close_window command", lambda: "shell_test_app: close_window" in
             open(ctx["log"], errors="replace").read())


def case_navigation(d, ctx):
    # A blocked navigation leaves the WebDriver session unusable, so the page reports what it
    # sees afterwards through a command of its own.
    wait_for("page loaded", lambda: loaded(d))
    d.js("""window.__marker = 'same document';
      setTimeout(() => window.__ORVANTA__.invoke('note', {href: location.href, marker: window.__marker || null,
                                                          opened: window.__opened}), 2000);
      window.__opened = window.open('orvanta://localhost/index.html') === null ? 'none' : 'a window';
      location.href = 'https://example.invalid/';
      return null;""")
    want = 'note {"href":"orvanta://localhost/index.html","marker":"same document","opened":"none"}'
    wait_for("the page's note", lambda: want in open(ctx["log"], errors="replace").read(), timeout=20)
    check("Navigation to https://example.invalid/ blocked" in open(ctx["log"], errors="replace").read(),
          "the blocked navigation is logged")


def case_page(d, ctx):
    wait_for("page loaded", lambda: loaded(d))
    final = ctx["final"]
    html = open(os.path.join(final, "index.html"), "rb").read()
    main_js = open(os.path.join(final, "main.js"), "rb").read()
    page_object = open(ctx["page_object"], "rb").read()

    r = d.js_async("""
      const out = {};
      const get = (p) => fetch(p).then(r => r.text().then(t => ({status: r.status, type: r.headers.get('content-type'),
          csp: r.headers.get('content-security-policy'), nosniff: r.headers.get('x-content-type-options'), text: t})));
      Promise.all(['/index.html', '/main.js', '/styles.css'].map(get)).then(files => {
        fetch('/nope.js').then(r => done({files, missing: 'served ' + r.status}),
                               e => done({files, missing: 'error'}));
      }, e => done({error: String(e)}));""")
    check("error" not in r, f"fetch failed: {r.get('error')}")
    index, js, css = r["files"]
    check(r["missing"] == "error", f"an unknown path is answered with an error: {r['missing']}")
    # Byte for byte as built (the texts are UTF-8).
    check(index["text"].encode() == html, "index.html as built")
    check(js["text"].encode() == main_js, "main.js as built")
    check(css["text"].encode() == open(os.path.join(final, "styles.css"), "rb").read(), "styles.css as built")
    check(index["type"].startswith("text/html") and js["type"].startswith("text/javascript")
          and css["type"].startswith("text/css"), f"content types {index['type']} {js['type']} {css['type']}")
    check(js["nosniff"] == "nosniff", "nosniff sent")

    csp = index["csp"]
    check(csp is not None, "a Content-Security-Policy header")
    check(csp.startswith("default-src 'self'; style-src 'self' 'unsafe-inline';"), f"the configured policy: {csp}")
    want = [sha256_source(main_js), sha256_source(inline_script(html)), sha256_source(page_object)]
    m = re.search(r"script-src ([^;]*);", csp)
    check(m, f"a script-src: {csp}")
    sources = m.group(1).split()
    check(sources[0] == "'self'" and all(w in sources for w in want) and all(len(w) == 53 for w in want),
          f"script-src {sources} holds {want}")
    check(open(os.path.join(final, "csp.txt")).read() == csp, "the header is the built policy")
    # The QUIC URL placeholders name the build's relay host.
    ph = d.js("return [document.getElementById('settings-quic-url').placeholder,"
              " document.getElementById('settings-tunnel-quic-url').placeholder]")
    check(ph == [f"quic://{ctx['relay_host']}:4433"] * 2, f"placeholders {ph}")
    # The page reaches nothing outside its own origin.
    r = d.js_async(f"fetch('{d.base}/status', {{mode: 'no-cors'}}).then(() => done('reached'), () => done('blocked'));")
    check(r == "blocked", "a loopback HTTP server is out of the page's reach")


def case_window(d, ctx):
    wait_for("page loaded", lambda: loaded(d))
    disp = ctx["display"]
    wid = x_window(disp, "vqL2")
    check(x_geometry(disp, wid) == (760, 450), f"opens at 760 x 450: {x_geometry(disp, wid)}")
    inner = d.js("return [window.innerWidth, window.innerHeight]")
    check(inner == [760, 450], f"the page fills it: {inner}")
    hints = x(disp, "xprop", "-id", wid, "WM_NORMAL_HINTS")
    check("minimum size: 500 by 300" in hints, f"minimum size hint: {hints}")
    # Time for drawing before the picture; then the picture of the live window.
    time.sleep(1.0)
    shot = os.path.join(ctx["out"], "shell-window.png")
    subprocess.run(["import", "-window", wid, shot], env={**os.environ, "DISPLAY": disp}, check=True)
    check(os.path.getsize(shot) > 1000, "screenshot written")
    x(disp, "xdotool", "windowsize", wid, "760", "450")
    x(disp, "xdotool", "windowsize", wid, "300", "200")
    time.sleep(1.0)
    w, h = x_geometry(disp, wid)
    check(w >= 500 and h >= 300, f"cannot be made smaller than 500 x 300: {w} x {h}")
    x(disp, "xdotool", "windowsize", wid, "900", "600")
    wait_for("grown", lambda: x_geometry(disp, wid) == (900, 600), timeout=10)
    check(d.js("return [window.innerWidth, window.innerHeight]") == [900, 600], "resizable")


def case_tampered(d, ctx):
    # The served inline script differs by one byte from the one whose hash the policy holds.
    wait_for("page loaded", lambda: loaded(d))
    counts = d.invoke("counts")[1]
    check(counts.get("get_state") == 1, f"main.js ran: {counts}")
    check("get_version" not in counts, f"the changed inline script did not run: {counts}")
    check(d.js("return document.getElementById('version-badge').textContent") == "", "no version shown")


def case_no_display(ctx):
    env = base_env(":0", ctx["home"])
    env.pop("DISPLAY")
    start = time.monotonic()
    p = subprocess.run([ctx["app"]], env=env, capture_output=True, text=True, timeout=30)
    took = time.monotonic() - start
    check(p.returncode != 0, f"non-zero exit: {p.returncode}")
    check("Running the application failed: Failed to initialize GTK: cannot open display" in p.stderr,
          f"fatal message: {p.stderr!r}")
    print(f"no display: exit {p.returncode} after {took:.2f} s: {p.stderr.strip()}")


# What WebKit writes under the home directory for a context that keeps web data (caches,
# storage, HSTS); the shell's context is ephemeral and must leave none of it.
WEB_DATA = {"WebKitCache", "CacheStorage", "storage", "databases", "mediakeys", "hsts-storage.sqlite"}


def check_nothing_stored(home):
    found = [os.path.relpath(os.path.join(root, f), home) for root, dirs, files in os.walk(home)
             for f in dirs + files if f in WEB_DATA]
    check(not found, f"the window stored no web data: {found}")


def main():
    case, app, final, out = sys.argv[1:5]
    app = os.path.abspath(app)
    ctx = {"app": app, "final": final, "out": out,
           "page_object": os.path.join(os.path.dirname(__file__), "..", "..", "orvanta_gui", "shell", "page_object.js"),
           "relay_host": os.environ.get("ORVANTA_RELAY_HOST", "relay.velquist.invalid")}
    home = TempHome()
    ctx["home"] = home.path
    os.makedirs(out, exist_ok=True)
    try:
        if case == "no_display":
            case_no_display(ctx)
            return
        disp = Display()
        ctx["display"] = disp.name
        d = None
        try:
            ctx["log"] = os.path.join(out, f"webdriver-{case}.log")
            d = Driver(app, [], base_env(disp.name, home.path), ctx["log"])
            {"bridge": case_bridge, "page": case_page, "window": case_window, "tampered": case_tampered,
             "navigation": case_navigation}[case](d, ctx)
        finally:
            if d:
                d.close()
            disp.close()
        check_nothing_stored(home.path)
    finally:
        home.close()
    print(f"{case}: passed")


if __name__ == "__main__":
    run_case(main)
