#!/usr/bin/env python3
"""Scale benchmark: long histories and large uploads against the runtime.

Each row measures the runtime and its anchor in the same run and prints the
ratio beside its goal:

  first piece     time from posting a question to its first answer piece,
                  with a history of 1,000 (and 10,000) chats against an
                  empty store
  streaming writes
                  bytes the runtime writes to disk while a 10 s answer
                  streams into that history (the whole question, from post
                  to "done")
  upload          a question with three 13.9 MB images: time from sending
                  the (already encoded) body to the "loading" line against
                  Python's json.loads of the same body (medians of three)
  upload memory   peak resident memory above idle for that question, engine
                  request included, against the body's size
  history memory  the same question as the third of a chat (nine images in
                  the history): peak above idle against the engine request

Usage: scale.py <velmo-runtime> <fake_engine.py>
Environment: VELMO_BENCH_BIG_HISTORY=0 leaves out the 10,000-chat rows;
VELMO_BENCH_SCALE_ROWS picks rows ("first,writes,uploads", the default).
"""

import base64
import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TEXT_MODEL = "deepseek-r1-8b-q4"
TEXT_MODEL_FILE = "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf"
IMAGE_MODEL = "gemma4-e4b-q4"
IMAGE_MODEL_FILES = ("gemma-4-E4B-it-Q4_K_M.gguf", "gemma-4-E4B-it-mmproj-Q8_0.gguf")
IMAGE_BYTES = 13_900_000
FIRST_PIECE_ROUNDS = 9
MB = 1e6


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def paragraph(seed):
    pieces = ["本地模型回答问题时，", "所有数据都留在这台电脑上。", "Use <b>tags</b> & \"quotes\"; ",
              "代码示例：for (int i = 0; i < n; ++i) {}\n", "第二段落，包含一些较长的说明文字。"]
    text = ""
    i = 0
    while len(text.encode()) < 620:
        text += pieces[(seed + i) % 5]
        i += 1
    return text


def write_history(path, chats):
    """A chats.json of `chats` chats with 20 messages each (about 19 KB a chat)."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("{")
        for c in range(chats):
            chat_id = "%024x" % (c * 7919 + 1)
            messages = []
            for m in range(20):
                user = m % 2 == 0
                message = {"id": chat_id + str(m), "role": "user" if user else "assistant",
                           "content": paragraph(c + m)}
                if not user:
                    message["thinking"] = paragraph(m)[:80]
                    message["model"] = TEXT_MODEL
                message["created_at"] = "2025-07-18T10:40:45.123456789Z"
                messages.append(message)
            chat = {"id": chat_id, "title": "一个会话标题 %d" % c, "model": TEXT_MODEL,
                    "created_at": "2025-07-18T10:40:45.1234Z", "updated_at": "2025-07-18T10:40:45.1234Z",
                    "messages": messages}
            f.write(("," if c else "") + "\n  " + json.dumps(chat_id) + ": ")
            f.write(json.dumps(chat, ensure_ascii=False, indent=2).replace("\n", "\n  "))
        f.write("\n}" if chats else "}")
    os.chmod(path, 0o600)


class Runtime:
    def __init__(self, runtime, fake_engine, work, name, script, chats=0):
        self.home = os.path.join(work, name)
        models = os.path.join(self.home, "models")
        os.makedirs(models)
        for filename in (TEXT_MODEL_FILE,) + IMAGE_MODEL_FILES:
            open(os.path.join(models, filename), "w").close()
        if chats:
            write_history(os.path.join(self.home, "chats.json"), chats)
        script_file = os.path.join(work, name + "-script.json")
        with open(script_file, "w") as f:
            json.dump(script, f)
        self.sizes_file = os.path.join(work, name + "-request-sizes")
        engine = os.path.join(work, name + "-llama-server")
        python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else "python3"
        with open(engine, "w") as f:
            f.write(f"#!/bin/sh\nexport FAKE_ENGINE_SCRIPT='{script_file}' "
                    f"FAKE_ENGINE_REQUEST_SIZES_FILE='{self.sizes_file}'\n"
                    f"exec {python} '{fake_engine}' \"$@\"\n")
        os.chmod(engine, 0o700)
        self.port = free_port()
        self.proc = subprocess.Popen([runtime, "-listen", f"127.0.0.1:{self.port}", "-home", self.home,
                                      "-llama-server", engine],
                                     stderr=subprocess.DEVNULL, env={**os.environ, "VELMO_TOKEN": ""})
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                if self.call("GET", "/v1/health")[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        else:
            raise RuntimeError("the runtime did not start")

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request(method, path, body, {"Content-Type": "application/json"} if body else {})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, data

    def create_chat(self, model):
        status, data = self.call("POST", "/v1/chats", json.dumps({"model": model}))
        assert status == 201, (status, data)
        return json.loads(data)["id"]

    def ask(self, chat_id, body):
        """Seconds from posting until "loading", the first piece and "done"."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        start = time.monotonic()
        conn.request("POST", f"/v1/chats/{chat_id}/messages", body, {"Content-Type": "application/json"})
        resp = conn.getresponse()
        times = {}
        for line in resp:
            event = json.loads(line)
            kind = event["type"]
            if kind == "message":
                times.setdefault("piece", time.monotonic() - start)
                continue
            times.setdefault(kind, time.monotonic() - start)
            if kind == "error":
                raise RuntimeError(event["error"])
        conn.close()
        assert resp.status == 200 and "done" in times, (resp.status, times)
        return times

    def question(self, content, model=TEXT_MODEL, images=()):
        body = {"content": content, "model": model}
        if images:
            body["attachments"] = [{"name": f"photo{i}.png", "media_type": "image/png", "data": data}
                                   for i, data in enumerate(images)]
        return json.dumps(body)

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise KeyError(field)

    def written(self):
        with open(f"/proc/{self.proc.pid}/io") as f:
            return dict(line.split(": ") for line in f.read().splitlines())["write_bytes"]

    def reset_peak(self):
        """Starts a new peak: the kernel sets the high-water mark to the current size."""
        with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
            f.write("5")
        return self.status("VmRSS")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def first_piece(runtime, fake_engine, work, chats):
    rt = Runtime(runtime, fake_engine, work, f"first-{chats}", {"completion": {"content": ["你", "好"]}}, chats)
    try:
        chat_id = rt.create_chat(TEXT_MODEL)
        rt.ask(chat_id, rt.question("热身"))  # loads the engine
        times = []
        for i in range(FIRST_PIECE_ROUNDS):
            chat_id = rt.create_chat(TEXT_MODEL)
            times.append(rt.ask(chat_id, rt.question(f"第 {i} 个问题"))["piece"])
        return statistics.median(times)
    finally:
        rt.stop()


def streaming_writes(runtime, fake_engine, work, chats):
    """Bytes written for one question whose answer streams for about 10 s."""
    script = {"completion": {"content": ["字"] * 1000, "delay_ms": 10}}
    rt = Runtime(runtime, fake_engine, work, f"writes-{chats}", script, chats)
    try:
        chat_id = rt.create_chat(TEXT_MODEL)
        before = int(rt.written())
        times = rt.ask(chat_id, rt.question("写一篇长文"))
        return int(rt.written()) - before, times["done"], os.path.getsize(os.path.join(rt.home, "chats.json"))
    finally:
        rt.stop()


def uploads(runtime, fake_engine, work):
    images = [base64.b64encode(random.randbytes(IMAGE_BYTES)).decode() for _ in range(3)]
    rt = Runtime(runtime, fake_engine, work, "uploads", {"completion": {"content": ["好"]}})
    try:
        body = rt.question("这三张图片有什么不同？", IMAGE_MODEL, images)
        parses = []
        for _ in range(3):
            start = time.monotonic()
            json.loads(body)
            parses.append(time.monotonic() - start)
        parse = statistics.median(parses)
        # Encoded once beforehand: turning 56 MB of text into bytes costs the
        # client as long as the anchor, and that is not the runtime's time.
        body = body.encode()

        warm = rt.create_chat(IMAGE_MODEL)
        rt.ask(warm, rt.question("热身", IMAGE_MODEL))  # loads the engine with its image component
        chat_id = rt.create_chat(IMAGE_MODEL)
        rows = []
        for turn in range(3):
            idle = rt.reset_peak()
            times = rt.ask(chat_id, body)
            peak = rt.status("VmHWM") - idle
            with open(rt.sizes_file) as f:
                request = int(f.read().split()[-1])
            rows.append((times["loading"], peak, request))
        return len(body), parse, rows
    finally:
        rt.stop()


def upload_rows(runtime, fake_engine, work):
    body, parse, rows = uploads(runtime, fake_engine, work)
    # Time to "loading" does not depend on the history: the median of all three questions.
    loading = statistics.median(row[0] for row in rows)
    _, peak, request = rows[0]
    print(f"scale: upload of three {IMAGE_BYTES / MB:.1f} MB images ({body / MB:.1f} MB body): loading after "
          f"{loading * 1000:.0f} ms vs json.loads {parse * 1000:.0f} ms = {loading / parse:.2f}x (goal <= 1.0)")
    print(f"scale: upload memory: {peak / MB:.0f} MB above idle for a {body / MB:.1f} MB body = "
          f"{peak / body:.2f}x (goal <= 2)")
    loading, peak, request = rows[2]
    print(f"scale: third question of the chat (9 images): {peak / MB:.0f} MB above idle for a "
          f"{request / MB:.0f} MB engine request = {peak / request:.2f}x (goal <= 2)")


def main():
    runtime, fake_engine = sys.argv[1], sys.argv[2]
    histories = (1000, 10000) if os.environ.get("VELMO_BENCH_BIG_HISTORY", "1") != "0" else (1000,)
    rows = os.environ.get("VELMO_BENCH_SCALE_ROWS", "first,writes,uploads").split(",")
    work = tempfile.mkdtemp(prefix="velmo-scale-")
    try:
        if "first" in rows:
            empty = first_piece(runtime, fake_engine, work, 0)
            for chats in histories:
                long = first_piece(runtime, fake_engine, work, chats)
                print(f"scale: first piece, {chats} chats vs an empty store: {long * 1000:.1f} ms vs "
                      f"{empty * 1000:.1f} ms = {long / empty:.2f}x (goal <= 1.5)", flush=True)
        if "writes" in rows:
            for chats in histories:
                written, seconds, size = streaming_writes(runtime, fake_engine, work, chats)
                print(f"scale: streaming writes, {chats} chats ({size / MB:.1f} MB chats.json): {written / MB:.1f} MB "
                      f"in a {seconds:.1f} s answer = {written / size:.2f}x the file "
                      f"(goal <= 60 MB for 1,000 chats)", flush=True)
        if "uploads" in rows:
            upload_rows(runtime, fake_engine, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
