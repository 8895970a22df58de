#!/usr/bin/env python3
"""Prompt-state benchmark: returning to a chat against staying in it.

Through velmo-runtime and the real llama-server, on a generated model of a
realistic shape (velmo-tiny-model --shape bench: Qwen3-shaped, 330M
parameters, 24 KiB of KV cache per token), with three distinct chats of
about 8k, 8k and 18k tokens. Every time is the time from posting a question
to its first piece; every answer is stopped at its first piece, and the next question follows at
once unless said otherwise (the worst case: the chat just left is saved
before the return can restore). The anchor
of a return is the next question in the same chat, asked right after it (the
user stays in the chat): measured next to each other, the two see the same
load on the machine. The engine's own report of the prompt tokens it read
comes from the runtime's log.

Usage: prompt_state.py <velmo-runtime> <llama-server> <model.gguf>
"""

import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velmo_runtime import Runtime  # noqa: E402

MODEL = "qwen3.5-4b-q4"  # answers without thinking; its weights file is our model
MODEL_FILE = "Qwen3.5-4B-Q4_K_M.gguf"
CONTEXT = 32768
# About 0.9 tokens per character of this text.
CHATS = {"a" * 24: ("山川", 9500), "b" * 24: ("江河", 9500), "c" * 24: ("星辰", 23000)}
NAMES = {"a" * 24: "A (8k)", "b" * 24: "B (8k)", "c" * 24: "C (18k)"}


def history(chat_id, topic, characters):
    messages, n = [], 0
    while sum(len(m["content"]) for m in messages) < characters:
        text = "".join(f"{topic}第{n * 100 + i}段，说的是{topic}的第{i}件事。" for i in range(60))
        role = "assistant" if n % 2 else "user"
        message = {"id": f"{chat_id[:8]}{n:016x}", "role": role, "content": text,
                   "created_at": "2026-01-01T00:00:00Z"}
        if role == "assistant":
            message["model"] = MODEL
        messages.append(message)
        n += 1
    if messages[-1]["role"] == "user":
        messages.append({"id": f"{chat_id[:8]}{n:016x}", "role": "assistant", "content": "好的。", "model": MODEL,
                         "created_at": "2026-01-01T00:00:00Z"})
    return {"id": chat_id, "title": topic, "model": MODEL, "created_at": "2026-01-01T00:00:00Z",
            "updated_at": "2026-01-01T00:00:00Z", "messages": messages}


def prepare_home(home, model):
    os.makedirs(os.path.join(home, "models"), exist_ok=True)
    os.symlink(model, os.path.join(home, "models", MODEL_FILE))
    chats = {cid: history(cid, topic, size) for cid, (topic, size) in CHATS.items()}
    with open(os.path.join(home, "chats.json"), "w", encoding="utf-8") as f:
        json.dump(chats, f, ensure_ascii=False, indent=2)
    with open(os.path.join(home, "settings.json"), "w") as f:
        json.dump({"context_length": CONTEXT}, f)


class Bench:
    def __init__(self, runtime_bin, server, home):
        self.runtime_bin, self.server, self.home = runtime_bin, server, home
        self.runtime = None
        self.question = 0

    def start(self):
        self.runtime = Runtime(self.runtime_bin, self.home, self.server)

    def ask(self, chat):
        """(seconds to the first piece, prompt tokens read, cached) for one question."""
        self.question += 1
        seconds, types = self.runtime.ask(chat, f"第{self.question}个问题：接着说。", MODEL)
        assert seconds is not None, types
        reads = re.findall(rf"answer_tokens chat={chat} read=(\d+) cached=(\d+)", self.runtime.log())
        read, cached = map(int, reads[-1])
        return seconds, read, cached

    def engine_pid(self):
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if ppid == self.runtime.proc.pid and b"llama-server" in cmdline:
                return int(pid)
        return None


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def state_bytes_per_token(home):
    for folder, _, files in os.walk(os.path.join(home, "prompt-cache")):
        for name in files:
            if name.endswith(".json"):
                with open(os.path.join(folder, name)) as f:
                    manifest = json.load(f)
                return manifest["bytes"] / manifest["tokens"]
    return 0


def main():
    runtime_bin, server, model = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="velmo-prompt-state-")
    home = os.path.join(work, "home")
    bench = Bench(runtime_bin, server, home)
    try:
        prepare_home(home, model)
        bench.start()
        started = time.monotonic()
        warm = bench.runtime.create_chat(MODEL)
        load, _ = bench.runtime.ask(warm, "你好", MODEL)
        a, b, c = CHATS

        cold = {}
        returns = []  # (what, chat, (seconds, read, cached) of the return, the same of its anchor)

        def returning(what, chat, pause=0):
            time.sleep(pause)  # the user reads the last answer before going on
            back = bench.ask(chat)
            returns.append((what, chat, back, bench.ask(chat)))

        rss_first = 0
        for chat in (a, b, c):
            cold[chat] = bench.ask(chat)
            if not rss_first:
                rss_first = rss_bytes(bench.engine_pid())
            bench.ask(chat)  # staying once, so the next return has a saved state to come back to
            if chat == b:
                returning("first return A->B->A", a)
        returning("A->B->C->A", a)
        for _ in range(2):
            for chat in (b, c, a):
                returning("steady return", chat)
        # Idle for a few seconds, the engine has saved the chat it holds: the
        # next switch only restores.
        for chat in (b, c, a):
            returning("steady return after 4 s of reading", chat, pause=4)
        pid = bench.engine_pid()
        rss = rss_bytes(pid) if pid else 0
        per_token = state_bytes_per_token(home)

        log = bench.runtime.log()
        bench.runtime.stop()
        bench.start()
        load_again, _ = bench.runtime.ask(warm, "再来", MODEL)
        returning("return after an engine restart", a)
        total = time.monotonic() - started

        print(f"prompt-state: model load {load:.2f} s; after the restart {load_again:.2f} s (reported apart)")
        for chat in (a, b, c):
            s, read, _ = cold[chat]
            print(f"prompt-state: {NAMES[chat]}: first question {s:.2f} s ({read} tokens read)")
        ratios = {}
        for what, chat, (s, read, cached), (anchor, anchor_read, _) in returns:
            ratio = s / anchor
            ratios.setdefault(what, []).append(ratio)
            limit = anchor_read + 64
            print(f"prompt-state: {what} to {NAMES[chat]}: {s:.3f} s, anchor {anchor:.3f} s = {ratio:.2f}x; "
                  f"read {read} tokens (anchor's + 64 = {limit}: {'ok' if read <= limit else 'OVER'}), "
                  f"cached {cached}")
        goals = {"first return A->B->A": 1.3, "A->B->C->A": 1.3, "steady return": 1.2,
                 "steady return after 4 s of reading": 1.2, "return after an engine restart": 1.5}
        for what, goal in goals.items():
            median = statistics.median(ratios[what])
            print(f"prompt-state: {what}: median {median:.2f}x, worst {max(ratios[what]):.2f}x "
                  f"(goal <= {goal}: {'ok' if median <= goal else 'over goal'})")
        # Every anchor is a question asked at once after a stopped answer in
        # the same chat: it must read only the new tokens, never the history
        # (the shortest here is about 8k tokens).
        anchor_reads = [anchor_read for _, _, _, (_, anchor_read, _) in returns]
        print(f"prompt-state: a stop then a question in the same chat: read at most {max(anchor_reads)} tokens "
              f"(goal: the new tokens only, <= 256: {'ok' if max(anchor_reads) <= 256 else 'READ THE HISTORY'})")
        kv = per_token * CONTEXT
        model_bytes = os.path.getsize(model)
        print(f"prompt-state: llama-server RSS {rss / 2**20:.0f} MiB = KV buffer {kv / 2**20:.0f} MiB "
              f"({per_token / 1024:.1f} KiB per token x {CONTEXT}) + model file {model_bytes / 2**20:.0f} MiB "
              f"+ {(rss - kv - model_bytes) / 2**20:.0f} MiB; after the first question it was "
              f"{rss_first / 2**20:.0f} MiB")
        for what, pattern in (("saves (written by the engine)", r"prompt_state written chat=\w+ tokens=(\d+) ms=(\d+)"),
                              ("restores", r"prompt_state restored chat=\w+ tokens=(\d+) ms=(\d+)"),
                              ("commits in the background", r"prompt_state saved chat=\w+ tokens=(\d+) bytes=\d+ "
                                                            r"commit_ms=(\d+)")):
            found = [(int(t), int(ms)) for t, ms in re.findall(pattern, log)]
            if found:
                print(f"prompt-state: {what}: " + ", ".join(f"{t} tokens {ms} ms" for t, ms in found))
        print(f"prompt-state: whole run {total:.0f} s")
    finally:
        if bench.runtime:
            bench.runtime.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
