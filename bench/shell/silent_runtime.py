#!/usr/bin/env python3
"""Stands in for velmo-runtime in the window benchmark's take-over check.

It listens where velmo tells it to ("--listen 127.0.0.1:PORT"), writes the
CLOCK_MONOTONIC time of the first connection (the page's script has run by
then: the page asks the runtime once React has taken the start screen over)
to the file named by $VELMO_BENCH_FIRST_REQUEST, and never answers, so the
interface stays as it is before the runtime answers.
"""
import os
import socket
import sys
import time


def main():
    address = sys.argv[sys.argv.index("--listen") + 1]
    host, port = address.rsplit(":", 1)
    listener = socket.create_server((host, int(port)))
    held = []
    while True:
        connection, _ = listener.accept()
        if not held:
            with open(os.environ["VELMO_BENCH_FIRST_REQUEST"], "w") as record:
                record.write(f"{time.monotonic()}\n")
        held.append(connection)


if __name__ == "__main__":
    main()
