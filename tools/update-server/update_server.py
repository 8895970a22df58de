#!/usr/bin/env python3
"""A stand-in for the maker's update service, for the shell's update tests.

  update_server.py --root DIR [--port N]

Serves GET /api/v1/velmo/updater (any query) with the update description set
through the control endpoint, and GET /files/<name> from DIR (the archives
the test packed and signed with minisign). Prints "listening on PORT".

POST /_control with a JSON object sets the behaviour; every key is optional:
  "description": {...}   the answer to update checks; "{{base}}" inside any
                         string is replaced with this server's address
  "check": "ok"          200 with the description (default)
           "none"        204, no update
           "error"       500
           "garbage"     200 with a body that is not JSON
  "file": "ok"           the whole file (default)
          "truncated"    announce the whole length, send half, then close
          "slow"         send 64 KiB pieces 20 ms apart
GET /_requests answers the paths (with queries) of every request so far.
"""
import argparse
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = {"description": {}, "check": "ok", "file": "ok"}
REQUESTS = []
LOCK = threading.Lock()


def fill(value, base):
    if isinstance(value, str):
        return value.replace("{{base}}", base)
    if isinstance(value, list):
        return [fill(item, base) for item in value]
    if isinstance(value, dict):
        return {key: fill(item, base) for key, item in value.items()}
    return value


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        if self.path != "/_control":
            return self.send_body(404, b"{}")
        with LOCK:
            STATE.update(body)
        self.send_body(200, b"{}")

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                return self.send_body(200, json.dumps(REQUESTS).encode())
        with LOCK:
            REQUESTS.append(self.path)
            state = dict(STATE)
        if self.path.startswith("/api/v1/velmo/updater"):
            return self.check(state)
        if self.path.startswith("/files/"):
            return self.file(state, os.path.basename(self.path))
        self.send_body(404, b"{}")

    def check(self, state):
        mode = state["check"]
        if mode == "none":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif mode == "error":
            self.send_body(500, b'{"error": "internal"}')
        elif mode == "garbage":
            self.send_body(200, b"<html>not json")
        else:
            base = f"http://{self.headers.get('Host')}"
            self.send_body(200, json.dumps(fill(state["description"], base)).encode())

    def file(self, state, name):
        path = os.path.join(self.root, name)
        if not os.path.isfile(path):
            return self.send_body(404, b"{}")
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        mode = state["file"]
        if mode == "truncated":
            self.send_header("Connection", "close")
        self.end_headers()
        if mode == "truncated":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        piece = 64 * 1024 if mode == "slow" else len(data) or 1
        for start in range(0, len(data), piece):
            self.wfile.write(data[start : start + piece])
            self.wfile.flush()
            if mode == "slow":
                time.sleep(0.02)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    Handler.root = args.root
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(f"listening on {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
