#!/usr/bin/env python3
"""Vision memory: llama-server with and without the image component.

The runtime passes --mmproj whenever a model's image component is installed,
text questions included, so that text and image questions share one engine.
This measures what that costs: the real llama-server on the bench-shape model
(velmo-tiny-model --shape bench, 1024 wide) with the runtime's arguments,
started without the component (the anchor) and with a generated one of a real
one's size (velmo-tiny-model --shape bench --vision: Qwen3.5 4B's encoder,
random weights). For each start: the load time (start until /health answers
200), then RSS and PSS from /proc/<pid>/smaps_rollup after loading and after a
short text question; with the component, also after image questions of two
sizes (the encoder's working memory grows with the image). Starts take turns, so that a change in the
machine's load hits both alike.

Usage: vision_memory.py <llama-server> <model.gguf> <mmproj.gguf>
"""

import base64
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

ROUNDS = int(os.environ.get("VELMO_BENCH_ROUNDS", "2"))
CONTEXT = 32768
# 32x32 patches (256 image tokens after the merger), then 64x64 (1024).
IMAGE_SIDES = (512, 1024)
MIB = 2**20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def memory(pid):
    """RSS, PSS and PSS of anonymous memory in bytes, and the peak RSS."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                fields[parts[0].rstrip(":")] = int(parts[1]) * 1024
    with open(f"/proc/{pid}/status") as f:
        peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
    return {"rss": fields["Rss"], "pss": fields["Pss"], "anon": fields["Pss_Anon"], "peak": peak}


def png(side):
    """A small RGB picture with some variation, as a PNG file."""
    rows = b"".join(b"\x00" + bytes(v for x in range(side) for v in ((x * 7 + y * 3) % 256, (x * y) % 256,
                                                                        (x + y) % 256)) for y in range(side))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


class Engine:
    def __init__(self, server, model, vision, state_folder):
        self.port = free_port()
        # The runtime's arguments (runtime/engine/manager.cpp), on a loopback
        # port instead of its socket; no devices are listed on this machine.
        args = [server, "--model", model, "--host", "127.0.0.1", "--port", str(self.port),
                "--ctx-size", str(CONTEXT), "--jinja", "--n-gpu-layers", "99", "--no-webui"]
        if vision:
            args += ["--mmproj", vision]
        args += ["--parallel", "1", "--cache-ram", "0", "--slot-save-path", state_folder]
        start = time.monotonic()
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_ok(start)
        self.load = time.monotonic() - start

    def wait_ok(self, start, limit=300):
        while time.monotonic() - start < limit:
            if self.proc.poll() is not None:
                raise RuntimeError(f"llama-server exited with {self.proc.returncode}")
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=2) as answer:
                    if answer.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.01)
        raise RuntimeError("llama-server did not become ready")

    def ask(self, content):
        """Seconds for one answer of a few tokens, and the prompt tokens read."""
        body = {"messages": [{"role": "user", "content": content}], "max_tokens": 16,
                "chat_template_kwargs": {"enable_thinking": False}}
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/v1/chat/completions",
                                         json.dumps(body).encode(), {"Content-Type": "application/json"})
        start = time.monotonic()
        with urllib.request.urlopen(request, timeout=600) as answer:
            usage = json.load(answer)["usage"]
        return time.monotonic() - start, usage["prompt_tokens"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def measure(server, model, vision, work):
    folder = tempfile.mkdtemp(dir=work)
    engine = Engine(server, model, vision, folder)
    try:
        result = {"load": engine.load, "loaded": memory(engine.proc.pid)}
        engine.ask("你好，请用一句话介绍你自己。")
        result["text"] = memory(engine.proc.pid)
        for side in IMAGE_SIDES if vision else ():
            url = "data:image/png;base64," + base64.b64encode(png(side)).decode()
            seconds, tokens = engine.ask([{"type": "text", "text": "这张图里有什么？"},
                                          {"type": "image_url", "image_url": {"url": url}}])
            result[side] = (seconds, tokens, memory(engine.proc.pid))
        return result
    finally:
        engine.stop()


def mib(value):
    return f"{value / MIB:.0f} MiB"


def describe(m):
    return f"RSS {mib(m['rss'])}, PSS {mib(m['pss'])} (anonymous {mib(m['anon'])}), peak RSS {mib(m['peak'])}"


def main():
    server, model, vision = sys.argv[1:4]
    vision_bytes = os.path.getsize(vision)
    print(f"vision-memory: model file {mib(os.path.getsize(model))}, image component {mib(vision_bytes)} "
          f"({vision_bytes} bytes); context {CONTEXT}, {os.environ.get('LLAMA_ARG_THREADS', '?')} threads")
    work = tempfile.mkdtemp(prefix="velmo-vision-memory-")
    runs = {"without": [], "with": []}
    try:
        for round_index in range(ROUNDS):
            for name, component in (("without", ""), ("with", vision)):
                r = measure(server, model, component, work)
                runs[name].append(r)
                print(f"vision-memory: round {round_index + 1} {name} --mmproj: load {r['load']:.2f} s")
                print(f"vision-memory:   after loading:         {describe(r['loaded'])}")
                print(f"vision-memory:   after a text question: {describe(r['text'])}")
                for side in IMAGE_SIDES if component else ():
                    seconds, tokens, m = r[side]
                    print(f"vision-memory:   after an image question ({side}x{side}, {tokens} prompt tokens, "
                          f"{seconds:.1f} s): {describe(m)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(name, stage, field):
        return statistics.median(r[stage][field] for r in runs[name])

    for stage, what in (("loaded", "after loading"), ("text", "after a text question")):
        for field in ("rss", "pss"):
            anchor, cost = median("without", stage, field), median("with", stage, field)
            print(f"vision-memory: {what}, {field.upper()}: {mib(cost)} with, {mib(anchor)} without = "
                  f"+{mib(cost - anchor)} ({cost / anchor:.2f}x); the difference is "
                  f"{(cost - anchor) / vision_bytes:.2f}x the component's file (median of {ROUNDS})")
    anchor = median("without", "text", "rss")
    for side in IMAGE_SIDES:
        cost = statistics.median(r[side][2]["rss"] for r in runs["with"])
        print(f"vision-memory: after a {side}x{side} image question, RSS: {mib(cost)} = +{mib(cost - anchor)} over "
              f"the text-only engine after its text question ({(cost - anchor) / vision_bytes:.2f}x the "
              f"component's file)")
    load_without = statistics.median(r["load"] for r in runs["without"])
    load_with = statistics.median(r["load"] for r in runs["with"])
    print(f"vision-memory: load {load_with:.2f} s with, {load_without:.2f} s without = +{load_with - load_without:.2f} s "
          f"({load_with / load_without:.2f}x)")


if __name__ == "__main__":
    main()
