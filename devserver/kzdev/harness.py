"""Starts a development server in a temporary directory and talks to it (for tests and benchmarks)."""

import base64
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import urllib.parse

DEVSERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "devserver.py")
READY = "DEVSERVER READY "


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode("utf-8")).decode("ascii")


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers
        self.body = body

    def header(self, name, default=None):
        return self.headers.get(name, default)

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "<Reply %d %s %r>" % (self.status, self.reason, self.body[:200])


class DevServerProcess:
    """A server process on a free port; stop() (or leaving the with block) ends it."""

    def __init__(self, data_dir=None, args=(), https=False, users=(("alice", "secret"),)):
        self._own_dir = data_dir is None
        self.data_dir = data_dir or tempfile.mkdtemp(prefix="kzdev-")
        self.args = list(args)
        self.https = https
        self.users = list(users)
        self.proc = None
        self.url = None
        self._conn = None

    def start(self):
        """Waits until the server reports READY, however long a busy machine takes, or ends without it."""
        cmd = [sys.executable, DEVSERVER, "--data", self.data_dir, "--port", "0"] + self.args
        if self.https:
            cmd.append("--https")
        for name, password in self.users:
            cmd += ["--user", "%s:%s" % (name, password)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = ""
        while not line.startswith(READY):
            raw = self.proc.stdout.readline()
            if not raw:  # the server ended
                status = self.proc.wait()
                self.cleanup()  # no one calls it for a server that never started
                raise RuntimeError("server did not start (exit status %s): %r" % (status, line))
            line = raw.decode("utf-8", "replace").strip()
        self.url = line[len(READY):]
        parts = urllib.parse.urlsplit(self.url)
        self.host, self.port = parts.hostname, parts.port
        return self

    def stop(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def cleanup(self):
        self.stop()
        if self._own_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # ---- HTTP ---------------------------------------------------------------------

    def connection(self, timeout=60):
        if self.https:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            return http.client.HTTPSConnection(self.host, self.port, timeout=timeout, context=ctx)
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, auth=None, fresh=False):
        """One request on a kept-alive connection; auth is (user, password), a header value, or None."""
        headers = dict(headers or {})
        if auth is not None:
            headers["Authorization"] = basic(*auth) if isinstance(auth, tuple) else auth
        for attempt in (0, 1):
            if self._conn is None or fresh:
                if self._conn is not None:
                    self._conn.close()
                self._conn = self.connection()
            try:
                self._conn.request(method, path, body=body, headers=headers)
                resp = self._conn.getresponse()
                data = resp.read()
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self._conn.close()
                self._conn = None
                if attempt or fresh:
                    raise
                continue
            except BaseException:
                self._conn.close()
                self._conn = None
                raise
            reply = Reply(resp.status, resp.reason, resp.headers, data)
            if resp.will_close:
                self._conn.close()
                self._conn = None
            return reply

    def control(self, method, what, doc=None):
        body = json.dumps(doc).encode("utf-8") if doc is not None else None
        reply = self.request(method, "/_control/" + what, body=body,
                             headers={"Content-Type": "application/json"} if body else None)
        if reply.status != 200:
            raise RuntimeError("control %s %s failed: %r" % (method, what, reply))
        return reply.json()

    def user_file(self, user, rel):
        """Absolute path of a user's file inside the data directory."""
        return os.path.join(self.data_dir, "files", user, *[s for s in rel.split("/") if s])
