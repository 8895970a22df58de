#!/usr/bin/env python3
"""A stand-in for a Hugging Face mirror: serves model files with byte ranges,
and misbehaves on request so that downloads can be tested against faults.

Usage:
    python3 model_mirror.py --root DIR [--port N] [fault flags]

Every file under DIR is served at its relative path, so a file stored at
DIR/ggml-org/Qwen3-1.7B-GGUF/resolve/<rev>/Qwen3-1.7B-Q4_K_M.gguf answers
GET /ggml-org/Qwen3-1.7B-GGUF/resolve/<rev>/Qwen3-1.7B-Q4_K_M.gguf?download=true
(the query string is ignored). A plain GET answers 200 with the whole file; a
GET with "Range: bytes=a-b" or "bytes=a-" answers 206 with a matching
Content-Range; an unsatisfiable range answers 416. --port 0 (the default)
picks a free port. When ready the server prints exactly one line to stdout:
"listening on <port>".

Fault flags (each applies to every file request unless stated):
    --drop-after N          close the connection after N body bytes
    --stall-after N         send N body bytes, then send nothing more while
                            keeping the connection open
    --fail-first K          answer 503 to the first K file requests
    --status S              answer status S (e.g. 404) to every file request
    --ignore-ranges         answer 200 with the whole file even to ranges
    --wrong-content-range   answer ranges with a Content-Range whose first
                            offset is one byte off
    --size-delta D          report the file's total as (size + D) in
                            Content-Range (a file that changed on the server)
    --redirect              answer every file request with 302 to
                            /_cdn/<path>, which serves the file
    --rate BPS              throttle every body to about BPS bytes per second
    --total-rate BPS        throttle all bodies together to about BPS bytes
                            per second, however many are sent at once
    --chunk-delay-ms MS     pause MS milliseconds after every 64 KiB sent

Control endpoint, so a test can change faults between requests:
    POST /_control  JSON object, all keys optional:
        {"reset": true,                 clear the fault rules, rate and stats
         "faults": [rule, ...],         append rules
         "clear_faults": true,          drop all rules
         "rate": BPS,                   0 for unthrottled
         "total_rate": BPS,             0 for unthrottled
         "chunk_delay_ms": MS,
         "reset_stats": true}
      A rule: {"kind": K, ...} with K one of
        "status" (+"status": S), "drop" (+"after": N), "stall" (+"after": N),
        "ignore_ranges", "wrong_content_range", "size_delta" (+"delta": D),
        "range_from" (+"from": N: a range is served from byte N instead of
        where it asked to start, with a Content-Range that says so),
        "redirect";
      optional filters and limits on any rule:
        "path": substring the request path must contain,
        "range_start": first offset the request's Range must ask for,
        "probe": true to match only one-byte ranges "bytes=a-a",
        "times": how many matching requests the rule applies to (default:
                 all of them).
      The first rule of each kind that matches a request applies to it.
    GET /_stats     {"bytes_sent": N, "requests": [{"path", "range",
                    "status", "sent", "user_agent", "accept_encoding",
                    "header_names" (lower case, sorted)}]}
"""

import argparse
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BLOCK = 64 * 1024
RANGE_RE = re.compile(r"^bytes=(\d+)-(\d*)$")


class Mirror:
    """Shared state: the served root, the fault rules and the statistics."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.lock = threading.Lock()
        self.rules = []
        self.rate = 0
        self.total_rate = 0
        self.next_send = 0.0
        self.chunk_delay_ms = 0
        self.requests = []
        self.bytes_sent = 0

    def reset(self):
        with self.lock:
            self.rules = []
            self.rate = 0
            self.total_rate = 0
            self.chunk_delay_ms = 0
            self.requests = []
            self.bytes_sent = 0

    def add_rule(self, rule):
        rule = dict(rule)
        if "kind" not in rule:
            raise ValueError("rule without kind")
        with self.lock:
            self.rules.append(rule)

    def take_faults(self, path, range_header):
        """The rules that apply to this request, one per kind, consuming
        one use of each."""
        start, probe = None, False
        match = RANGE_RE.match(range_header or "")
        if match:
            start = int(match.group(1))
            probe = match.group(2) != "" and int(match.group(2)) == start
        chosen = {}
        with self.lock:
            for rule in self.rules:
                kind = rule["kind"]
                if kind in chosen or rule.get("times", 1) <= 0:
                    continue
                if "path" in rule and rule["path"] not in path:
                    continue
                if "range_start" in rule and rule["range_start"] != start:
                    continue
                if rule.get("probe") and not probe:
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                chosen[kind] = rule
        return chosen

    def send_slot(self, n):
        """When n more bytes may go out under the total rate: the slots of
        all bodies follow each other, so together they keep to the rate.
        Time left idle is not saved up for a later burst."""
        with self.lock:
            if not self.total_rate:
                return 0.0
            now = time.monotonic()
            start = max(self.next_send, now)
            self.next_send = start + n / self.total_rate
            return start

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)

    def count_sent(self, entry, n):
        # Counted before the bytes go out, so a client that has received
        # them never reads a smaller figure.
        with self.lock:
            entry["sent"] += n
            self.bytes_sent += n

    def stats(self):
        with self.lock:
            return {"bytes_sent": self.bytes_sent,
                    "requests": [dict(r) for r in self.requests]}

    def resolve(self, url_path):
        """The file for a request path, or None; never leaves the root."""
        rel = urllib.parse.unquote(url_path).lstrip("/")
        full = os.path.realpath(os.path.join(self.root, rel))
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        return full if os.path.isfile(full) else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "model-mirror/1"

    def log_message(self, fmt, *args):  # quiet: tests read stdout
        pass

    @property
    def mirror(self):
        return self.server.mirror

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if path != "/_control":
            self.send_plain(404, b"not found")
            return
        try:
            self.apply_control(json.loads(body or b"{}"))
        except (ValueError, TypeError, KeyError) as err:
            self.send_plain(400, str(err).encode())
            return
        self.send_json({"ok": True})

    def apply_control(self, control):
        m = self.mirror
        if control.get("reset"):
            m.reset()
        if control.get("reset_stats"):
            with m.lock:
                m.requests = []
                m.bytes_sent = 0
        if control.get("clear_faults"):
            with m.lock:
                m.rules = []
        for rule in control.get("faults", []):
            m.add_rule(rule)
        if "rate" in control:
            m.rate = int(control["rate"])
        if "total_rate" in control:
            m.total_rate = int(control["total_rate"])
        if "chunk_delay_ms" in control:
            m.chunk_delay_ms = int(control["chunk_delay_ms"])

    def do_HEAD(self):
        self.serve(send_body=False)

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        if path == "/_stats":
            self.send_json(self.mirror.stats())
            return
        self.serve(send_body=True)

    def serve(self, send_body):
        path = urllib.parse.urlsplit(self.path).path
        range_header = self.headers.get("Range", "")
        entry = {
            "path": path,
            "range": range_header,
            "status": 0,
            "sent": 0,
            "user_agent": self.headers.get("User-Agent", ""),
            "accept_encoding": self.headers.get("Accept-Encoding", ""),
            "header_names": sorted({k.lower() for k in self.headers.keys()}),
        }
        self.mirror.record(entry)
        self.serve_file(path, range_header, send_body, entry)

    def serve_file(self, path, range_header, send_body, entry):
        from_cdn = path.startswith("/_cdn/")
        file_path = path[len("/_cdn"):] if from_cdn else path
        faults = self.mirror.take_faults(file_path, range_header)

        if "redirect" in faults and not from_cdn:
            entry["status"] = 302
            self.send_response(302)
            self.send_header("Location", "/_cdn" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in faults:
            entry["status"] = int(faults["status"].get("status", 503))
            self.send_plain(entry["status"], b"fault")
            return
        full = self.mirror.resolve(file_path)
        if full is None:
            entry["status"] = 404
            self.send_plain(404, b"Entry not found")
            return

        size = os.path.getsize(full)
        start, end = 0, size - 1
        partial = False
        match = RANGE_RE.match(range_header)
        if match and "ignore_ranges" not in faults:
            start = int(match.group(1))
            if "range_from" in faults:
                start = int(faults["range_from"].get("from", 0))
            end = int(match.group(2)) if match.group(2) else size - 1
            end = min(end, size - 1)
            if start >= size or start > end:
                entry["status"] = 416
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            partial = True

        length = end - start + 1 if size > 0 else 0
        entry["status"] = 206 if partial else 200
        self.send_response(entry["status"])
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(length))
        if partial:
            shown_start = start + (1 if "wrong_content_range" in faults else 0)
            total = size + int(faults.get("size_delta", {}).get("delta", 0))
            self.send_header("Content-Range", "bytes %d-%d/%d" % (shown_start, end, total))
        self.end_headers()
        if send_body:
            self.send_body(full, start, length, faults, entry)

    def send_body(self, full, start, length, faults, entry):
        drop_after = faults.get("drop", {}).get("after")
        stall_after = faults.get("stall", {}).get("after")
        limit = length
        if drop_after is not None:
            limit = min(limit, int(drop_after))
        if stall_after is not None:
            limit = min(limit, int(stall_after))
        began = time.monotonic()
        with open(full, "rb") as f:
            f.seek(start)
            while entry["sent"] < limit:
                block = f.read(min(BLOCK, limit - entry["sent"]))
                if not block:
                    break
                self.wait_for_slot(len(block))
                self.mirror.count_sent(entry, len(block))
                try:
                    self.wfile.write(block)
                    self.wfile.flush()
                except OSError:
                    return
                self.pace(began, entry["sent"])
        if entry["sent"] >= length:
            return
        if stall_after is not None and (drop_after is None or stall_after <= drop_after):
            self.stall()
        self.drop()

    def wait_for_slot(self, n):
        delay = self.mirror.send_slot(n) - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def pace(self, began, sent):
        if self.mirror.chunk_delay_ms:
            time.sleep(self.mirror.chunk_delay_ms / 1000.0)
        if self.mirror.rate:
            ahead = sent / self.mirror.rate - (time.monotonic() - began)
            if ahead > 0:
                time.sleep(ahead)

    def stall(self):
        # Keep the connection open without sending until the client leaves.
        self.connection.settimeout(None)
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send_plain(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def rules_from_flags(args):
    rules = []
    if args.drop_after is not None:
        rules.append({"kind": "drop", "after": args.drop_after})
    if args.stall_after is not None:
        rules.append({"kind": "stall", "after": args.stall_after})
    if args.fail_first:
        rules.append({"kind": "status", "status": 503, "times": args.fail_first})
    if args.status:
        rules.append({"kind": "status", "status": args.status})
    if args.ignore_ranges:
        rules.append({"kind": "ignore_ranges"})
    if args.wrong_content_range:
        rules.append({"kind": "wrong_content_range"})
    if args.size_delta:
        rules.append({"kind": "size_delta", "delta": args.size_delta})
    if args.redirect:
        rules.append({"kind": "redirect"})
    return rules


def main():
    parser = argparse.ArgumentParser(description="Model mirror test double")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--drop-after", type=int)
    parser.add_argument("--stall-after", type=int)
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--status", type=int, default=0)
    parser.add_argument("--ignore-ranges", action="store_true")
    parser.add_argument("--wrong-content-range", action="store_true")
    parser.add_argument("--size-delta", type=int, default=0)
    parser.add_argument("--redirect", action="store_true")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--total-rate", type=int, default=0)
    parser.add_argument("--chunk-delay-ms", type=int, default=0)
    args = parser.parse_args()

    mirror = Mirror(args.root)
    for rule in rules_from_flags(args):
        mirror.add_rule(rule)
    mirror.rate = args.rate
    mirror.total_rate = args.total_rate
    mirror.chunk_delay_ms = args.chunk_delay_ms

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.mirror = mirror
    print("listening on %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
