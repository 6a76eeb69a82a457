"""Hostile requests never reach outside the user's own directory."""

import os
import socket
import unittest

from common import ServerTest, basic


class HostilePathTest(ServerTest):
    def setUp(self):
        super().setUp()
        data = self.server.data_dir
        # Sentinels where a traversal would land: beside the user tree and above the data directory.
        self.sentinels = {os.path.join(data, "files", "sentinel.txt"): b"files-level",
                          os.path.join(data, "sentinel.txt"): b"data-level"}
        for p, content in self.sentinels.items():
            with open(p, "wb") as f:
                f.write(content)
        self.before = self.snapshot()

    def snapshot(self):
        """Every file of the data directory outside the user's tree, with its content."""
        out = {}
        data = self.server.data_dir
        own = os.path.join(data, "files", self.user)
        for dirpath, _dirs, files in os.walk(data):
            if dirpath == own or dirpath.startswith(own + os.sep) or dirpath.startswith(os.path.join(data, "tmp")):
                continue
            for name in files:
                if name.startswith("meta.sqlite"):
                    continue
                p = os.path.join(dirpath, name)
                with open(p, "rb") as f:
                    out[p] = f.read()
        return out

    def raw(self, request_line, extra=b"", body=b""):
        """Sends a hand-made request; returns (status, whole reply)."""
        with socket.create_connection((self.server.host, self.server.port), timeout=10) as s:
            s.sendall(request_line + b"\r\nHost: x\r\nAuthorization: " + basic(*self.auth).encode()
                      + b"\r\nConnection: close\r\n" + extra + b"\r\n" + body)
            reply = b""
            while True:
                data = s.recv(65536)
                if not data:
                    break
                reply += data
        return int(reply.split(b" ", 2)[1]), reply

    def assert_untouched(self):
        self.assertEqual(self.snapshot(), self.before)

    def test_traversal_in_request_paths(self):
        base = self.root.encode()
        paths = [
            base + b"../../sentinel.txt",
            base + b"../sentinel.txt",
            base + b"%2e%2e/sentinel.txt",
            base + b"%2E%2E/%2e%2e/sentinel.txt",
            base + b"..%2f..%2fsentinel.txt",
            base + b"a/%2e/b",
            base + b"%00/x",
            base + b"%ff%fe",
            b"/remote.php/webdav/../../../../etc/passwd",
            b"http://127.0.0.1" + base + b"../sentinel.txt",
        ]
        for p in paths:
            for method in (b"GET", b"PUT", b"DELETE", b"PROPFIND", b"MKCOL"):
                with self.subTest(path=p, method=method):
                    extra, body = (b"Content-Length: 5\r\n", b"evil!") if method == b"PUT" else (b"", b"")
                    status, reply = self.raw(method + b" " + p + b" HTTP/1.1", extra, body)
                    self.assertIn(status, (400, 404, 405, 409), reply[:200])
                    self.assertNotIn(b"files-level", reply)
                    self.assertNotIn(b"data-level", reply)
                    self.assertNotIn(b"root:", reply)
        self.assert_untouched()

    def test_absolute_paths_stay_inside(self):
        # An encoded leading slash is only another separator: the path stays below the user's root.
        r = self.req("PUT", "%2Fetc%2Fpasswd-copy", b"x")
        self.assertEqual(r.status, 409)  # there is no folder "etc" in the user's tree
        self.assertFalse(os.path.exists("/etc/passwd-copy"))
        self.mkcol("etc")
        self.assertEqual(self.req("PUT", "%2Fetc%2Fpasswd-copy", b"x").status, 201)
        self.assertTrue(os.path.exists(self.server.user_file(self.user, "etc/passwd-copy")))
        self.assertFalse(os.path.exists("/etc/passwd-copy"))
        self.assert_untouched()

    def test_traversal_in_destinations(self):
        self.put("f", b"mine")
        for dest in ("%s../sentinel.txt" % self.root, "%s%%2e%%2e/%%2e%%2e/x" % self.root,
                     "/remote.php/webdav/../../x", "http://example.com%sx" % self.root,
                     "/remote.php/dav/uploads/%s/1/x" % self.user, "/etc/passwd", "relative/x"):
            for method in ("MOVE", "COPY"):
                with self.subTest(dest=dest, method=method):
                    r = self.req(method, "f", headers={"Destination": dest})
                    self.assertIn(r.status, (400, 403, 404, 502), r)
        self.assertEqual(self.req("GET", "f").body, b"mine")
        self.assert_untouched()

    def test_links_out_of_the_tree_are_not_followed(self):
        link = self.server.user_file(self.user, "escape")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        os.symlink(self.server.data_dir, link)
        self.assertEqual(self.req("GET", "escape/sentinel.txt").status, 403)
        self.assertEqual(self.req("PUT", "escape/new.txt", b"x").status, 403)
        self.assertNotIn(b"escape", self.propfind("").body)
        self.assert_untouched()

    def test_huge_headers_and_lines(self):
        cases = [(b"GET " + self.root.encode() + b"a" * 70000 + b" HTTP/1.1", b"", 414),
                 (b"GET " + self.root.encode() + b" HTTP/1.1", b"X-Big: " + b"b" * 70000 + b"\r\n", 431),
                 (b"GET " + self.root.encode() + b" HTTP/1.1",
                  b"".join(b"X-H%d: v\r\n" % i for i in range(150)), 431),
                 (b"PUT " + self.root.encode() + b"n" * 300 + b" HTTP/1.1", b"Content-Length: 0\r\n", 400),
                 (b"PUT " + self.root.encode() + b"x HTTP/1.1", b"Content-Length: -1\r\n", 400)]
        for line, extra, status in cases:
            with self.subTest(status=status, size=len(line) + len(extra)):
                self.assertEqual(self.raw(line, extra)[0], status)
        self.assert_untouched()

    def test_control_paths_are_checked(self):
        r = self.server.request("POST", "/_control/permissions",
                                body=b'{"user": "%s", "path": "../x", "permissions": "R"}' % self.user.encode())
        self.assertEqual(r.status, 400)
        r = self.server.request("POST", "/_control/users", body=b'{"name": "../evil", "password": "x"}')
        self.assertEqual(r.status, 400)
        self.assertFalse(os.path.exists(os.path.join(self.server.data_dir, "evil")))

    def test_odd_but_legal_names_stay_names(self):
        for name in ("..hidden", "a..b", "back\\slash", "..\\sentinel.txt", "...", ".x"):
            with self.subTest(name=name):
                enc = name.replace("\\", "%5C")
                self.assertEqual(self.req("PUT", enc, name.encode()).status, 201)
                self.assertTrue(os.path.isfile(self.server.user_file(self.user, name)))
        self.assert_untouched()


if __name__ == "__main__":
    unittest.main()
