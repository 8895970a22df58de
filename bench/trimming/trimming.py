#!/usr/bin/env python3
"""History trimming and the engine's prompt cache: a chat at the edge of its
context, asked 24 more questions. Each question the runtime trims the
history to fit; when the start of what it keeps moves, the engine has to read
the whole history again. Counts, from the engine's own report in the
runtime's log, how many questions read it whole and what a question reads
on average. The fake engine counts one token per character.

Usage: trimming.py <velmo-runtime> <fake_engine.py>
"""

import json
import os
import re
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velmo_runtime import Runtime  # noqa: E402

MODEL = "deepseek-r1-8b-q4"
MODEL_FILE = "DeepSeek-R1-0528-Qwen3-8B-Q4_K_M.gguf"
QUESTIONS = 24
QUESTION_CHARS = 500
ANSWER = ["答" * 100]  # each answer 100 characters


def main():
    runtime_bin, fake_engine = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="velmo-trimming-")
    runtime = None
    try:
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "models"))
        open(os.path.join(home, "models", MODEL_FILE), "w").close()
        with open(os.path.join(home, "settings.json"), "w") as f:
            json.dump({"context_length": 8192}, f)  # a budget of 6,144 characters
        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump({"completion": {"content": ANSWER}}, f)
        engine = os.path.join(work, "llama-server")
        with open(engine, "w") as f:
            f.write(f"#!/bin/sh\nexport FAKE_ENGINE_SCRIPT='{script}'\nexec python3 '{fake_engine}' \"$@\"\n")
        os.chmod(engine, 0o700)
        runtime = Runtime(runtime_bin, home, engine)

        def reads(chat):
            return [(int(r), int(c)) for r, c in re.findall(rf"answer_tokens chat={chat} read=(\d+) cached=(\d+)",
                                                            runtime.log())]

        edge = runtime.create_chat(MODEL)
        for _ in range(40):  # filled up to the edge of the budget
            runtime.ask(edge, "前" * QUESTION_CHARS, MODEL, stop_at_first_piece=False)
            if sum(reads(edge)[-1]) > 6000:
                break
        filled = len(reads(edge))
        for n in range(QUESTIONS):
            runtime.ask(edge, f"{n}" + "问" * QUESTION_CHARS, MODEL, stop_at_first_piece=False)
        edge_reads = [r for r, _ in reads(edge)[filled:]]
        whole = [r for r in edge_reads if r > 2 * QUESTION_CHARS]
        print(f"trimming: {QUESTIONS} questions at the edge of an 8,192 context: {len(whole)} read the history "
              f"again ({statistics.mean(whole) if whole else 0:.0f} tokens each), the others "
              f"{statistics.median([r for r in edge_reads if r <= 2 * QUESTION_CHARS]):.0f} tokens; "
              f"mean {statistics.mean(edge_reads):.0f} tokens per question")
    finally:
        if runtime:
            runtime.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
