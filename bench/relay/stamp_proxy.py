#!/usr/bin/env python3
"""Stands in for llama-server in the relay benchmark: starts the fake engine
on a socket of its own and forwards the runtime's connections to it, noting
the CLOCK_MONOTONIC time at which each "data: {" event passed. The times are
written to $RELAY_STAMPS when the runtime stops its engine (SIGINT) or the
proxy is terminated: connections stay open between answers, so there is no
earlier moment at which an answer is known to be over.

Usage: stamp_proxy.py <fake_engine.py> <llama-server arguments...>
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

STAMPS = []
STAMPS_LOCK = threading.Lock()


def option(argv, name, default):
    for i, arg in enumerate(argv):
        if arg == name and i + 1 < len(argv):
            return argv[i + 1]
    return default


def listen(host, port):
    if host.endswith(".sock"):
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(host)
    else:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
    listener.listen(16)
    return listener


def is_delta(line):
    """An event with a piece of the answer (not the engine's progress or timings)."""
    return line.startswith(b"data: {") and b'"timings"' not in line and b'"prompt_progress"' not in line


def pump(src, dst, stamped=False):
    pending = b""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if stamped:
                now = time.monotonic()
                pending += data
                lines = pending.split(b"\n")
                pending = lines.pop()
                seen = [now for line in lines if is_delta(line)]
                if seen:
                    with STAMPS_LOCK:
                        STAMPS.extend(seen)
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(listener, engine_socket):
    while True:
        client, _ = listener.accept()
        upstream = socket.socket(socket.AF_UNIX)
        try:
            upstream.connect(engine_socket)
        except OSError:
            client.close()  # the engine is still starting; the runtime polls again
            continue
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client, True), daemon=True).start()


def main():
    fake_engine, args = sys.argv[1], sys.argv[2:]
    host = option(args, "--host", "127.0.0.1")
    engine_socket = host + ".engine.sock" if host.endswith(".sock") else "/tmp/relay-engine-%d.sock" % os.getpid()
    engine = subprocess.Popen([sys.executable, fake_engine, "--host", engine_socket], stderr=subprocess.DEVNULL)

    def leave(*_):
        with STAMPS_LOCK, open(os.environ["RELAY_STAMPS"], "a") as f:
            f.write("".join("%.6f\n" % t for t in STAMPS))
        engine.terminate()
        for path in (host, engine_socket):
            if path.endswith(".sock") and os.path.exists(path):
                os.unlink(path)
        os._exit(0)

    signal.signal(signal.SIGINT, leave)
    signal.signal(signal.SIGTERM, leave)
    serve(listen(host, int(option(args, "--port", "0"))), engine_socket)


if __name__ == "__main__":
    main()
