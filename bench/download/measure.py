"""Times the runtime's pull and curl + sha256sum of the same file, in
alternating runs, and prints the medians, their ratio and the runtime's CPU
time per GiB. Called by bench/download/run."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.request

MODEL = "qwen3-1.7b-q4"
FILENAME = "Qwen3-1.7B-Q4_K_M.gguf"


def post(port, path, body):
    request = urllib.request.Request(
        "http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
        headers={"Content-Type": "application/json"}, method="POST")
    return urllib.request.urlopen(request, timeout=600)


def wait_ready(port, limit=10.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/v1/health" % port, timeout=1).read()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit("the runtime did not answer")


def cpu_seconds(pid):
    """User + system CPU time of a process, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def runtime_pull(args):
    """Seconds and CPU seconds of one pull of a model that is not present."""
    with post(args.runtime_port, "/v1/models/delete", {"model": MODEL}) as answer:
        answer.read()
    subprocess.run(["sync"], check=True)
    cpu_before = cpu_seconds(args.runtime_pid)
    began = time.monotonic()
    last = b""
    with post(args.runtime_port, "/v1/models/pull", {"model": MODEL}) as answer:
        for line in answer:
            last = line
    elapsed = time.monotonic() - began
    cpu = cpu_seconds(args.runtime_pid) - cpu_before
    if json.loads(last).get("type") != "done":
        sys.exit("pull failed: %s" % last.decode())
    return elapsed, cpu


def plain_tools(args):
    """Seconds of curl -o followed by sha256sum of the same file."""
    target = os.path.join(args.work, "curl.bin")
    if os.path.exists(target):
        os.remove(target)
    subprocess.run(["sync"], check=True)
    began = time.monotonic()
    subprocess.run(["curl", "-sS", "-o", target, args.url], check=True)
    out = subprocess.run(["sha256sum", target], check=True, capture_output=True, text=True).stdout
    elapsed = time.monotonic() - began
    if out.split()[0] != args.digest:
        sys.exit("curl download has a different digest")
    os.remove(target)
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime-port", type=int, required=True)
    parser.add_argument("--runtime-pid", type=int, required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--digest", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mib", type=int, required=True)
    args = parser.parse_args()
    wait_ready(args.runtime_port)

    # One unmeasured round first: on a fresh machine the first writer of a
    # few GiB also pays for memory the system has never handed out before.
    runtime_pull(args)
    plain_tools(args)
    ours, cpus, anchor = [], [], []
    for _ in range(args.runs):
        elapsed, cpu = runtime_pull(args)
        ours.append(elapsed)
        cpus.append(cpu)
        anchor.append(plain_tools(args))

    gib = args.mib / 1024
    a, b = statistics.median(ours), statistics.median(anchor)
    ratio = a / b
    verdict = "ok" if ratio <= 1.0 else "over goal"
    print("download of %.1f GiB from nginx on loopback, median of %d runs" % (gib, args.runs))
    print("  runtime pull (probe, 4 ranges, assembly, verification, install): %.2f s" % a)
    print("  curl -o + sha256sum:                                            %.2f s" % b)
    print("  ratio runtime/plain tools %.3f (goal <= 1.0, %s)" % (ratio, verdict))
    print("  runtime CPU time %.2f s per GiB (runs: %s)" % (
        statistics.median(cpus) / gib, ", ".join("%.2f" % (c / gib) for c in cpus)))
    print("  runs, runtime: %s; plain tools: %s" % (
        ", ".join("%.2f" % x for x in ours), ", ".join("%.2f" % x for x in anchor)))


if __name__ == "__main__":
    main()
