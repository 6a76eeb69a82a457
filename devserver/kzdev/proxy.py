"""A small forward proxy for tests: plain HTTP requests in absolute form and CONNECT tunnels, optionally
behind a Basic proxy login. It forwards only to loopback addresses, so it can never become an open relay;
alias host names stand for 127.0.0.1 (clients send loopback addresses past an application proxy).

GET /_proxy/requests lists what it handled ({"method", "target", "proxy_user", "status"}); DELETE clears
the list. Passwords are never kept or logged.
"""

import base64
import http.client
import json
import select
import socket
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOP_BY_HOP = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
              "te", "trailer", "transfer-encoding", "upgrade"}
LOOPBACK = {"127.0.0.1", "localhost", "::1"}
MAX_BODY = 64 << 20
REALM = "devproxy"


class ProxyServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, port, logins, aliases=()):
        self.logins = dict(logins)  # user -> password; empty: no login needed
        self.aliases = set(aliases)  # host names that stand for 127.0.0.1
        self.log_lock = threading.Lock()
        self.entries = []
        super().__init__(("127.0.0.1", port), ProxyHandler)

    def log(self, entry):
        with self.log_lock:
            self.entries.append(entry)


class ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devproxy"

    def log_message(self, fmt, *args):
        pass

    def __getattr__(self, name):
        # Every verb ("do_GET", "do_PROPFIND", ...) is forwarded alike.
        if name.startswith("do_"):
            return self.forward
        raise AttributeError(name)

    # ---- helpers -------------------------------------------------------------------

    def loopback(self, host):
        """The address to connect to for @host, or None when it is not forwarded."""
        if host in LOOPBACK:
            return host
        if host in self.server.aliases:
            return "127.0.0.1"
        return None

    def proxy_user(self):
        """The proven user; "" when no login is needed; None when the login is missing or wrong."""
        logins = self.server.logins
        if not logins:
            return ""
        scheme, _, value = (self.headers.get("Proxy-Authorization") or "").strip().partition(" ")
        if scheme.lower() != "basic":
            return None
        try:
            user, sep, password = base64.b64decode(value.strip(), validate=True).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return None
        if sep and user in logins and logins[user] == password:
            return user
        return None

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def read_body(self):
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding"):
            raise ValueError("chunked request bodies are not supported")
        if not length:
            return None
        n = int(length)
        if n < 0 or n > MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(n)

    def admit(self, target):
        """Checks login and target; answers and returns None when the request goes no further."""
        user = self.proxy_user()
        if user is None:
            self.server.log({"method": self.command, "target": target, "proxy_user": None, "status": 407})
            self.reply(407, b"Proxy login required\n",
                       [("Proxy-Authenticate", 'Basic realm="%s"' % REALM)])
            return None
        return user

    # ---- verbs ---------------------------------------------------------------------

    def control(self):
        if self.path.rstrip("/") == "/_proxy/requests":
            if self.command == "GET":
                with self.server.log_lock:
                    body = json.dumps(self.server.entries).encode("utf-8")
                return self.reply(200, body, [("Content-Type", "application/json")])
            if self.command == "DELETE":
                with self.server.log_lock:
                    self.server.entries = []
                return self.reply(200, b"{}", [("Content-Type", "application/json")])
        return self.reply(404, b"Unknown proxy control request\n")

    def forward(self):
        if self.path.startswith("/_proxy/"):
            return self.control()
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http" or not url.hostname:
            return self.reply(400, b"Absolute http URL expected\n")
        address = self.loopback(url.hostname)
        if address is None:
            return self.reply(403, b"Only loopback targets are forwarded\n")
        user = self.admit(self.path)
        if user is None:
            return
        try:
            body = self.read_body()
        except ValueError as e:
            return self.reply(400, str(e).encode("utf-8"))
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        conn = http.client.HTTPConnection(address, url.port or 80, timeout=60)
        try:
            conn.request(self.command, target, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
        except OSError:
            self.server.log({"method": self.command, "target": self.path, "proxy_user": user, "status": 502})
            return self.reply(502, b"Target unreachable\n")
        finally:
            conn.close()
        self.server.log({"method": self.command, "target": self.path, "proxy_user": user, "status": resp.status})
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in HOP_BY_HOP and k.lower() != "content-length":
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.close_connection = True

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        address = self.loopback(host.strip("[]"))
        if address is None or not port.isdigit():
            return self.reply(403, b"Only loopback targets are forwarded\n")
        user = self.admit(self.path)
        if user is None:
            return
        try:
            upstream = socket.create_connection((address, int(port)), timeout=60)
        except OSError:
            self.server.log({"method": "CONNECT", "target": self.path, "proxy_user": user, "status": 502})
            return self.reply(502, b"Target unreachable\n")
        self.server.log({"method": "CONNECT", "target": self.path, "proxy_user": user, "status": 200})
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        sockets = [self.connection, upstream]
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [], 60)
                if not readable:
                    break
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()
