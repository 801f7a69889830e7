#!/usr/bin/env python3
"""The whole road, datagram to painted ladder, in the real window.

Starts the relay peer's simulation (10,000 depth updates/s, 60 levels a side, a marker row at
the best bid every 20 ms), the test build of the viewer under Xvfb through WebKitWebDriver
(software rendering, compositing off) at depth 50, and a probe in the page. Over the measured
window it reports, side by side:
  - update -> rendered: from the relay writing a marker update to the page having painted the
    first "depth-update" that holds it (the marker's count is in the MARK row's size), p50/p99;
  - CPU (% of one core) and RSS of the native process and of the web process;
  - the page's time per renderBook call including the layout it forces.

  bench/whole_road/whole_road.py --viewer BUILD/orvanta_gui/<test build of orvanta-gui>
      [--relay BUILD/tests/peers/quic_relay/quic_relay] [--rate 10000] [--seconds 30]
      [--depth 50] [--levels 60] [--mark-ms 20] [--no-feed] [--replay steady|churn]
      [--fresh] [--floor-every SECONDS] [--json OUT]

--no-feed opens the same window without a symbol (no connection, the page loaded and idle) and
reports only CPU and RSS: the floor that GTK, WebKit and the idle application cost.
--replay opens the window the same way and draws bench/page/book_frames.mjs's moving book (the
frames bench/page/layout.mjs times in headless Chromium), one frame per animation frame, and
reports renderBook plus the layout it forces: the same figure for the real window.
RSS is also split as the kernel counts it: anonymous (heaps, stacks), file-backed (the mapped
libraries' touched pages) and shared memory (buffers shared with the web process and X).
--fresh opens the window without a symbol too and draws, every animation frame for --seconds, a
book at --depth with a new random size in every cell: the texts a live feed writes over hours,
in minutes, for the web process's memory (with --floor-every).
--floor-every SECONDS also prints each process's lowest anonymous RSS in every window of that
length: the floor under the garbage collector's sawtooth, which shows slow growth over a long
run (e.g. --seconds 3600 --floor-every 300).

The viewer must be the test build that allows automation (the product build refuses it).
Needs Xvfb, xauth, WebKitWebDriver and dbus-run-session (scripts/setup installs them).
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CLK_TCK = os.sysconf("SC_CLK_TCK")

PROBE = r"""
const b = window.__bench = {marks: [], renders: [], events: 0};
const orig = window.renderBook;
window.renderBook = function (bids, asks) {
  const t0 = performance.now();
  orig(bids, asks);
  void document.getElementById('book-body').offsetHeight;  // the layout the call forces
  b.renders.push(performance.now() - t0);
};
window.__ORVANTA__.listen('depth-update', (d) => {
  b.events++;
  let mark = 0;
  for (const level of d.bids || []) {
    for (const [exch, size] of level.exchanges) if (exch === 'MARK' && size > mark) mark = size;
  }
  if (!mark) return;
  // After the frame that paints this render.
  requestAnimationFrame(() => setTimeout(() => {
    b.marks.push([mark, performance.timeOrigin + performance.now()]);
  }, 0));
});
return typeof orig;
"""

# A book with a new size in every cell, drawn every animation frame through the probe's renderBook.
FRESH = r"""
const depth = %d;
const venues = ['ARCA', 'NSDQ', 'EDGX'];
const side = (first, dir) => Array.from({length: depth}, (_, i) => {
  const exchanges = venues.map(v => [v, 1 + Math.floor(Math.random() * 999999)]);
  return {price: +(first + dir * i * 0.01).toFixed(2), total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges};
});
const step = () => {
  window.renderBook(side(45, -1), side(45.01, 1));
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
return null;
"""


DRAIN = r"""
const b = window.__bench;
return {marks: b.marks.splice(0), renders: b.renders.splice(0)};
"""


REPLAY = r"""
const done = arguments[arguments.length - 1];
const [frames, warmup] = arguments;
const body = document.getElementById('book-body');
const total = [];
let f = 0;
const step = () => {
  const d = frames[f];
  const s = performance.now();
  renderBook(d.bids, d.asks);
  void body.offsetHeight;
  if (f >= warmup) total.push(performance.now() - s);
  if (++f < frames.length) requestAnimationFrame(step);
  else done({ total, rows: body.rows.length });
};
requestAnimationFrame(step);
"""
REPLAY_WARMUP = 60
REPLAY_FRAMES = 600


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wd(port, method, path, body=None, timeout=60):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"{}").get("value")


def proc_children(pid):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    out.append(int(p))
            except OSError:
                pass
    return out


def descendants(pid):
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(proc_children(p))
    return seen


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_split_mb(pid):
    return {k: rss_kb(pid, f) / 1024 for k, f in (("anon", "RssAnon"), ("file", "RssFile"), ("shmem", "RssShmem"))}


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--viewer", required=True)
    ap.add_argument("--relay", default=os.path.join(root, "build/release/tests/peers/quic_relay/quic_relay"))
    ap.add_argument("--rate", type=int, default=10000)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--warmup", type=float, default=5)
    ap.add_argument("--depth", type=int, default=50)
    ap.add_argument("--levels", type=int, default=60)
    ap.add_argument("--mark-ms", type=int, default=20)
    ap.add_argument("--no-feed", action="store_true")
    ap.add_argument("--replay", choices=("steady", "churn"))
    ap.add_argument("--fresh", action="store_true")
    ap.add_argument("--floor-every", type=float, default=0)
    ap.add_argument("--json")
    args = ap.parse_args()
    # Started in the background, SIGINT is ignored: a plain kill must still stop the relay, Xvfb
    # and the viewer and remove the run's files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("whole_road: terminated"))

    tmp = tempfile.mkdtemp(prefix="orvanta-road.")
    procs = []

    def stop_all():
        for p in reversed(procs):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except OSError:
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
        shutil.rmtree(tmp, ignore_errors=True)

    try:
        os.makedirs(f"{tmp}/certs")
        os.makedirs(f"{tmp}/config/orvanta-gui")
        os.makedirs(f"{tmp}/no-cert-dir")
        os.makedirs(f"{tmp}/run", mode=0o700)

        # Appending: the relay's writes must not follow the offset of our reads (a shared file
        # offset made them overwrite lines mid-file).
        relay_log = open(f"{tmp}/relay.log", "a")
        relay = subprocess.Popen([args.relay, "-sim", "-certdir", f"{tmp}/certs", "-idle", "10s",
                                  "-rate", str(args.rate), "-levels", str(args.levels),
                                  "-mark", f"{args.mark_ms}ms", "-trades", "5"],
                                 stdout=relay_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        procs.append(relay)
        port = None
        for _ in range(100):
            m = re.search(r'"event":"listening".*?"port":(\d+)', open(f"{tmp}/relay.log").read())
            if m:
                port = int(m.group(1))
                break
            time.sleep(0.1)
        if port is None:
            sys.exit("relay did not start: " + open(f"{tmp}/relay.log").read())

        settings = {"remote": None, "api_key": None, "protocol": "quic", "quic_url": f"quic://127.0.0.1:{port}",
                    "depth": args.depth, "tunnel_quic_url": None, "tunnel_ibkr_host": None}
        with open(f"{tmp}/config/orvanta-gui/settings.json", "w") as f:
            f.write(json.dumps(settings, indent=2))
        with open(f"{tmp}/bus.conf", "w") as f:
            f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={tmp}/run</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>""")

        cookie = subprocess.run(["mcookie"], capture_output=True, text=True, check=True).stdout.strip()
        open(f"{tmp}/Xauthority", "w").close()
        subprocess.run(["xauth", "-f", f"{tmp}/Xauthority", "add", ":0", ".", cookie], check=True)
        rfd, wfd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-auth", f"{tmp}/Xauthority", "-nolisten", "tcp",
                                 "-screen", "0", "1280x1024x24"], pass_fds=(wfd,), stderr=subprocess.DEVNULL,
                                start_new_session=True)
        procs.append(xvfb)
        os.close(wfd)
        display = os.read(rfd, 16).decode().strip()
        os.close(rfd)
        subprocess.run(["xauth", "-f", f"{tmp}/Xauthority", "add", f":{display}", ".", cookie], check=True)

        env = dict(os.environ, DISPLAY=f":{display}", XAUTHORITY=f"{tmp}/Xauthority",
                   XDG_CONFIG_HOME=f"{tmp}/config", SSL_CERT_FILE=f"{tmp}/certs/ca.pem",
                   SSL_CERT_DIR=f"{tmp}/no-cert-dir", NO_AT_BRIDGE="1", NO_COLOR="1",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1", LIBGL_ALWAYS_SOFTWARE="1")
        wd_port = free_port()
        driver = subprocess.Popen(["dbus-run-session", f"--config-file={tmp}/bus.conf", "--",
                                   "WebKitWebDriver", f"--port={wd_port}"], env=env,
                                  stdout=open(f"{tmp}/viewer.log", "w"), stderr=subprocess.STDOUT,
                                  start_new_session=True)
        procs.append(driver)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", wd_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        feed = not (args.no_feed or args.replay or args.fresh)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(args.viewer), "args": ["DEMO"] if feed else []}}}}
        session = wd(wd_port, "POST", "/session", caps)["sessionId"]

        def run_js(script):
            return wd(wd_port, "POST", f"/session/{session}/execute/sync", {"script": script, "args": []})

        if args.replay:
            frames = json.loads(subprocess.run(
                ["node", os.path.join(root, "bench/page/book_frames.mjs"), str(REPLAY_WARMUP + REPLAY_FRAMES),
                 args.replay], capture_output=True, text=True, check=True).stdout)
            out = wd(wd_port, "POST", f"/session/{session}/execute/async",
                     {"script": REPLAY, "args": [frames, REPLAY_WARMUP]}, timeout=600)
            t = out["total"]
            result = {"replay": args.replay, "rows": out["rows"], "frames": len(t),
                      "render_book_ms": {"p50": pct(t, 50), "p99": pct(t, 99), "max": max(t)}}
            print(f"replay ({args.replay}, {out['rows']} rows, {len(t)} frames): renderBook + forced layout "
                  f"p50 {pct(t, 50):.2f} ms, p99 {pct(t, 99):.2f} ms, max {max(t):.2f} ms")
            if args.json:
                with open(args.json, "w") as f:
                    json.dump(result, f, indent=2)
            return
        if run_js(PROBE) != "function":
            sys.exit("the page has no global renderBook to time")
        if args.fresh:
            run_js(FRESH % args.depth)
        # The viewer and its web process, found under the driver.
        viewer_pid = next(p for p in descendants(driver.pid) if os.path.realpath(f"/proc/{p}/exe") ==
                          os.path.realpath(args.viewer))
        web = [p for p in descendants(viewer_pid) if comm(p).startswith("WebKitWebProces")]
        if not web:
            sys.exit("no web process found")
        watched = {"native": viewer_pid, "web": web[0]}

        time.sleep(args.warmup)
        run_js("window.__bench.marks.length = 0; window.__bench.renders.length = 0; window.__bench.events = 0;")
        t0 = time.time()
        start_ticks = {k: cpu_ticks(p) for k, p in watched.items()}
        rss = {k: [] for k in watched}
        floors = {k: [] for k in watched}
        marks_taken, renders_taken = [], []
        last_slot = 0
        while time.time() - t0 < args.seconds:
            slot = int((time.time() - t0) // args.floor_every) if args.floor_every > 0 else 0
            if slot != last_slot:
                # A long run: the probe's records move out of the page, so that they are not
                # what grows its heap, and each finished window is shown as it ends.
                got = run_js(DRAIN)
                marks_taken += got["marks"]
                renders_taken += got["renders"]
                lows = ", ".join(f"{k} {floors[k][last_slot]:.1f}" for k in watched)
                print(f"seconds {last_slot * args.floor_every:g}-{slot * args.floor_every:g}: "
                      f"lowest anonymous RSS, MB: {lows}", flush=True)
                last_slot = slot
            for k, p in watched.items():
                rss[k].append(rss_kb(p))
                if args.floor_every > 0:
                    anon = rss_kb(p, "RssAnon") / 1024
                    while len(floors[k]) <= slot:
                        floors[k].append(anon)
                    floors[k][slot] = min(floors[k][slot], anon)
            time.sleep(1)
        wall = time.time() - t0
        cpu = {k: 100 * (cpu_ticks(p) - start_ticks[k]) / CLK_TCK / wall for k, p in watched.items()}
        split = {k: rss_split_mb(p) for k, p in watched.items()}
        bench = run_js("return window.__bench;")
        bench["marks"] = marks_taken + bench["marks"]
        bench["renders"] = renders_taken + bench["renders"]
        time.sleep(0.5)

        sent = {}
        seqs = []
        for line in open(f"{tmp}/relay.log"):
            # The relay is still writing: its last line may be incomplete.
            if '"event":"mark"' in line and line.endswith("\n"):
                ev = json.loads(line)
                sent[ev["count"]] = ev["ns"] / 1e6
                seqs.append((ev["ns"] / 1e9, ev["seq"]))
        marks = sorted(bench["marks"], key=lambda m: m[1])
        lat = []
        if marks:
            first_count = marks[0][0]
            i = 0
            for count in sorted(c for c in sent if c > first_count):
                while i < len(marks) and marks[i][0] < count:
                    i += 1
                if i == len(marks):
                    break
                lat.append(marks[i][1] - sent[count])
        window = [s for s in seqs if s[0] >= t0]
        rate = (window[-1][1] - window[0][1]) / (window[-1][0] - window[0][0]) if len(window) > 1 else float("nan")

        result = {
            "relay_messages_per_s": rate, "events": bench["events"], "marks_measured": len(lat),
            "latency_ms": {"p50": pct(lat, 50), "p99": pct(lat, 99), "max": max(lat) if lat else None},
            "native": {"cpu_pct": cpu["native"], "rss_mb_mean": sum(rss["native"]) / len(rss["native"]) / 1024,
                       "rss_mb_max": max(rss["native"]) / 1024, "rss_mb_at_end": split["native"]},
            "web": {"cpu_pct": cpu["web"], "rss_mb_mean": sum(rss["web"]) / len(rss["web"]) / 1024,
                    "rss_mb_max": max(rss["web"]) / 1024, "rss_mb_at_end": split["web"]},
            "render_book_ms": {"calls": len(bench["renders"]), "p50": pct(bench["renders"], 50),
                               "p99": pct(bench["renders"], 99)},
            "seconds": wall, "depth": args.depth, "rate": 0 if args.no_feed or args.fresh else args.rate,
            "anon_floor_mb": floors if args.floor_every > 0 else None,
        }
        if args.no_feed:
            print(f"no feed: the window idle for {wall:.1f} s, {bench['events']} depth-update events")
        elif args.fresh:
            print(f"fresh sizes: {len(bench['renders'])} books drawn in {wall:.1f} s")
        else:
            print(f"relay sent {rate:.0f} messages/s; {bench['events']} depth-update events in {wall:.1f} s")
            print(f"update -> rendered: p50 {result['latency_ms']['p50']:.1f} ms, "
                  f"p99 {result['latency_ms']['p99']:.1f} ms ({len(lat)} markers)")
        for k in ("native", "web"):
            r = result[k]
            e = r["rss_mb_at_end"]
            print(f"{k:6}: CPU {r['cpu_pct']:.1f} % of a core, RSS mean {r['rss_mb_mean']:.1f} MB, max {r['rss_mb_max']:.1f} MB"
                  f" (at the end: anon {e['anon']:.1f}, file {e['file']:.1f}, shmem {e['shmem']:.1f})")
        if args.floor_every > 0:
            for k in ("native", "web"):
                print(f"{k:6}: lowest anonymous RSS per {args.floor_every:g} s, MB: "
                      + " ".join(f"{v:.1f}" for v in floors[k]))
        if not args.no_feed:
            rb = result["render_book_ms"]
            print(f"renderBook + forced layout: p50 {rb['p50']:.2f} ms, p99 {rb['p99']:.2f} ms ({rb['calls']} calls)")
        if args.json:
            with open(args.json, "w") as f:
                json.dump(result, f, indent=2)
        try:
            wd(wd_port, "DELETE", f"/session/{session}", timeout=10)
        except Exception:
            pass
    finally:
        stop_all()


if __name__ == "__main__":
    main()
