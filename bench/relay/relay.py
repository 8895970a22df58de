#!/usr/bin/env python3
"""Relay benchmark: how much the runtime adds to a streamed answer.

The fake engine streams 20,000 deltas as fast as it can. In the same run we
time (a) a client reading the fake engine's server-sent events directly (over
a UNIX socket, as the runtime reaches its engine) and
(b) a client of velmo-runtime receiving every NDJSON event of a question
answered by that engine, and print runtime/direct. A third pass puts a
timestamping proxy between the runtime and the engine to measure the added
latency per delta (proxy saw the event -> runtime client saw its line).

Usage: relay.py <velmo-runtime> <fake_engine.py>
"""

import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

DELTAS = 20000
ROUNDS = 3
MODEL = "deepseek-r1-8b-q4"
MODEL_FILE = "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf"
SCRIPT = {"completion": {"repeat": {"count": DELTAS, "content": "词"}}}
PACED_DELTAS = 2000
PACED_SCRIPT = {"completion": {"content": ["词"] * PACED_DELTAS, "delay_ms": 1}}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class UnixConnection(http.client.HTTPConnection):
    """HTTP over a UNIX socket, as the runtime talks to its engine."""

    def __init__(self, path, timeout=None):
        super().__init__("localhost", timeout=timeout)
        self.socket_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX)
        if self.timeout:
            self.sock.settimeout(self.timeout)
        self.sock.connect(self.socket_path)


def connection(where, timeout=None):
    if isinstance(where, str):
        return UnixConnection(where, timeout)
    return http.client.HTTPConnection("127.0.0.1", where, timeout=timeout)


def wait_http(where, path, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            conn = connection(where, timeout=2)
            conn.request("GET", path)
            if conn.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"nothing answers at {where}")


def read_direct(engine_socket):
    """Seconds until every delta of one completion has been read from the engine."""
    body = json.dumps({"model": MODEL, "stream": True, "messages": [{"role": "user", "content": "hi"}]})
    start = time.monotonic()
    conn = UnixConnection(engine_socket)
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    resp = conn.getresponse()
    count = 0
    for line in resp:
        # The last event carries the engine's timings, no delta.
        if line.startswith(b"data: {") and b'"timings"' not in line:
            count += 1
        elif line.startswith(b"data: [DONE]"):
            break
    elapsed = time.monotonic() - start
    conn.close()
    assert count == DELTAS, count
    return elapsed


def ask_runtime(port, stamps=None, expected=DELTAS):
    """Seconds from posting a question until its last event; message line times into `stamps`."""
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/v1/chats", json.dumps({"model": MODEL}), {"Content-Type": "application/json"})
    chat = json.loads(conn.getresponse().read())
    body = json.dumps({"content": "写", "model": MODEL})
    start = time.monotonic()
    conn.request("POST", f"/v1/chats/{chat['id']}/messages", body, {"Content-Type": "application/json"})
    resp = conn.getresponse()
    count = 0
    last = None
    event = None
    for line in resp:
        # Delta lines are only counted, as the direct client counts events.
        if line.startswith(b'{"content":'):
            count += 1
            if stamps is not None:
                stamps.append(time.monotonic())
            continue
        event = json.loads(line)
        last = event["type"]
        if last in ("done", "error"):
            break
    elapsed = time.monotonic() - start
    conn.close()
    assert last == "done" and count == expected, (last, count, event)
    return elapsed


def start_runtime(runtime, home, llama_server, expected=DELTAS):
    os.makedirs(os.path.join(home, "models"), exist_ok=True)
    open(os.path.join(home, "models", MODEL_FILE), "w").close()
    port = free_port()
    proc = subprocess.Popen([runtime, "-listen", f"127.0.0.1:{port}", "-home", home, "-llama-server", llama_server],
                            stderr=subprocess.DEVNULL, env={**os.environ, "VELMO_TOKEN": ""})
    wait_http(port, "/v1/health")
    ask_runtime(port, expected=expected)  # loads the engine, so that only answers are timed
    return proc, port


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def added_latency(runtime, fake_engine, work, name, script, deltas):
    """Milliseconds from the proxy seeing each event to the runtime's client seeing its line."""
    script_file = os.path.join(work, f"script-{name}.json")
    with open(script_file, "w") as f:
        json.dump(script, f)
    stamps_file = os.path.join(work, f"stamps-{name}")
    proxy = os.path.join(work, f"llama-server-{name}")
    with open(proxy, "w") as f:
        f.write(f"#!/bin/sh\nexport FAKE_ENGINE_SCRIPT='{script_file}' RELAY_STAMPS='{stamps_file}'\n"
                f"exec python3 '{os.path.join(os.path.dirname(os.path.abspath(__file__)), 'stamp_proxy.py')}' "
                f"'{fake_engine}' \"$@\"\n")
    os.chmod(proxy, 0o700)
    rt, port = start_runtime(runtime, os.path.join(work, f"home-{name}"), proxy, deltas)
    try:
        client = []
        ask_runtime(port, client, deltas)
    finally:
        stop(rt)
    with open(stamps_file) as f:
        seen = [float(x) for x in f.read().split()][-deltas:]
    return [(c - p) * 1000 for c, p in zip(client, seen)]


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    runtime, fake_engine = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="velmo-relay-")
    try:
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump(SCRIPT, f)
        env = {**os.environ, "FAKE_ENGINE_SCRIPT": script}

        wrapper = os.path.join(work, "llama-server")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexport FAKE_ENGINE_SCRIPT='{script}'\nexec python3 '{fake_engine}' \"$@\"\n")
        os.chmod(wrapper, 0o700)
        engine_socket = os.path.join(work, "direct.sock")
        engine = subprocess.Popen(["python3", fake_engine, "--host", engine_socket], env=env,
                                  stderr=subprocess.DEVNULL)
        wait_http(engine_socket, "/health")
        rt, rt_port = start_runtime(runtime, os.path.join(work, "home"), wrapper)
        direct, relayed = [], []
        try:
            read_direct(engine_socket)  # warm-up
            for _ in range(ROUNDS):
                direct.append(read_direct(engine_socket))
                relayed.append(ask_runtime(rt_port))
        finally:
            stop(rt)
            stop(engine)

        flooded = added_latency(runtime, fake_engine, work, "flood", SCRIPT, DELTAS)
        paced = added_latency(runtime, fake_engine, work, "paced", PACED_SCRIPT, PACED_DELTAS)

        d, r = statistics.median(direct), statistics.median(relayed)
        print(f"relay: {DELTAS} deltas, median of {ROUNDS}: direct {d * 1000:.0f} ms, runtime {r * 1000:.0f} ms")
        print(f"relay: runtime/direct = {r / d:.2f} (goal <= 1.3)")
        print(f"relay: added latency per delta at full speed (queueing included): "
              f"p50 {percentile(flooded, 50):.3f} ms, p99 {percentile(flooded, 99):.3f} ms")
        print(f"relay: added latency per delta, {PACED_DELTAS} deltas 1 ms apart: "
              f"p50 {percentile(paced, 50):.3f} ms, p99 {percentile(paced, 99):.3f} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
