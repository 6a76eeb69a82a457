#!/usr/bin/env python3
"""Tallowmere development proxy: a forward proxy on 127.0.0.1 for tests, optionally asking for a login.

Prints "DEVPROXY READY <port>" on stdout once it accepts connections.
"""

import argparse
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kzdev.proxy import ProxyServer  # noqa: E402


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD",
                   help="a proxy login; without any, no login is asked for")
    p.add_argument("--alias", action="append", default=[], metavar="HOST",
                   help="a host name that stands for 127.0.0.1")
    args = p.parse_args(argv)
    logins = []
    for item in args.user:
        name, sep, password = item.partition(":")
        if not sep or not name:
            p.error("--user needs NAME:PASSWORD")
        logins.append((name, password))
    server = ProxyServer(args.port, logins, args.alias)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("DEVPROXY READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
