#!/usr/bin/env python3
"""Start-up and memory of the Velmo window against the toolkit's floor and
against Debian's Chromium in app mode showing the same built interface
against the same kind of runtime.

Both programs are started the way a user starts them, without any driver or
automation mode, under one Xvfb. velmo-first-frame execs the program and
watches the screen through the X server: the start time is from the exec
to the first frame in which the window shows content (text, the sidebar)
rather than a plain background; it also reports when the window first
appeared. "Cold" is the first start with empty data and cache directories
(the programs' files stay in the system's file cache), "warm" the median of
the starts after it with the same directories.

The floor (velmo-window-floor) is velmo's own window host, set up exactly as
velmo sets it up, showing one static page of the interface's background and
a line of text: what WebKitGTK needs to show anything at all. Velmo's first
frame minus the floor's is what the interface itself costs.

Take-over check: velmo is started with a runtime that never answers
(silent_runtime.py), so that nothing but the interface itself can change
the screen; the watcher keeps watching for a few seconds after the first
frame with content and reports how many pixels any later frame differs from
it. The page asks its runtime only once React has taken the start screen
over, so the time of that request shows the watch covered the take-over.

Memory: 3 s after the content appeared and once the processes have been
idle for a moment, the proportional set size (PSS) of every process of the
app: for velmo the window process, WebKit's web and network processes and
the runtime it started; for chromium the browser with its zygotes,
renderer, GPU, utility and crash-handler processes, plus the runtime it
talks to. Processes are those started under the program, and any other
with the program's data directory in its environment. PSS divides a shared
page among all the processes on the machine that map it, so it also depends
on what else runs; "resident once" counts each physical page of the app's
processes once (the memory the app keeps in use), when /proc/<pid>/pagemap
shows page frames (root).

Usage: first_paint.py --first-frame PATH --velmo PATH --floor PATH --runtime PATH --dist DIR
                      [--starts N] [--pictures DIR]
"""
import argparse
import array
import collections
import http.server
import json
import re
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REST_DELAY = 3.0
SETTLE_MS = 3000
SILENT_RUNTIME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "silent_runtime.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, what, limit=60):
    deadline = time.time() + limit
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit(f"timed out waiting for {what}")


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def pss_kib(pid):
    for line in read_text(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        fields = read_text(f"/proc/{pid}/stat").rpartition(")")[2].split()
        if len(fields) > 12:
            total += int(fields[11]) + int(fields[12])
    return total


def page_frames(pid):
    """The physical page frames resident in `pid`'s memory (empty without root)."""
    frames = set()
    ranges, rss = [], {}
    for line in read_text(f"/proc/{pid}/smaps").splitlines():
        head = line.split(maxsplit=1)[0] if line else ""
        if "-" in head and not head.endswith(":"):
            start, end = (int(part, 16) for part in head.split("-"))
            ranges.append((start, end))
        elif head == "Rss:" and ranges:
            rss[ranges[-1]] = int(line.split()[1])
    try:
        with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
            for start, end in ranges:
                if not rss.get((start, end)):
                    continue
                pagemap.seek(start // 4096 * 8)
                entries = array.array("Q")
                entries.frombytes(pagemap.read((end - start) // 4096 * 8))
                frames.update(entry & ((1 << 55) - 1) for entry in entries if entry >> 63)
    except OSError:
        pass
    frames.discard(0)
    return frames


def process_kind(pid):
    """The program's name, with Chromium's process type (renderer, gpu-process, ...)."""
    name = read_text(f"/proc/{pid}/comm").strip() or str(pid)
    # Chromium rewrites its command line into one space-separated string.
    kind = re.search(r"--type=(\S+)", read_text(f"/proc/{pid}/cmdline").replace("\0", " "))
    return f"{name} {kind.group(1)}" if kind else name


def descendants(root):
    """`root` and every process started under it, however deep."""
    children = collections.defaultdict(list)
    for name in os.listdir("/proc"):
        if name.isdigit():
            fields = read_text(f"/proc/{name}/stat").rpartition(")")[2].split()
            if fields:
                children[int(fields[1])].append(int(name))
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(children[pid])
    return found


def pids_with_env(entry):
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if entry.encode() in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def start_display():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                            pass_fds=[write], stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        number += os.read(read, 16)
    os.close(read)
    return xvfb, ":" + number.decode().strip()


class Memory:
    """The memory of one app's processes at one moment."""

    def __init__(self, pids):
        self.by_process = collections.Counter()
        frames = set()
        for pid in pids:
            self.by_process[process_kind(pid)] += pss_kib(pid)
            frames |= page_frames(pid)
        self.pss = sum(self.by_process.values())
        self.resident_once = len(frames) * 4 if frames else None

    def breakdown(self):
        return ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in self.by_process.most_common())


def wait_at_rest(pids, limit=10.0):
    """Waits REST_DELAY, then until the processes used under 5 % of a core for 0.5 s."""
    time.sleep(REST_DELAY)
    hz = os.sysconf("SC_CLK_TCK")
    deadline = time.time() + limit
    before = cpu_ticks(pids)
    while time.time() < deadline:
        time.sleep(0.5)
        now = cpu_ticks(pids)
        if (now - before) / hz < 0.025:
            return
        before = now


Result = collections.namedtuple("Result", "cold warm pss resident_once")


class Side:
    """One app under test: its command, its own fresh directories (kept across
    its starts, so only the first start is cold) and its results."""

    def __init__(self, name, command, extra_pids=()):
        self.name, self.extra_pids = name, list(extra_pids)
        self.dirs = tempfile.mkdtemp(prefix=f"velmo-bench-{name}-")
        self.env = {"XDG_DATA_HOME": f"{self.dirs}/data", "XDG_CACHE_HOME": f"{self.dirs}/cache",
                    "XDG_CONFIG_HOME": f"{self.dirs}/config", "HOME": f"{self.dirs}/home"}
        os.makedirs(self.env["HOME"])
        self.marker = f"XDG_DATA_HOME={self.env['XDG_DATA_HOME']}"
        self.command = [part.replace("{dirs}", self.dirs) for part in command]
        self.window, self.content, self.memory = [], [], []

    def start_once(self, first_frame, env, pictures):
        picture = ["--picture", os.path.join(pictures, f"{self.name}-{len(self.content) + 1}.ppm")] if pictures else []
        watcher = subprocess.Popen([first_frame, *picture, "--", *self.command], env=dict(env, **self.env),
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        result = json.loads(watcher.stdout.readline() or "{}")
        if "content_ms" not in result:
            watcher.kill()
            raise SystemExit(f"{self.name}: {result.get('error', 'no result from velmo-first-frame')}")
        self.window.append(result["window_ms"])
        self.content.append(result["content_ms"])
        # Chromium's children rewrite their command line over their
        # environment, so they are found as descendants; a helper that left
        # the tree (a crash handler) still has the environment.
        processes = lambda: sorted(set(descendants(result["pid"]) + pids_with_env(self.marker)) - {watcher.pid}) + \
            self.extra_pids
        wait_at_rest(processes())
        counted = processes()
        self.memory.append(Memory(counted))
        watcher.stdin.close()
        watcher.wait()
        wait_until(lambda: not [pid for pid in counted if pid not in self.extra_pids and os.path.exists(f"/proc/{pid}")],
                   f"{self.name} to end")

    def summary(self):
        pss = statistics.median(m.pss for m in self.memory)
        once = [m.resident_once for m in self.memory if m.resident_once]
        typical = min(self.memory, key=lambda m: abs(m.pss - pss))
        print(f"  {self.name}: window shown {self.window[0]:.0f} ms cold, {statistics.median(self.window[1:]):.0f} ms warm; "
              f"content at (ms) {' '.join(f'{c:.0f}' for c in self.content)}")
        print(f"  {self.name}: PSS by process (MiB): {typical.breakdown()}")
        return Result(self.content[0], statistics.median(self.content[1:]), pss,
                      statistics.median(once) if once else None)

    def remove(self):
        shutil.rmtree(self.dirs, ignore_errors=True)


def take_over_check(first_frame, velmo, env, pictures, runs=2):
    """Velmo with a silent runtime: how much the screen changes after its
    first frame with content. The first run is cold, the others warm."""
    side = Side("takeover", [os.path.join("{dirs}", "bin", "velmo")])
    record = os.path.join(side.dirs, "first-request")
    try:
        # velmo starts the velmo-runtime beside its own (resolved) file.
        os.makedirs(os.path.join(side.dirs, "bin"))
        shutil.copy2(velmo, side.command[0])
        shutil.copy2(SILENT_RUNTIME, os.path.join(side.dirs, "bin", "velmo-runtime"))
        results = []
        for run in range(1, runs + 1):
            picture = ["--picture", os.path.join(pictures, f"takeover-{run}.ppm")] if pictures else []
            started = time.monotonic()
            watcher = subprocess.Popen([first_frame, "--settle", str(SETTLE_MS), *picture, "--", *side.command],
                                       env=dict(env, **side.env, VELMO_BENCH_FIRST_REQUEST=record),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            result = json.loads(watcher.stdout.readline() or "{}")
            watcher.stdin.close()
            watcher.wait()
            if "changed_frames" not in result:
                raise SystemExit(f"take-over check: {result.get('error', 'no result from velmo-first-frame')}")
            asked = read_text(record).strip()
            result["asked_ms"] = (float(asked) - started) * 1000 if asked else None
            if asked:
                os.remove(record)
            results.append(result)
        return results
    finally:
        side.remove()


def report_take_over(results):
    for run, result in enumerate(results, 1):
        kind = "cold" if run == 1 else "warm"
        asked = result["asked_ms"]
        covered = asked is not None and asked < result["content_ms"] + SETTLE_MS
        when = f"the page asked its runtime at {asked:.0f} ms" if asked is not None else "the page never asked its runtime"
        change = (f"{result['changed_frames']} later frames differ from it, at most {result['most_changed_pixels']} pixels"
                  if result["changed_frames"] else "no later frame differs from it")
        print(f"take-over ({kind}, runtime silent): first content at {result['content_ms']:.0f} ms, {when}; "
              f"within {SETTLE_MS} ms after the first content {change}"
              f"{'' if covered else ' (the watch ended before the page had taken over: not conclusive)'}")


def serve_interface(dist, runtime_url):
    """The built interface over http, told where its runtime is."""
    page = open(os.path.join(dist, "index.html"), encoding="utf-8").read()
    page = page.replace("<head>", f"<head><script>window.__VELMO_DEV_RUNTIME__ = {json.dumps(runtime_url)};</script>", 1)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=dist, **kwargs)

        def do_GET(self):
            if self.path.split("?")[0] in ("/", "/index.html"):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                super().do_GET()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--first-frame", required=True)
    parser.add_argument("--velmo", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--starts", type=int, default=6)
    parser.add_argument("--pictures", help="a directory for the screen at each first content, to check by eye")
    args = parser.parse_args()
    starts = max(args.starts, 2)

    print(f"load average before: {' '.join(read_text('/proc/loadavg').split()[:3])}")
    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, VELMO_LLAMA_SERVER="")
    runtime_port = free_port()
    runtime_home = tempfile.mkdtemp(prefix="velmo-bench-runtime-")
    server, origin = serve_interface(args.dist, f"http://127.0.0.1:{runtime_port}")
    runtime = subprocess.Popen([args.runtime, "-listen", f"127.0.0.1:{runtime_port}", "-home", runtime_home],
                               env=dict(os.environ, VELMO_TOKEN="", VELMO_DEV_ORIGIN=origin, VELMO_LLAMA_SERVER=""),
                               stderr=subprocess.DEVNULL)
    # --no-sandbox: the benchmark may run as root, where Chromium refuses
    # its sandbox; --test-type hides the warning bar that flag would add;
    # no translation offer for the Chinese page.
    sides = [Side("velmo", [os.path.abspath(args.velmo)]),
             Side("floor", [os.path.abspath(args.floor)]),
             Side("chromium", ["/usr/bin/chromium", f"--app={origin}/", "--user-data-dir={dirs}/profile",
                               "--no-sandbox", "--test-type", "--disable-gpu", "--no-first-run",
                               "--no-default-browser-check", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync", "--disable-features=Translate",
                               "--password-store=basic", "--window-size=1180,780"], [runtime.pid])]
    try:
        # The two sides take turns, so that a change in the machine's load
        # falls on both.
        for _ in range(starts):
            for side in sides:
                side.start_once(args.first_frame, env, args.pictures)
        velmo, floor, chromium = (side.summary() for side in sides)
        # Each warm start of velmo against the floor's in the same turn.
        above_floor = statistics.median(v - f for v, f in zip(sides[0].content[1:], sides[1].content[1:]))
        take_over = take_over_check(args.first_frame, os.path.abspath(args.velmo), env, args.pictures)
    finally:
        runtime.terminate()
        runtime.wait()
        server.shutdown()
        shutil.rmtree(runtime_home, ignore_errors=True)
        for side in sides:
            side.remove()
        xvfb.terminate()
        xvfb.wait()

    print(f"load average after: {' '.join(read_text('/proc/loadavg').split()[:3])}")
    ms = lambda value: f"{value:.0f} ms"
    mib = lambda kib: f"{kib / 1024:.1f} MiB"
    print(f"first frame, cold: velmo {ms(velmo.cold)}, floor {ms(floor.cold)}, velmo - floor {ms(velmo.cold - floor.cold)} "
          f"(goal <= 250 ms); chromium --app {ms(chromium.cold)}, velmo/chromium {velmo.cold / chromium.cold:.2f} (goal < 1)")
    print(f"first frame, warm (median of {starts - 1}): velmo {ms(velmo.warm)}, floor {ms(floor.warm)}, "
          f"velmo - floor {ms(above_floor)} (median per turn; goal <= 150 ms); chromium --app {ms(chromium.warm)}, "
          f"velmo/chromium {velmo.warm / chromium.warm:.2f} (goal < 1)")
    print(f"PSS at rest (median of {starts}, all processes): velmo {mib(velmo.pss)}, chromium --app {mib(chromium.pss)}, "
          f"velmo/chromium {velmo.pss / chromium.pss:.2f} (goal <= 0.65); floor {mib(floor.pss)}")
    if velmo.resident_once and chromium.resident_once:
        print(f"resident once at rest (median of {starts}): velmo {mib(velmo.resident_once)}, "
              f"chromium --app {mib(chromium.resident_once)}, velmo/chromium "
              f"{velmo.resident_once / chromium.resident_once:.2f}")
    report_take_over(take_over)


if __name__ == "__main__":
    sys.exit(main())
