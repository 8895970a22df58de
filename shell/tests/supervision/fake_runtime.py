#!/usr/bin/env python3
"""Stands in for velmo-runtime in the supervision tests.

Each start appends one JSON line to $FAKE_RUNTIME_RECORD: its arguments, the
variables the shell sets, its process group and the pid of a child it starts
the way the runtime starts its engine. What it then does is read from the
file $FAKE_RUNTIME_CONTROL at start (missing: "serve"):
  serve          answer GET /v1/health on the inherited socket (fd 3): 200
                 with the right bearer token, else 401
  crash <text>   write <text> to standard error and exit with status 1
  silent         accept connections and never answer
It ends when its standard input closes, as the runtime does.
"""
import json
import os
import socket
import subprocess
import sys
import threading

control = os.environ.get("FAKE_RUNTIME_CONTROL", "")
try:
    with open(control, encoding="utf-8") as f:
        mode = f.read().strip()
except OSError:
    mode = "serve"

engine = subprocess.Popen(["sleep", "600"])
with open(os.environ["FAKE_RUNTIME_RECORD"], "a", encoding="utf-8") as record:
    record.write(json.dumps({
        "args": sys.argv[1:],
        "token": os.environ.get("VELMO_TOKEN"),
        "home": os.environ.get("VELMO_HOME"),
        "engine": os.environ.get("VELMO_LLAMA_SERVER"),
        "pid": os.getpid(),
        "pgid": os.getpgid(0),
        "engine_pid": engine.pid,
    }) + "\n")
print("ready", flush=True)
sys.stderr.buffer.write(b"bad \xff byte\n")
sys.stderr.flush()

if mode.startswith("crash"):
    print("2024/05/01 12:00:00 [runtime] " + mode[len("crash "):], file=sys.stderr, flush=True)
    engine.kill()
    sys.exit(1)


def end_with_stdin():
    while sys.stdin.buffer.read(1):
        pass
    engine.kill()
    os._exit(0)


threading.Thread(target=end_with_stdin, daemon=True).start()
listener = socket.socket(fileno=3)
held = []
while True:
    connection, _ = listener.accept()
    if mode == "silent":
        held.append(connection)
        continue
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = connection.recv(4096)
        if not chunk:
            break
        request += chunk
    expected = "authorization: bearer " + os.environ.get("VELMO_TOKEN", "")
    authorized = expected.encode() in request.lower()
    status = b"200 OK" if authorized else b"401 Unauthorized"
    body = b'{"status":"ready"}' if authorized else b'{"error":"x"}'
    connection.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: " + str(len(body)).encode() +
                       b"\r\nConnection: close\r\n\r\n" + body)
    connection.close()
