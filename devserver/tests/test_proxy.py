"""The development proxy: forwarding, the proxy login, CONNECT tunnels and the loopback-only rule."""

import base64
import http.client
import json
import os
import select
import socket
import subprocess
import sys
import unittest

from common import DevServerProcess, basic

PROXY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "devproxy.py")


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess().start()
        cls.proc = subprocess.Popen([sys.executable, PROXY, "--user", "pat:pr0xy", "--alias", "kz-dev.test"], stdout=subprocess.PIPE,
                                    stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([cls.proc.stdout], [], [], 10)
        line = cls.proc.stdout.readline().decode("utf-8").strip() if ready else ""
        if not line.startswith("DEVPROXY READY "):
            cls.tearDownClass()
            raise RuntimeError("proxy did not start: %r" % line)
        cls.port = int(line.split()[-1])

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "proc", None) is not None:
            cls.proc.terminate()
            cls.proc.wait(10)
            cls.proc.stdout.close()
        cls.server.cleanup()

    def setUp(self):
        self.request("DELETE", "/_proxy/requests")

    def request(self, method, target, headers=None, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def log(self):
        return json.loads(self.request("GET", "/_proxy/requests")[2])

    def test_login_required(self):
        status, headers, _ = self.request("GET", self.server.url + "status.php")
        self.assertEqual(status, 407)
        self.assertEqual(headers.get("Proxy-Authenticate"), 'Basic realm="devproxy"')
        status, _, _ = self.request("GET", self.server.url + "status.php",
                                    {"Proxy-Authorization": basic("pat", "wrong")})
        self.assertEqual(status, 407)
        self.assertEqual([e["status"] for e in self.log()], [407, 407])

    def test_forwarding_with_login(self):
        status, headers, body = self.request("PROPFIND", self.server.url + "remote.php/dav/files/alice/",
                                             {"Proxy-Authorization": basic("pat", "pr0xy"),
                                              "Authorization": basic("alice", "secret"), "Depth": "0"})
        self.assertEqual(status, 207, body)
        self.assertIn(b"multistatus", body)
        entry = self.log()[-1]
        self.assertEqual((entry["method"], entry["proxy_user"], entry["status"]), ("PROPFIND", "pat", 207))
        self.assertNotIn("pr0xy", json.dumps(self.log()))

    def test_alias_stands_for_loopback(self):
        url = self.server.url.replace("127.0.0.1", "kz-dev.test") + "status.php"
        status, _, body = self.request("GET", url, {"Proxy-Authorization": basic("pat", "pr0xy")})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.log()[-1]["target"], url)

    def test_only_loopback_targets(self):
        status, _, _ = self.request("GET", "http://example.invalid/", {"Proxy-Authorization": basic("pat", "pr0xy")})
        self.assertEqual(status, 403)
        status, _, _ = self.request("CONNECT", "example.invalid:443", {"Proxy-Authorization": basic("pat", "pr0xy")})
        self.assertEqual(status, 403)

    def test_connect_tunnel(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        try:
            auth = base64.b64encode(b"pat:pr0xy").decode("ascii")
            sock.sendall(("CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\nProxy-Authorization: Basic %s\r\n\r\n"
                          % (self.server.port, auth)).encode("ascii"))
            head = b""
            while b"\r\n\r\n" not in head:
                head += sock.recv(1)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            sock.sendall(b"GET /status.php HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.assertIn(b'"installed":true', data)
        finally:
            sock.close()


if __name__ == "__main__":
    unittest.main()
