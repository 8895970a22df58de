#!/usr/bin/env python3
"""Start-up and memory of the Velmo window against Debian's Chromium in app
mode showing the same built interface against the same kind of runtime.

Each start is driven by the browser's own WebDriver (WebKitWebDriver for
velmo, chromedriver for chromium): the clock starts just before the session
request that launches the program and stops at the page's first contentful
paint (performance.timeOrigin + the paint entry's startTime, both on the
wall clock). "Cold" is the first start with empty data and cache
directories, "warm" the median of the starts after it with the same ones.
Memory is the proportional set size (PSS) of every process of the app (the
window, the web engine's processes, the runtime) after 3 s at rest.

Usage: first_paint.py --velmo PATH --runtime PATH --dist DIR [--starts N]
"""
import argparse
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

FCP_SCRIPT = """
const paint = performance.getEntriesByName('first-contentful-paint')[0];
return paint ? performance.timeOrigin + paint.startTime : null;
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(url, method="GET", body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as answer:
        return json.load(answer)["value"]


def wait_until(check, what, limit=60):
    deadline = time.time() + limit
    while time.time() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit(f"timed out waiting for {what}")


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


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


class App:
    """One kind of app: how to start its driver and what its session asks for."""

    def __init__(self, name, driver, capabilities, env):
        self.name, self.driver, self.capabilities, self.env = name, driver, capabilities, env

    def start(self, marker_env):
        port = free_port()
        env = dict(os.environ, **self.env, **marker_env)
        driver = subprocess.Popen([self.driver, f"--port={port}"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        url = f"http://127.0.0.1:{port}"
        wait_until(lambda: self._ready(url), f"{self.driver}")
        started = time.time()
        session = request(f"{url}/session", "POST", {"capabilities": {"alwaysMatch": self.capabilities}})["sessionId"]
        painted = wait_until(lambda: request(f"{url}/session/{session}/execute/sync", "POST",
                                             {"script": FCP_SCRIPT, "args": []}), "the first paint")
        return driver, url, session, painted / 1000 - started

    @staticmethod
    def _ready(url):
        try:
            return request(f"{url}/status", timeout=2) is not None
        except OSError:
            return False

    def stop(self, driver, url, session):
        try:
            request(f"{url}/session/{session}", "DELETE")
        except OSError:
            pass
        driver.terminate()
        driver.wait()


def measure(app, starts, extra_pids=lambda: []):
    dirs = tempfile.mkdtemp(prefix=f"velmo-bench-{app.name}-")
    marker = {"XDG_DATA_HOME": f"{dirs}/data", "XDG_CACHE_HOME": f"{dirs}/cache", "XDG_CONFIG_HOME": f"{dirs}/config",
              "HOME": f"{dirs}/home"}
    os.makedirs(marker["HOME"])
    times, pss = [], None
    for index in range(starts):
        driver, url, session, seconds = app.start(marker)
        times.append(seconds)
        if index == 0:
            time.sleep(3)
            pids = [p for p in pids_with_env(f"XDG_DATA_HOME={marker['XDG_DATA_HOME']}") if p != driver.pid]
            pss = sum(pss_kib(p) for p in pids + extra_pids())
        app.stop(driver, url, session)
        wait_until(lambda: not [p for p in pids_with_env(f"XDG_DATA_HOME={marker['XDG_DATA_HOME']}")],
                   f"{app.name} to end")
    shutil.rmtree(dirs, ignore_errors=True)
    return times[0], statistics.median(times[1:]), pss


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
    parser.add_argument("--velmo", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--starts", type=int, default=6)
    args = parser.parse_args()

    xvfb, display = start_display()
    common = {"DISPLAY": display, "VELMO_LLAMA_SERVER": ""}
    try:
        velmo = App("velmo", "WebKitWebDriver",
                    {"webkitgtk:browserOptions": {"binary": os.path.abspath(args.velmo), "args": ["--automation"]}},
                    common)
        velmo_cold, velmo_warm, velmo_pss = measure(velmo, args.starts)

        runtime_port = free_port()
        runtime_home = tempfile.mkdtemp(prefix="velmo-bench-runtime-")
        server, origin = serve_interface(args.dist, f"http://127.0.0.1:{runtime_port}")
        runtime = subprocess.Popen([args.runtime, "-listen", f"127.0.0.1:{runtime_port}", "-home", runtime_home],
                                   env=dict(os.environ, VELMO_TOKEN="", VELMO_DEV_ORIGIN=origin, VELMO_LLAMA_SERVER=""),
                                   stderr=subprocess.DEVNULL)
        try:
            chromium = App("chromium", "chromedriver", {"goog:chromeOptions": {
                "binary": "/usr/bin/chromium",
                "args": [f"--app={origin}/", "--no-sandbox", "--disable-gpu", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update", "--disable-sync",
                         "--window-size=1180,780"]}}, common)
            chromium_cold, chromium_warm, chromium_pss = measure(chromium, args.starts, lambda: [runtime.pid])
        finally:
            runtime.terminate()
            runtime.wait()
            server.shutdown()
            shutil.rmtree(runtime_home, ignore_errors=True)
    finally:
        xvfb.terminate()
        xvfb.wait()

    ms = lambda seconds: f"{seconds * 1000:.0f} ms"
    print(f"first paint, cold: velmo {ms(velmo_cold)}, chromium --app {ms(chromium_cold)}, "
          f"velmo/chromium {velmo_cold / chromium_cold:.2f} (goal: velmo < 1 s)")
    print(f"first paint, warm (median of {args.starts - 1}): velmo {ms(velmo_warm)}, chromium --app {ms(chromium_warm)}, "
          f"velmo/chromium {velmo_warm / chromium_warm:.2f} (goal: velmo < 0.5 s)")
    print(f"PSS at rest (window, web engine processes, runtime): velmo {velmo_pss / 1024:.1f} MiB, "
          f"chromium --app {chromium_pss / 1024:.1f} MiB, velmo/chromium {velmo_pss / chromium_pss:.2f} (goal < 1)")


if __name__ == "__main__":
    sys.exit(main())
