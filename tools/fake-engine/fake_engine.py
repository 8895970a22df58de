#!/usr/bin/env python3
"""A stand-in for llama.cpp's llama-server, for tests and benchmarks.

It accepts llama-server's command line (only --host and --port matter; every
other argument is accepted and recorded), answers GET /health and
POST /v1/chat/completions with server-sent events, and behaves as a script
tells it. Like llama-server, it listens on a UNIX socket when --host ends in
".sock" (and leaves the socket file behind when it ends).

Environment:
  FAKE_ENGINE_SCRIPT         path of a JSON script (below); none: ready at once,
                             every completion streams "你好" as two deltas
  FAKE_ENGINE_ARGS_FILE      each start appends its argv (without the program)
                             as one JSON line
  FAKE_ENGINE_REQUESTS_FILE  each completion request appends its body, verbatim,
                             as one line (bodies are compact JSON)
  FAKE_ENGINE_COMPLETION_FILE
                             when this file exists, every completion request
                             answers with the completion it holds (read anew
                             each time, so a test can change the next answer
                             without restarting the engine)
  FAKE_ENGINE_REQUEST_SIZES_FILE
                             each completion request appends its body's size
                             in bytes as one line (for benchmarks whose bodies
                             are too large to keep)
  FAKE_ENGINE_CONNECTIONS_FILE
                             each new client connection appends one line
  FAKE_ENGINE_LISTINGS_FILE  each --list-devices run appends one line
  FAKE_ENGINE_ENV_FILE       each start appends its VK_* environment variables
                             as one JSON object
  FAKE_ENGINE_ACTIVITY_FILE  each completion and slot action appends
                             "begin <kind>" and "end <kind>" lines (kind:
                             completion, save, restore), to see overlaps

--list-devices prints the script's "devices" the way llama-server does and
exits, recording nothing else.

Script keys (all optional):
  "stderr": "text"          written to standard error at start (what
                            llama-server would log before failing)
  "exit_at_start": N        exit with status N before listening (0: clean exit)
  "signal_at_start": N      kill itself with signal N before listening
  "listen_after_ms": N      refuse connections for N ms (do not listen yet)
  "ready_after_ms": N       answer /health with 503 for N ms after listening,
                            then 200; -1: never ready
  "exit_after_ms": N        exit with "exit_status" (default 1) N ms after start
  "ignore_sigint": true     ignore SIGINT (only SIGKILL stops it)
  "sigint_exit": N          exit status on SIGINT (default 0)
  "devices": [{"name": "Vulkan0", "description": "...", "memory_mib": N,
               "free_mib": N}]
                            what --list-devices lists (default: none)
  "list_devices": "crash"   --list-devices dies of SIGSEGV; "hang": never ends;
                            "garbage": prints no device list
  "log_every_ms": N         while not ready, write a log line every N ms
  "completion": {...}       the answer to every completion request, or
  "completions": [{...}]    one per request in order; the last one repeats

A completion:
  "status": N               HTTP status (default 200); when not 200 the
  "body": "text"            body is sent as text/plain and nothing else happens
                            (with "then": "die", the process dies after the
                            body, which its Content-Length says is longer)
  "reasoning": ["..."]      deltas with reasoning_content, sent first
  "content": ["..."]        deltas with content, sent next
  "events": [...]           then these: a string is written as a raw line
                            (e.g. "data: {not json}", ": comment"), an object
                            is sent as the delta of one event
  "repeat": {"count": N, "content": "x"}
                            then N content deltas "x", as fast as possible
  "huge_line_bytes": N      then one "data:" line of N bytes (no line feed
                            inside), to test line limits
  "delay_ms": N             pause before each event (default 0)
  "done": false             leave out the final "data: [DONE]"
  "then": "close"           what happens after the events: "close" (default)
                            ends the body; "hang" keeps it open until the client
                            goes away; "die" kills the whole process at once,
                            leaving the body unfinished; "drop" closes the
                            connection with the body unfinished and runs on

Every event goes out as one HTTP chunk, as llama-server sends them.

The prompt cache of llama-server's one slot (--parallel 1) is played with
text standing for tokens, one character each: a request's prompt is its
messages written out; what the slot holds in common with it at the start
counts as cached, the rest as read; the slot then holds the prompt and the
answer. Asked for "return_progress", a stream begins with llama-server's
"prompt_progress" (cache, total); a completed one ends with its "timings"
(cache_n, prompt_n, predicted_n) before "[DONE]". With --slot-save-path, POST
/slots/0?action=save|restore {"filename"} write and read what the slot
holds (a file without our header: 400; one whose text is broken: the
process aborts, as llama-server does on a truncated file). More keys:
  "slot_action_delay_ms": N  pause in every save and restore
"""

import functools
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

START = time.monotonic()
LOCK = threading.Lock()
STATE = {"completions_served": 0, "listening_at": None}


def load_script():
    path = os.environ.get("FAKE_ENGINE_SCRIPT")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


SCRIPT = load_script()


def append_line(env_name, text):
    path = os.environ.get(env_name)
    if not path:
        return
    with LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(text + "\n")


def option(argv, names, default):
    for i, arg in enumerate(argv):
        if arg in names and i + 1 < len(argv):
            return argv[i + 1]
        for name in names:
            if arg.startswith(name + "="):
                return arg[len(name) + 1:]
    return default


def next_completion():
    live = os.environ.get("FAKE_ENGINE_COMPLETION_FILE")
    if live and os.path.exists(live):
        with open(live, encoding="utf-8") as f:
            return json.load(f)
    with LOCK:
        index = STATE["completions_served"]
        STATE["completions_served"] += 1
    listed = SCRIPT.get("completions")
    if listed:
        return listed[min(index, len(listed) - 1)]
    return SCRIPT.get("completion", {"content": ["你", "好"]})


class Slot:
    """What the one slot holds, as text (one character per token), kept in
    pieces so that a long stream adds to it in constant time."""

    def __init__(self):
        self.lock = threading.Lock()
        self.parts = []

    def text(self):
        with self.lock:
            joined = "".join(self.parts)
            self.parts = [joined]
            return joined

    def replace(self, text):
        with self.lock:
            self.parts = [text]

    def begin(self, prompt):
        """Takes a prompt; returns how much of it was cached."""
        held = self.text()
        cached = 0
        for a, b in zip(held, prompt):
            if a != b:
                break
            cached += 1
        self.replace(prompt)
        return cached

    def add(self, text):
        if text:
            with self.lock:
                self.parts.append(text)


SLOT = Slot()
SLOT_HEADER = b"FAKE-SLOT\n"


def rendered_prompt(body):
    try:
        messages = json.loads(body).get("messages", [])
    except ValueError:
        return ""
    out = []
    for m in messages:
        content = m.get("content")
        if isinstance(content, list):
            content = "".join(p.get("text", "") if p.get("type") == "text" else "[image]" for p in content)
        out.append("<|%s|>%s" % (m.get("role"), content or ""))
    return "".join(out) + "<|assistant|>"


def progress_line(cached, total):
    record = {"choices": [{"index": 0, "delta": {"role": "assistant", "content": None}, "finish_reason": None}],
              "object": "chat.completion.chunk",
              "prompt_progress": {"total": total, "cache": cached, "processed": total, "time_ms": 1}}
    return "data: " + json.dumps(record, separators=(",", ":"))


def timings_line(cached, read, predicted):
    record = {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}], "object": "chat.completion.chunk",
              "timings": {"cache_n": cached, "prompt_n": read, "predicted_n": predicted}}
    return "data: " + json.dumps(record, separators=(",", ":"))


def event_line(delta):
    record = {"choices": [{"index": 0, "delta": delta, "finish_reason": None}],
              "object": "chat.completion.chunk"}
    return "data: " + json.dumps(record, ensure_ascii=False, separators=(",", ":"))


@functools.lru_cache(maxsize=256)
def generated_text(line):
    """The text an event line adds to what the slot holds."""
    if not line.startswith("data: {"):
        return ""
    try:
        delta = json.loads(line[len("data: "):])["choices"][0]["delta"]
    except (ValueError, KeyError, IndexError, TypeError):
        return ""
    return (delta.get("reasoning_content") or "") + (delta.get("content") or "")


def planned_lines(completion):
    for text in completion.get("reasoning", []):
        yield event_line({"reasoning_content": text})
    for text in completion.get("content", []):
        yield event_line({"content": text})
    for item in completion.get("events", []):
        yield item if isinstance(item, str) else event_line(item)
    repeat = completion.get("repeat")
    if repeat:
        line = event_line({"content": repeat.get("content", "x")})
        for _ in range(int(repeat.get("count", 0))):
            yield line
    huge = completion.get("huge_line_bytes")
    if huge:
        yield "data: " + "x" * int(huge)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-llama-server"

    def setup(self):
        super().setup()
        if self.connection.family == socket.AF_UNIX:
            append_line("FAKE_ENGINE_CONNECTIONS_FILE", "unix:%d" % self.connection.fileno())
            return
        # llama-server's events go out as they are made; without this, Nagle's
        # algorithm holds the first event behind the head until the client's
        # delayed acknowledgement, adding 40 ms to every answer's first piece.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        append_line("FAKE_ENGINE_CONNECTIONS_FILE", "%s:%d" % self.client_address)

    def address_string(self):
        return self.client_address[0] if self.client_address else "unix"

    def log_message(self, format, *args):
        # Like llama-server, health probes are not logged: the runtime reads
        # a growing log as loading progress.
        if getattr(self, "path", "") == "/health":
            return
        sys.stderr.write("fake-engine: " + (format % args) + "\n")

    def do_GET(self):
        if self.path != "/health":
            self.send_text(404, "not found")
            return
        ready_after = SCRIPT.get("ready_after_ms", 0)
        since = (time.monotonic() - STATE["listening_at"]) * 1000
        if ready_after < 0 or since < ready_after:
            self.send_text(503, '{"error":{"code":503,"message":"Loading model"}}')
        else:
            self.send_text(200, '{"status":"ok"}')

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        if self.path.startswith("/slots/0?action="):
            kind = self.path[len("/slots/0?action="):]
            append_line("FAKE_ENGINE_ACTIVITY_FILE", "begin " + kind)
            try:
                self.slot_action(kind, body)
            finally:
                append_line("FAKE_ENGINE_ACTIVITY_FILE", "end " + kind)
            return
        if self.path != "/v1/chat/completions":
            self.send_text(404, "not found")
            return
        try:
            progress = bool(json.loads(body).get("return_progress"))
        except (ValueError, AttributeError):
            progress = False
        append_line("FAKE_ENGINE_REQUESTS_FILE", body)
        append_line("FAKE_ENGINE_REQUEST_SIZES_FILE", str(length))
        completion = next_completion()
        status = int(completion.get("status", 200))
        if status != 200:
            if completion.get("then") == "die":
                self.send_text_and_die(status, completion.get("body", ""))
            self.send_text(status, completion.get("body", ""))
            return
        append_line("FAKE_ENGINE_ACTIVITY_FILE", "begin completion")
        try:
            self.stream(completion, rendered_prompt(body), progress)
        finally:
            append_line("FAKE_ENGINE_ACTIVITY_FILE", "end completion")

    def send_json(self, status, record):
        data = json.dumps(record).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def slot_action(self, kind, body):
        folder = option(STATE["argv"], ("--slot-save-path",), "")
        if not folder:
            self.send_json(501, {"error": {"code": 501, "message": "This server does not support slots action.",
                                           "type": "not_supported_error"}})
            return
        time.sleep(SCRIPT.get("slot_action_delay_ms", 0) / 1000.0)
        name = json.loads(body).get("filename", "")
        path = os.path.join(folder, name)
        if kind == "save":
            text = SLOT.text()
            with open(path, "wb") as f:
                f.write(SLOT_HEADER + text.encode("utf-8"))
            self.send_json(200, {"id_slot": 0, "filename": name, "n_saved": len(text),
                                 "n_written": os.path.getsize(path), "timings": {"save_ms": 1.0}})
            return
        if kind != "restore":
            self.send_text(400, "unknown action")
            return
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            data = b""
        if not data.startswith(SLOT_HEADER):
            SLOT.replace("")
            self.send_json(400, {"error": {"code": 400, "type": "invalid_request_error",
                                           "message": "Unable to restore slot: invalid slot save file"}})
            return
        try:
            text = data[len(SLOT_HEADER):].decode("utf-8")
        except UnicodeDecodeError:
            sys.stderr.write("fake-engine: broken slot file, aborting\n")
            sys.stderr.flush()
            os._exit(134)
        SLOT.replace(text)
        self.send_json(200, {"id_slot": 0, "filename": name, "n_restored": len(text), "n_read": len(data),
                             "timings": {"restore_ms": 1.0}})

    def send_text(self, status, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_text_and_die(self, status, text):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data) + 100))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        os._exit(3)

    def send_chunk(self, text):
        data = text.encode("utf-8")
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def stream(self, completion, prompt, progress):
        cached = SLOT.begin(prompt)
        predicted = 0
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        delay = completion.get("delay_ms", 0) / 1000.0
        try:
            if progress:
                self.send_chunk(progress_line(cached, len(prompt)) + "\n\n")
            for line in planned_lines(completion):
                if delay:
                    time.sleep(delay)
                self.send_chunk(line + "\n\n")
                piece = generated_text(line)
                SLOT.add(piece)
                predicted += len(piece)
            ending = completion.get("then", "close")
            if ending == "die":
                os._exit(3)
            if ending == "drop":
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            if completion.get("done", True):
                self.send_chunk(timings_line(cached, len(prompt) - cached, predicted) + "\n\n")
                self.send_chunk("data: [DONE]\n\n")
            if ending == "hang":
                while True:
                    time.sleep(0.05)
                    self.send_chunk(": keep-alive\n\n")
            self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


def install_signals():
    if SCRIPT.get("ignore_sigint"):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    else:
        status = int(SCRIPT.get("sigint_exit", 0))
        signal.signal(signal.SIGINT, lambda *_: os._exit(status))
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))


def schedule_exit():
    after = SCRIPT.get("exit_after_ms")
    if after is None:
        return
    status = int(SCRIPT.get("exit_status", 1))

    def leave():
        time.sleep(after / 1000.0)
        sys.stderr.write("fake-engine: exiting with status %d\n" % status)
        sys.stderr.flush()
        os._exit(status)

    threading.Thread(target=leave, daemon=True).start()


def exit_with_parent():
    """A runtime killed with SIGKILL cannot stop its engine; a real llama-server
    would be reaped with the process group, but tests often kill only the
    runtime. Leaving when the parent goes keeps such tests from orphaning us."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def list_devices():
    append_line("FAKE_ENGINE_LISTINGS_FILE", "list")
    behaviour = SCRIPT.get("list_devices")
    if behaviour == "crash":
        os.kill(os.getpid(), signal.SIGSEGV)
    if behaviour == "hang":
        while True:
            time.sleep(1)
    if behaviour == "garbage":
        print("error: invalid argument: --list-devices")
        sys.exit(1)
    sys.stderr.write("load_backend: loaded fake backend\n")
    print("Available devices:")
    devices = SCRIPT.get("devices", [])
    if not devices:
        print("  (none)")
    for d in devices:
        print("  %s: %s (%d MiB, %d MiB free)" % (d["name"], d["description"], d["memory_mib"], d["free_mib"]))
    sys.exit(0)


def log_while_loading():
    """Progress lines while the model "loads", as llama-server writes them."""
    every = SCRIPT.get("log_every_ms")
    if not every:
        return

    def chatter():
        while True:
            time.sleep(every / 1000.0)
            sys.stderr.write("fake-engine: loading\n")
            sys.stderr.flush()

    threading.Thread(target=chatter, daemon=True).start()


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def server_bind(self):
        socketserver.UnixStreamServer.server_bind(self)
        self.server_name, self.server_port = "localhost", 0


def listen(host, port):
    if host.endswith(".sock"):
        return UnixHTTPServer(host, Handler)
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    return ThreadingHTTPServer((host, port), Handler)


def main():
    argv = sys.argv[1:]
    if "--list-devices" in argv:
        list_devices()
    STATE["argv"] = argv
    exit_with_parent()
    vk = {k: v for k, v in os.environ.items() if k.startswith("VK_")}
    append_line("FAKE_ENGINE_ENV_FILE", json.dumps(vk, sort_keys=True))
    append_line("FAKE_ENGINE_ARGS_FILE", json.dumps(argv, ensure_ascii=False))
    install_signals()
    sys.stderr.write("fake-engine: started with %s\n" % " ".join(argv))
    if "stderr" in SCRIPT:
        sys.stderr.write(SCRIPT["stderr"] + "\n")
    sys.stderr.flush()
    if "signal_at_start" in SCRIPT:
        os.kill(os.getpid(), int(SCRIPT["signal_at_start"]))
    if "exit_at_start" in SCRIPT:
        os._exit(int(SCRIPT["exit_at_start"]))
    schedule_exit()
    log_while_loading()
    listen_after = SCRIPT.get("listen_after_ms", 0)
    if listen_after:
        time.sleep(listen_after / 1000.0)
    host = option(argv, ("--host",), "127.0.0.1")
    port = int(option(argv, ("--port",), "8080"))
    server = listen(host, port)
    STATE["listening_at"] = time.monotonic()
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    main()
