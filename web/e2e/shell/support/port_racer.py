#!/usr/bin/env python3
"""Plays another local user racing velmo-runtime for its port.

Usage: port_racer.py <path of the velmo-runtime program to race>

Watches every process's command line (world-readable) for that program
started with a listen address, binds that port on 127.0.0.1 before the
runtime can, and prints one JSON line per event: {"bound": port} when it got
a port, {"received": text} for what a connection sent it (a page's token, a
question). Runtimes of other programs (other tests on the machine) are left
alone. Runs until killed.
"""
import json
import os
import re
import socket
import sys
import threading

ADDRESS = re.compile(r"^-{1,2}listen(?:=|\x00)127\.0\.0\.1:(\d+)(?:\x00|$)")


def say(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def serve(listener):
    while True:
        connection, _ = listener.accept()
        connection.settimeout(2)
        try:
            data = connection.recv(65536)
        except OSError:
            data = b""
        say({"received": data.decode("utf-8", "replace")})
        connection.close()


def listen_ports():
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().decode("utf-8", "replace")
        except OSError:
            continue
        if argv.split("\x00", 1)[0] != sys.argv[1]:
            continue
        rest = argv.split("\x00", 1)[1] if "\x00" in argv else ""
        for i in range(len(rest)):
            match = ADDRESS.match(rest[i:]) if i == 0 or rest[i - 1] == "\x00" else None
            if match:
                yield int(match.group(1))


import time

taken = set()
say({"watching": True})
while True:
    for port in listen_ports():
        if port in taken:
            continue
        taken.add(port)
        listener = socket.socket()
        try:
            listener.bind(("127.0.0.1", port))
            listener.listen(16)
        except OSError:
            listener.close()
            continue
        say({"bound": port})
        threading.Thread(target=serve, args=(listener,), daemon=True).start()
    time.sleep(0.001)
