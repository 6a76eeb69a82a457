#!/usr/bin/env python3
"""Throughput of the development server on this machine.

Prints requests per second for 4 KiB PUTs and GETs (one keep-alive connection, and
several in parallel) and MB/s for one streamed 1 GiB GET. Every loop is bounded by a
request count and a time limit; all traffic stays on 127.0.0.1.
"""

import argparse
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "devserver"))

from kzdev.harness import DevServerProcess, basic  # noqa: E402

USER, PASSWORD = "bench", "bench"
AUTH = basic(USER, PASSWORD)
ROOT = "/remote.php/dav/files/%s/" % USER
SMALL = os.urandom(4096)


def run_loop(server, method, names, deadline):
    """Sends one request per name on a kept-alive connection; returns the number done."""
    conn = server.connection()
    done = 0
    try:
        for name in names:
            if time.monotonic() > deadline:
                break
            body = SMALL if method == "PUT" else None
            conn.request(method, ROOT + name, body=body, headers={"Authorization": AUTH})
            resp = conn.getresponse()
            data = resp.read()
            if resp.status not in (200, 201, 204) or (method == "GET" and len(data) != len(SMALL)):
                raise RuntimeError("%s %s answered %d" % (method, name, resp.status))
            done += 1
    finally:
        conn.close()
    return done


def rate(server, method, count, connections, limit):
    per = count // connections
    batches = [["bench/f%d-%d" % (c, i) for i in range(per)] for c in range(connections)]
    results = [0] * connections
    deadline = time.monotonic() + limit

    def worker(c):
        results[c] = run_loop(server, method, batches[c], deadline)

    threads = [threading.Thread(target=worker, args=(c,)) for c in range(connections)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    return sum(results) / elapsed, sum(results)


def big_get(server, size_mib, limit):
    path = server.user_file(USER, "big.bin")
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size_mib):
            f.write(block)
    server.control("POST", "rescan", {"user": USER})
    sock = socket.create_connection((server.host, server.port), timeout=60)
    if server.https:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        sock = ctx.wrap_socket(sock)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    total = size_mib << 20
    try:
        start = time.monotonic()
        sock.sendall(("GET %sbig.bin HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n" % (ROOT, AUTH)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            n = sock.recv_into(buf)
            if n == 0:
                raise RuntimeError("connection closed in the headers")
            head += bytes(view[:n])
        headers, _, rest = head.partition(b"\r\n\r\n")
        if not headers.startswith(b"HTTP/1.1 200"):
            raise RuntimeError(headers.split(b"\r\n")[0].decode())
        got = len(rest)
        deadline = start + limit
        while got < total:
            n = sock.recv_into(buf)
            if n == 0 or time.monotonic() > deadline:
                break
            got += n
        elapsed = time.monotonic() - start
    finally:
        sock.close()
        os.unlink(path)
    return got / elapsed / 1e6, got


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--requests", type=int, default=4000, help="requests per small-file test")
    p.add_argument("--connections", type=int, default=4, help="parallel connections of the second run")
    p.add_argument("--size-mib", type=int, default=1024, help="size of the streamed file")
    p.add_argument("--time-limit", type=float, default=60.0, help="seconds at most per test")
    p.add_argument("--https", action="store_true", help="measure over TLS")
    args = p.parse_args()

    with DevServerProcess(users=((USER, PASSWORD),), https=args.https) as server:
        conn = server.connection()
        conn.request("MKCOL", ROOT + "bench", headers={"Authorization": AUTH})
        conn.getresponse().read()
        conn.close()
        print("devserver benchmark (%s, %d CPUs)" % ("https" if args.https else "http", os.cpu_count()))
        for connections in (1, args.connections):
            for method in ("PUT", "GET"):
                r, n = rate(server, method, args.requests, connections, args.time_limit)
                print("  4 KiB %-3s  %2d connection(s): %8.0f req/s  (%d requests)" % (method, connections, r, n))
        mbs, got = big_get(server, args.size_mib, args.time_limit)
        print("  %d MiB GET streamed:          %8.0f MB/s  (%d bytes)" % (args.size_mib, mbs, got))


if __name__ == "__main__":
    main()
