#!/usr/bin/env python3
"""Waits for the first 200 from a URL, or measures how long a freshly started
program takes from exec to its first 200.

  first_ok.py URL
      waits up to 10 s for a 200
  first_ok.py --start RUNTIME --home DIR [--nginx NGINX_PREFIX] [--runs N]
      median time from exec to the first 200 of /v1/health over N starts of
      the runtime and, alternating with them, of nginx with the configuration
      in NGINX_PREFIX/nginx.conf (its listen port rewritten for each start)
"""
import argparse
import http.client
import os
import re
import socket
import statistics
import subprocess
import sys
import time
from urllib.parse import urlparse


def answers_ok(host, port, path):
    # A bare connect first: refused connections are the common case while a
    # program starts, and far cheaper to find out than with an HTTP client.
    try:
        with socket.create_connection((host, port), timeout=1):
            pass
        conn = http.client.HTTPConnection(host, port, timeout=2)
        conn.request("GET", path, headers={"Host": f"{host}:{port}"})
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def wait_ok(url, limit=10.0):
    parts = urlparse(url)
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if answers_ok(parts.hostname, parts.port, parts.path):
            return True
        time.sleep(0.0002)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def time_to_first_ok(argv, port, stop):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMO_")}
    started = time.monotonic()
    child = subprocess.Popen(argv, env=env, stderr=subprocess.DEVNULL)
    try:
        if not wait_ok(f"http://127.0.0.1:{port}/v1/health"):
            raise SystemExit(f"{argv[0]} never answered")
        return (time.monotonic() - started) * 1000
    finally:
        child.send_signal(stop)
        child.wait()


def start_runtime(runtime, home):
    port = free_port()
    return time_to_first_ok([runtime, "-listen", f"127.0.0.1:{port}", "-home", home], port, 15)


def start_nginx(prefix):
    port = free_port()
    conf = open(os.path.join(prefix, "nginx.conf")).read()
    conf = re.sub(r"listen 127\.0\.0\.1:\d+;", f"listen 127.0.0.1:{port};", conf)
    conf = conf.replace("nginx.pid", "startup.pid")
    path = os.path.join(prefix, "startup.conf")
    with open(path, "w") as f:
        f.write(conf)
    return time_to_first_ok(["nginx", "-p", prefix, "-c", path], port, 3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("url", nargs="?")
    parser.add_argument("--start")
    parser.add_argument("--home")
    parser.add_argument("--nginx")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    if not args.start:
        if not wait_ok(args.url):
            sys.exit(f"no 200 from {args.url}")
        return
    ours, theirs = [], []
    for _ in range(args.runs):
        ours.append(start_runtime(args.start, args.home))
        if args.nginx:
            theirs.append(start_nginx(args.nginx))
    line = f"runtime median {statistics.median(ours):.1f} ms (max {max(ours):.1f})"
    if theirs:
        line += f", nginx median {statistics.median(theirs):.1f} ms"
    print(line + f" over {args.runs} starts")


if __name__ == "__main__":
    main()
