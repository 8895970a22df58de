#!/usr/bin/env python3
"""First piece against history size: the time from posting a question to its
first piece with a history of 1,000 chats (about 20 MB of chats.json, which
is saved before the client hears anything) against an empty history, in the
same run, with an engine that reads the prompt in about 150 ms (the fake
engine, waiting 150 ms before its first piece).

Usage: first_piece.py <velmo-runtime> <fake_engine.py>
"""

import json
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velmo_runtime import Runtime  # noqa: E402

MODEL = "deepseek-r1-8b-q4"
MODEL_FILE = "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf"
ROUNDS = 15
SCRIPT = {"completion": {"content": ["答"], "delay_ms": 150}}


def chat(index):
    chat_id = f"{index:024x}"
    messages = []
    for n in range(10):
        text = "".join(f"第{index}个会话第{n}条消息的第{i}句话。" for i in range(44))  # about 2 KB
        messages.append({"id": f"{index:012x}{n:012x}", "role": "assistant" if n % 2 else "user",
                         "content": text, "created_at": "2026-01-01T00:00:00Z"})
    return chat_id, {"id": chat_id, "title": f"会话{index}", "model": MODEL, "created_at": "2026-01-01T00:00:00Z",
                     "updated_at": "2026-01-01T00:00:00Z", "messages": messages}


def prepare(home, chats, engine):
    os.makedirs(os.path.join(home, "models"), exist_ok=True)
    open(os.path.join(home, "models", MODEL_FILE), "w").close()
    with open(os.path.join(home, "chats.json"), "w", encoding="utf-8") as f:
        json.dump(dict(chat(i) for i in range(chats)), f, ensure_ascii=False, indent=2)
    return Runtime(sys.argv[1], home, engine)


def main():
    fake_engine = sys.argv[2]
    work = tempfile.mkdtemp(prefix="velmo-first-piece-")
    runtimes = []
    try:
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump(SCRIPT, f)
        engine = os.path.join(work, "llama-server")
        with open(engine, "w") as f:
            f.write(f"#!/bin/sh\nexport FAKE_ENGINE_SCRIPT='{script}'\nexec python3 '{fake_engine}' \"$@\"\n")
        os.chmod(engine, 0o700)
        empty = prepare(os.path.join(work, "empty"), 0, engine)
        runtimes.append(empty)
        full = prepare(os.path.join(work, "full"), 1000, engine)
        runtimes.append(full)
        size = os.path.getsize(os.path.join(work, "full", "chats.json"))
        times = {"empty": [], "full": []}
        targets = {}
        for name, runtime in (("empty", empty), ("full", full)):
            targets[name] = runtime.create_chat(MODEL)
            runtime.ask(targets[name], "预热", MODEL, stop_at_first_piece=False)  # starts the engine
        for n in range(ROUNDS):
            for name, runtime in (("empty", empty), ("full", full)):
                seconds, types = runtime.ask(targets[name], f"第{n}问", MODEL, stop_at_first_piece=False)
                assert types[-1] == "done", types
                times[name].append(seconds)
        e, f = statistics.median(times["empty"]), statistics.median(times["full"])
        print(f"first-piece: median of {ROUNDS}: empty history {e * 1000:.0f} ms, "
              f"1,000 chats ({size / 2**20:.1f} MiB chats.json) {f * 1000:.0f} ms")
        print(f"first-piece: 1,000 chats / empty = {f / e:.2f} (goal <= 1.1)")
    finally:
        for runtime in runtimes:
            runtime.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
