#!/usr/bin/env python3
"""What a prompt-state save costs the engine, and why.

A save is the engine writing the slot's KV cells to a file; almost all of its
time goes to the kernel handing out page-cache pages. On a virtual machine
whose memory the host backs only when first touched (and takes back when the
guest frees it), a page never used before costs many times one that was just
freed. This runs the real llama-server with the runtime's slot flags on the
benchmark model, reads one chat of about 9k tokens, and saves its slot
three times into new files, then three times each into a file just deleted,
so that the two figures come from the same engine, state and run.

Usage: save_cost.py <llama-server> <model.gguf>
"""

import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from velmo_runtime import free_port  # noqa: E402

CHAT = "".join(f"山川第{i}段，说的是山川的第{i % 60}件事。" for i in range(560))


class Engine:
    def __init__(self, server, model, folder):
        self.port = free_port()
        self.log = open(os.path.join(folder, "engine.log"), "wb")
        self.proc = subprocess.Popen(
            [server, "--model", model, "--host", "127.0.0.1", "--port", str(self.port), "--ctx-size", "16384",
             "--no-webui", "--parallel", "1", "--cache-ram", "0", "--slot-save-path", folder],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                if self.post("/health", None, "GET")[0] == 200:
                    return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("llama-server did not start")

    def post(self, path, body, method="POST"):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        conn.request(method, path, json.dumps(body) if body is not None else None,
                     {"Content-Type": "application/json"})
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, json.loads(data) if data else None

    def save(self, name):
        status, answer = self.post("/slots/0?action=save", {"filename": name})
        assert status == 200, answer
        return answer["timings"]["save_ms"], answer["n_saved"], answer["n_written"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def main():
    server, model = sys.argv[1:3]
    folder = tempfile.mkdtemp(prefix="velmo-save-cost-")
    engine = None
    try:
        engine = Engine(server, model, folder)
        status, answer = engine.post("/completion", {"prompt": CHAT, "n_predict": 1, "cache_prompt": True})
        assert status == 200, answer
        fresh, recycled = [], []
        for i in range(3):
            ms, tokens, written = engine.save(f"fresh-{i}.state")
            fresh.append(ms)
        for i in range(3):
            os.unlink(os.path.join(folder, f"fresh-{i}.state"))
            ms, _, _ = engine.save(f"recycled-{i}.state")
            recycled.append(ms)
        print(f"prompt-state: a save of {tokens} tokens ({written / 2**20:.0f} MiB): into memory never used before "
              f"{statistics.median(fresh):.0f} ms (median of 3), into memory just freed "
              f"{statistics.median(recycled):.0f} ms = {statistics.median(fresh) / statistics.median(recycled):.1f}x")
    finally:
        if engine:
            engine.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
