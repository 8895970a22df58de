#!/usr/bin/env python3
"""The engine on its devices, with the CPU-only engine as the anchor.

measure.py RUNTIME NATIVE_ENGINE PORTABLE_ENGINE MODEL

Three engines, in the same run:
  native    the CPU engine tuned to this machine (no Vulkan backend): the anchor
  portable  the bundle's engine with no GPU visible (Mesa's lavapipe is a
            CPU-type Vulkan device, which ggml skips)
  lavapipe  the bundle's engine with lavapipe made visible
            (GGML_VK_VISIBLE_DEVICES=0): the GPU path, in software

For each: the time `llama-server --list-devices` takes (what the runtime pays
once per engine file to learn the device), the runtime's first health answer
(which never waits for that listing) beside a runtime without an engine, the
time until health names the device (the listing, run in the background), the
engine's start until /health answers 200 (the first lavapipe start compiles
shaders; later ones find Mesa's cache), and tokens per second generating
with the tiny model. No goal: lavapipe is slower than the CPU by design; on
a real GPU the same path is what makes answers fast.
"""

import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROUNDS = int(os.environ.get("VELMO_BENCH_ROUNDS", "5"))
TOKENS = 128


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def environment(visible):
    env = dict(os.environ)
    env.pop("GGML_VK_VISIBLE_DEVICES", None)
    env["LLAMA_ARG_THREADS"] = env.get("LLAMA_ARG_THREADS", "2")
    if visible:
        env["GGML_VK_VISIBLE_DEVICES"] = "0"
    return env


def wait_ok(url, limit=120.0):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            with urllib.request.urlopen(url, timeout=2) as answer:
                if answer.status == 200:
                    return answer.read()
        except OSError:
            pass
        time.sleep(0.005)
    raise RuntimeError("no 200 from " + url)


def listing_seconds(engine, env):
    start = time.monotonic()
    subprocess.run([engine, "--list-devices"], env=env, check=True, capture_output=True)
    return time.monotonic() - start


def health_device(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/v1/health" % port, timeout=2) as answer:
        return json.loads(answer.read()).get("engine_device", "")


def first_health_seconds(runtime, engine, env):
    """Runtime start to its first /v1/health answer, and to the first that names the device."""
    port = free_port()
    with tempfile.TemporaryDirectory() as home:
        args = [runtime, "-listen", "127.0.0.1:%d" % port, "-home", home]
        if engine:
            args += ["-llama-server", engine]
        run_env = dict(env)
        for name in ("VELMO_TOKEN", "VELMO_LLAMA_SERVER", "VELMO_DEV_ORIGIN"):
            run_env.pop(name, None)
        start = time.monotonic()
        child = subprocess.Popen(args, env=run_env, stderr=subprocess.DEVNULL)
        try:
            body = wait_ok("http://127.0.0.1:%d/v1/health" % port)
            first = time.monotonic() - start
            device = json.loads(body).get("engine_device", "")
            while not device and engine and time.monotonic() - start < 60:
                time.sleep(0.005)
                device = health_device(port)
            return first, time.monotonic() - start, device
        finally:
            child.terminate()
            child.wait()


def engine_run(engine, env, model):
    """Start to ready, then tokens per second of one greedy generation."""
    port = free_port()
    args = [engine, "--model", model, "--host", "127.0.0.1", "--port", str(port), "--ctx-size", "2048",
            "--n-gpu-layers", "auto" if env.get("GGML_VK_VISIBLE_DEVICES") else "99", "--no-webui"]
    start = time.monotonic()
    child = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_ok("http://127.0.0.1:%d/health" % port)
        ready = time.monotonic() - start
        request = json.dumps({"prompt": "你好，请介绍一下你自己。", "n_predict": TOKENS, "top_k": 1,
                              "ignore_eos": True, "cache_prompt": False}).encode()
        answer = urllib.request.urlopen(urllib.request.Request(
            "http://127.0.0.1:%d/completion" % port, data=request,
            headers={"Content-Type": "application/json"}), timeout=300)
        timings = json.loads(answer.read())["timings"]
        return ready, timings["predicted_per_second"]
    finally:
        child.terminate()
        child.wait()


def main():
    runtime, native, portable, model = sys.argv[1:5]
    engines = [("native", native, environment(False)), ("portable", portable, environment(False)),
               ("lavapipe", portable, environment(True))]
    results = {name: {"list": [], "health": [], "named": [], "ready": [], "tps": []} for name, _, _ in engines}
    anchor_health = []
    devices = {}
    # Rounds take turns so that a change in the machine's load hits every engine alike.
    for round_index in range(ROUNDS):
        anchor_health.append(first_health_seconds(runtime, "", environment(False))[0])
        for name, engine, env in engines:
            results[name]["list"].append(listing_seconds(engine, env))
            seconds, named, device = first_health_seconds(runtime, engine, env)
            results[name]["health"].append(seconds)
            results[name]["named"].append(named)
            devices[name] = device
            ready, tps = engine_run(engine, env, model)
            results[name]["ready"].append(ready)
            results[name]["tps"].append(tps)

    ms = lambda values: statistics.median(values) * 1000
    print("runtime first /v1/health without an engine: %.1f ms (median of %d)" % (ms(anchor_health), ROUNDS))
    anchor = results["native"]
    for name, _, _ in engines:
        r = results[name]
        print("%-9s device %-40s list-devices %6.1f ms (x%.2f native)  first health %6.1f ms, "
              "device named %6.1f ms  ready first %6.0f ms, then %6.0f ms  %7.1f tokens/s (x%.2f native)"
              % (name, repr(devices[name]), ms(r["list"]), ms(r["list"]) / ms(anchor["list"]), ms(r["health"]),
                 ms(r["named"]),
                 r["ready"][0] * 1000, ms(r["ready"][1:] or r["ready"]), statistics.median(r["tps"]),
                 statistics.median(r["tps"]) / statistics.median(anchor["tps"])))


if __name__ == "__main__":
    main()
