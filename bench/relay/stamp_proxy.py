#!/usr/bin/env python3
"""Stands in for llama-server in the relay benchmark: starts the fake engine
on another port and forwards the runtime's connections to it, writing the
CLOCK_MONOTONIC time at which each "data: {" event passed to $RELAY_STAMPS.

Usage: stamp_proxy.py <fake_engine.py> <llama-server arguments...>
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time


def option(argv, name, default):
    for i, arg in enumerate(argv):
        if arg == name and i + 1 < len(argv):
            return argv[i + 1]
    return default


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pump(src, dst, stamps=None):
    pending = b""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if stamps is not None:
                now = time.monotonic()
                pending += data
                lines = pending.split(b"\n")
                pending = lines.pop()
                stamps.extend(now for line in lines if line.startswith(b"data: {"))
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(listener, engine_port, out):
    while True:
        client, _ = listener.accept()
        try:
            upstream = socket.create_connection(("127.0.0.1", engine_port))
        except OSError:
            client.close()  # the engine is still starting; the runtime polls again
            continue
        stamps = []

        def down(c=client, u=upstream, s=stamps):
            pump(u, c, s)
            if s:
                with open(out, "a") as f:
                    f.write("\n".join(f"{t:.6f}" for t in s) + "\n")

        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=down, daemon=True).start()


def main():
    fake_engine, args = sys.argv[1], sys.argv[2:]
    port = int(option(args, "--port", "0"))
    engine_port = free_port()
    engine = subprocess.Popen(["python3", fake_engine, "--host", "127.0.0.1", "--port", str(engine_port)],
                              stderr=subprocess.DEVNULL)
    signal.signal(signal.SIGINT, lambda *_: (engine.terminate(), os._exit(0)))
    signal.signal(signal.SIGTERM, lambda *_: (engine.terminate(), os._exit(0)))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    serve(listener, engine_port, os.environ["RELAY_STAMPS"])


if __name__ == "__main__":
    main()
