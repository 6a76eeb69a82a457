#!/usr/bin/env python3
"""Tallowmere development server: WebDAV and OCS on 127.0.0.1 for tests, benchmarks and the demo.

Prints "DEVSERVER READY <base-url>" on stdout once it accepts connections.
"""

import argparse
import json
import os
import signal
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from kzdev import demo  # noqa: E402
from kzdev.accounts import Accounts, AccountError  # noqa: E402
from kzdev.faults import Faults, RequestLog  # noqa: E402
from kzdev.server import DevServer  # noqa: E402
from kzdev.settings import E2E_LOCK_LIFETIME_S, Settings  # noqa: E402
from kzdev.store import Store  # noqa: E402


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--data", required=True, help="data directory (created when missing)")
    p.add_argument("--port", type=int, default=0, help="port on 127.0.0.1; 0 picks a free one")
    p.add_argument("--https", action="store_true", help="serve HTTPS with a self-signed certificate")
    p.add_argument("--client-ca", metavar="FILE.pem",
                   help="with --https: ask clients for a certificate, accepting those these CAs signed")
    p.add_argument("--users", metavar="FILE.json", help="users to create")
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD", help="a user to create")
    p.add_argument("--demo", action="store_true", help='user "demo" (password "demo") with a demo tree')
    p.add_argument("--version", dest="server_version", metavar="X.Y.Z", help="version that status.php reports")
    p.add_argument("--capabilities", metavar="FILE.json", help="capabilities object to serve")
    p.add_argument("--e2e-lock-lifetime", type=float, metavar="SECONDS",
                   help="how long an encrypted folder's lock lives unless given back (default %d)"
                   % E2E_LOCK_LIFETIME_S)
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    return p.parse_args(argv)


def tls_context(data_dir, client_ca=None):
    """A server context with a self-signed certificate kept in the data directory.

    With client_ca, clients are asked for a certificate; one is optional, but one that the CAs did not
    sign fails the handshake.
    """
    cert = os.path.join(data_dir, "cert.pem")
    key = os.path.join(data_dir, "key.pem")
    if not (os.path.exists(cert) and os.path.exists(key)):
        old_umask = os.umask(0o077)
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "3650", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        finally:
            os.umask(old_umask)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca:
        ctx.load_verify_locations(cafile=client_ca)
        ctx.verify_mode = ssl.CERT_OPTIONAL
    return ctx


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    os.makedirs(args.data, exist_ok=True)
    store = Store(args.data)
    accounts = Accounts()
    settings = Settings()
    try:
        if args.users:
            accounts.load_file(args.users)
        for spec in args.user:
            name, sep, password = spec.partition(":")
            if not sep:
                raise AccountError("--user takes NAME:PASSWORD")
            accounts.add_user(name, password)
        if args.demo:
            accounts.add_user(demo.DEMO_USER, demo.DEMO_PASSWORD, display_name="Demo User",
                              email="demo@example.invalid")
            demo.create_tree(store.user_root(demo.DEMO_USER))
        if args.server_version:
            settings.set_version(args.server_version)
        if args.e2e_lock_lifetime is not None:
            if not args.e2e_lock_lifetime > 0:
                raise ValueError("--e2e-lock-lifetime must be above 0")
            settings.e2e_lock_lifetime = args.e2e_lock_lifetime
        if args.capabilities:
            with open(args.capabilities, "r", encoding="utf-8") as f:
                settings.set_capabilities(json.load(f))
    except (OSError, ValueError) as e:
        sys.stderr.write("devserver: %s\n" % e)
        return 2
    for name in accounts.names():
        store.ensure_user(name)
        store.rescan(name)
    if args.client_ca and not args.https:
        sys.stderr.write("devserver: --client-ca needs --https\n")
        return 2
    try:
        ctx = tls_context(args.data, args.client_ca) if args.https else None
    except (OSError, ssl.SSLError) as e:
        sys.stderr.write("devserver: %s\n" % e)
        return 2
    server = DevServer(args.port, store, accounts, settings, Faults(), RequestLog(),
                       ssl_context=ctx, verbose=args.verbose)

    def stop(_signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    sys.stdout.write("DEVSERVER READY %s\n" % server.base_url)
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
