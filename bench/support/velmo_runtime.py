"""A velmo-runtime started for a benchmark: a free loopback port, a data
directory of the benchmark's choosing, a given llama-server (real or fake),
and a client that asks questions and times their events."""

import http.client
import json
import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Runtime:
    def __init__(self, binary, home, llama_server, env=None):
        self.home = home
        self.port = free_port()
        self.stderr_path = os.path.join(home, "runtime.stderr")
        os.makedirs(home, exist_ok=True)
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(
            [binary, "-listen", f"127.0.0.1:{self.port}", "-home", home, "-llama-server", llama_server],
            stderr=self.stderr, env={**os.environ, "VELMO_TOKEN": "", **(env or {})})
        self.wait_ready()

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.request("GET", "/v1/health", timeout=2)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("the runtime did not answer")

    def request(self, method, path, body=None, timeout=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        conn.request(method, path, json.dumps(body) if body is not None else None,
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def create_chat(self, model):
        status, data = self.request("POST", "/v1/chats", {"model": model})
        assert status == 201, data
        return json.loads(data)["id"]

    def ask(self, chat, content, model, stop_at_first_piece=True):
        """Seconds from posting the question to its first piece (None if none
        came), and the event types seen. The answer is stopped at its first
        piece unless told otherwise."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        start = time.monotonic()
        conn.request("POST", f"/v1/chats/{chat}/messages", json.dumps({"content": content, "model": model}),
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        first_piece = None
        types = []
        for line in resp:
            event = json.loads(line)
            types.append(event["type"])
            if event["type"] in ("message", "thinking") and first_piece is None:
                first_piece = time.monotonic() - start
                if stop_at_first_piece:
                    self.request("POST", f"/v1/chats/{chat}/stop")
            if event["type"] in ("done", "error"):
                break
        conn.close()
        return first_piece, types

    def log(self):
        self.stderr.flush()
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.stderr.close()
