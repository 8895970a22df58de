#!/usr/bin/env python3
"""Stands in for velmo-runtime in the window benchmark's take-over check.

It serves on the listening socket velmo hands it ("--listen-fd N"), answers
velmo's own health probe (the one request that carries velmo's token before
the page has a connection), writes the CLOCK_MONOTONIC time of the first
connection after that (the page's script has run by then: the page asks the
runtime once React has taken the start screen over) to the file named by
$VELMO_BENCH_FIRST_REQUEST, and never answers the page, so the interface
stays as it is before the runtime answers.
"""
import os
import socket
import sys
import time


def answer_probe(connection):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = connection.recv(4096)
        if not chunk:
            return
        request += chunk
    body = b'{"status":"ok"}'
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                       + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
    connection.close()


def main():
    fd = int(sys.argv[sys.argv.index("--listen-fd") + 1])
    listener = socket.socket(fileno=fd)
    token = os.environ.get("VELMO_TOKEN", "")
    held = []
    probed = False
    recorded = False
    while True:
        connection, _ = listener.accept()
        first = connection.recv(4096, socket.MSG_PEEK)
        if not probed and b"GET /v1/health" in first and f"Bearer {token}".encode() in first:
            answer_probe(connection)
            probed = True
            continue
        if not recorded:
            with open(os.environ["VELMO_BENCH_FIRST_REQUEST"], "w") as record:
                record.write(f"{time.monotonic()}\n")
            recorded = True
        held.append(connection)


if __name__ == "__main__":
    main()
