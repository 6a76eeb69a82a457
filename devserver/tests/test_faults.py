"""Fault rules change what the server answers; the request log shows what was on the wire."""

import http.client
import socket
import threading
import time
import unittest

from common import ServerTest, parse_multistatus


class FaultTest(ServerTest):
    def fault(self, **rule):
        rule.setdefault("path", self.root + "*")
        return self.server.control("POST", "faults", rule)["ids"][0]

    def raw_get(self, path, headers=None):
        """A GET on a fresh connection; returns (response, body or the exception)."""
        conn = self.server.connection(timeout=10)
        try:
            conn.request("GET", self.root + path, headers=dict(headers or {}, Authorization=self.auth_header()))
            resp = conn.getresponse()
            try:
                return resp, resp.read()
            except http.client.IncompleteRead as e:
                return resp, e
        finally:
            conn.close()

    def auth_header(self):
        from common import basic
        return basic(*self.auth)

    def test_status_rule_answers_without_touching_data(self):
        self.fault(method="PUT", status=503, reason="Storage not available", times=1,
                   headers={"KZ-ErrorString": "try later"})
        r = self.req("PUT", "f", b"data")
        self.assertEqual((r.status, r.reason, r.header("KZ-ErrorString")), (503, "Storage not available", "try later"))
        self.assertEqual(self.req("GET", "f").status, 404)  # nothing was written
        self.assertEqual(self.req("PUT", "f", b"data").status, 201)  # only once

    def test_rules_match_method_and_path(self):
        self.put("a.txt", b"a")
        self.put("b.bin", b"b")
        self.fault(method="GET", path=self.root + "*.txt", status=404)
        self.assertEqual(self.req("GET", "a.txt").status, 404)
        self.assertEqual(self.req("GET", "b.bin").status, 200)
        self.assertEqual(self.req("HEAD", "a.txt").status, 200)

    def test_reply_changes(self):
        data = bytes(range(256)) * 100
        self.put("f", data)
        cases = [
            ("omit ETag", {"omit_headers": ["ETag", "KZ-ETag", "KZ-FileID"]},
             lambda r, b: self.assertIsNone(r.getheader("ETag")) or self.assertIsNone(r.getheader("KZ-FileID"))),
            ("ignore Range", {"ignore_range": True},
             lambda r, b: self.assertEqual((r.status, b), (200, data))),
            ("truncated body", {"truncate_body": 10},
             lambda r, b: self.assertEqual((r.getheader("Content-Length"), b), ("10", data[:10]))),
            ("replaced body", {"replace_body": "garbage"},
             lambda r, b: self.assertEqual(b, b"garbage")),
            ("dropped mid-body", {"drop_after_bytes": 1000},
             lambda r, b: self.assertIsInstance(b, http.client.IncompleteRead)),
            ("unannounced bytes after the body", {"extra_body_bytes": 3 << 20},
             lambda r, b: self.assertEqual((r.getheader("Content-Length"), b), (None, data + b"x" * (3 << 20)))),
            ("lying Content-Length", {"content_length": len(data) + 50},
             lambda r, b: self.assertIsInstance(b, http.client.IncompleteRead)),
            ("extra header", {"headers": {"KZ-Checksum": "SHA1:0000"}},
             lambda r, b: self.assertEqual(r.getheader("KZ-Checksum"), "SHA1:0000")),
        ]
        for name, rule, check in cases:
            with self.subTest(name):
                self.server.control("DELETE", "faults")
                self.fault(method="GET", **rule)
                resp, body = self.raw_get("f", {"Range": "bytes=5-"} if "Range" in name else None)
                check(resp, body)
        self.server.control("DELETE", "faults")
        self.assertEqual(self.req("GET", "f").body, data)

    def test_status_answer_with_a_hostile_body(self):
        self.fault(method="PUT", status=500, body="oops", extra_body_bytes=1 << 20, times=1)
        conn = self.server.connection(timeout=10)
        try:
            conn.request("PUT", self.root + "f", body=b"data", headers={"Authorization": self.auth_header()})
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.getheader("Content-Length"), resp.read()),
                             (500, None, b"oops" + b"x" * (1 << 20)))
        finally:
            conn.close()
        self.assertEqual(self.req("GET", "f").status, 404)  # nothing was written

    def test_announced_length_before_unannounced_bytes(self):
        self.put("f", b"body")
        self.fault(method="GET", content_length=1 << 40, extra_body_bytes=1000)
        conn = self.server.connection(timeout=10)
        try:
            conn.request("GET", self.root + "f", headers={"Authorization": self.auth_header()})
            resp = conn.getresponse()
            self.assertEqual(resp.getheader("Content-Length"), str(1 << 40))
            body = b""
            while True:
                try:
                    piece = resp.read1(65536)
                except http.client.IncompleteRead as e:
                    body += e.partial
                    break
                if not piece:
                    break
                body += piece
            self.assertEqual(body, b"body" + b"x" * 1000)
        finally:
            conn.close()

    def test_negative_content_length(self):
        self.put("f", b"body")
        self.fault(method="GET", content_length=-1)
        conn = self.server.connection(timeout=10)
        try:
            conn.request("GET", self.root + "f", headers={"Authorization": self.auth_header()})
            sock = conn.sock
            sock.settimeout(10)
            raw = b""
            while b"\r\n\r\n" not in raw:
                raw += sock.recv(4096)
            self.assertIn(b"\r\nContent-Length: -1\r\n", raw)
        finally:
            conn.close()

    def test_gzipped_body(self):
        import zlib
        self.put("f", b"plain body")
        self.fault(method="GET", gzip=True, gzip_padding=5 << 20)
        resp, body = self.raw_get("f", {"Accept-Encoding": "identity"})
        self.assertEqual(resp.getheader("Content-Encoding"), "gzip")
        self.assertEqual(resp.getheader("Content-Length"), str(len(body)))
        self.assertLess(len(body), 64 << 10)
        self.assertEqual(zlib.decompress(body, 16 + zlib.MAX_WBITS), b"plain body" + bytes(5 << 20))

    def test_trickled_endless_body(self):
        self.put("f", b"ab")
        self.fault(method="GET", trickle_ms=20, extra_body_bytes=1 << 30)
        conn = self.server.connection(timeout=10)
        try:
            conn.request("GET", self.root + "f", headers={"Authorization": self.auth_header()})
            resp = conn.getresponse()
            self.assertIsNone(resp.getheader("Content-Length"))
            self.assertEqual(resp.read(5), b"abxxx")  # and more, a byte at a time, until the client goes
        finally:
            conn.close()

    def test_repeated_part_of_a_body(self):
        self.fault(method="GET", status=200, body='{"a":[{{0,}}0]}', repeat=3)
        resp, body = self.raw_get("f")
        self.assertEqual(body, b'{"a":[0,0,0,0]}')
        with self.assertRaises(Exception):
            self.fault(status=200, body="no marks", repeat=3)

    def test_logged_sending(self):
        self.put("f", b"x" * 10000)
        rule = self.fault(method="GET", log_sending=True)
        resp, body = self.raw_get("f")
        self.assertEqual(body, b"x" * 10000)
        # The client may have it all before the server notes the last piece, or the crossings see it.
        listed = [r for r in self.server.control("GET", "faults") if r["id"] == rule][0]
        deadline = time.monotonic() + 10
        while (not listed["sent"] or listed["sent"][-1][1] != 10000) and time.monotonic() < deadline:
            time.sleep(0.01)
            listed = [r for r in self.server.control("GET", "faults") if r["id"] == rule][0]
        self.assertEqual([n for _, n in listed["sent"]], [4096, 8192, 10000])
        self.assertEqual(listed["crossed"], 10000)
        while (not listed["crossings"] or listed["crossings"][-1][1] != 10000) and time.monotonic() < deadline:
            time.sleep(0.01)
            listed = [r for r in self.server.control("GET", "faults") if r["id"] == rule][0]
        crossed = [n for _, n in listed["crossings"]]
        self.assertEqual(crossed, sorted(crossed))
        self.assertEqual(crossed[-1], 10000)

    def test_floods(self):
        starts = {
            "head": b"HTTP/1.1 200 OK\r\nX-Flood: xxx",
            "chunk-size": b"HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=utf-8\r\n"
                          b"Transfer-Encoding: chunked\r\n\r\nffffffff",
            "negative-chunk": b"HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=utf-8\r\n"
                              b"Transfer-Encoding: chunked\r\n\r\n-1\r\n-1\r\n",
            "continue": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n",
        }
        for kind, start in starts.items():
            with self.subTest(kind):
                rule = self.fault(method="PROPFIND", flood=kind)
                sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
                try:
                    sock.sendall(b"PROPFIND " + self.root.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                                 b"Authorization: " + self.auth_header().encode() + b"\r\nDepth: 1\r\n\r\n")
                    got = b""
                    while len(got) < len(start) + 200:
                        got += sock.recv(4096)
                    self.assertTrue(got.startswith(start), got[:200])
                    listed = [r for r in self.server.control("GET", "faults") if r["id"] == rule][0]
                    self.assertEqual((listed["flooding"], listed["flooded"]), (1, 1))
                finally:
                    sock.close()
                # The answer ends once the client has closed the connection.
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline:
                    listed = [r for r in self.server.control("GET", "faults") if r["id"] == rule][0]
                    if listed["flooding"] == 0:
                        break
                    time.sleep(0.01)
                self.assertEqual(listed["flooding"], 0)
                self.server.control("DELETE", "faults/%d" % rule)
        with self.assertRaises(Exception):
            self.fault(flood="head", flood_pause_ms=-1)
        with self.assertRaises(Exception):
            self.fault(flood="forever")

    def test_trickled_body(self):
        self.put("f", b"slow")
        self.fault(method="GET", trickle_ms=30)
        started = time.monotonic()
        resp, body = self.raw_get("f")
        self.assertEqual((resp.getheader("Content-Length"), body), ("4", b"slow"))
        self.assertGreaterEqual(time.monotonic() - started, 0.09)  # three pauses at least

    def test_body_after_the_head(self):
        self.put("f", b"late")
        self.fault(method="GET", body_delay_ms=300)
        conn = self.server.connection(timeout=10)
        try:
            started = time.monotonic()
            conn.request("GET", self.root + "f", headers={"Authorization": self.auth_header()})
            resp = conn.getresponse()
            head = time.monotonic() - started
            body = resp.read()
            whole = time.monotonic() - started
        finally:
            conn.close()
        self.assertEqual((resp.status, resp.getheader("Content-Length"), body), (200, "4", b"late"))
        self.assertLess(head, whole)
        self.assertGreaterEqual(whole, 0.3)

    def test_malformed_listing(self):
        self.fault(method="PROPFIND", malformed_body=True)
        r = self.propfind("")
        self.assertEqual(r.status, 207)
        with self.assertRaises(Exception):
            parse_multistatus(r.body)

    def test_closed_connection(self):
        self.fault(method="GET", close=True, times=1)
        conn = self.server.connection(timeout=10)
        conn.request("GET", self.root, headers={"Authorization": self.auth_header()})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionResetError)):
            conn.getresponse()
        conn.close()

    def test_delay_rule_fires(self):
        rule = self.fault(method="GET", delay_ms=50, times=1)
        self.put("f", b"x")
        self.assertEqual(self.req("GET", "f").body, b"x")
        log = self.server.control("GET", "requests")
        self.assertEqual(log[-1]["fault"], rule)

    def test_requests_of_a_client_gone_away_are_handled_before_gone_clients_answers(self):
        # A client that sent its requests and went away at once, as a killed process does: what they change is
        # done by the time the control request answers, however late their handling comes.
        self.fault(method="PUT", delay_ms=400, times=2)
        for name in ("first", "second"):
            sock = socket.create_connection((self.server.host, self.server.port))
            sock.sendall(("PUT %s%s HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\nContent-Length: 4\r\n\r\ndata"
                          % (self.root, name, self.server.host, self.auth_header())).encode("ascii"))
            sock.close()
        self.assertEqual(self.server.control("POST", "gone-clients"), {"ok": True})
        for name in ("first", "second"):
            self.assertEqual(self.req("GET", name).body, b"data")
        # The kept-alive connection of a client still there is no reason to wait (it would answer 503 at last).
        self.assertEqual(self.req("GET", "first").status, 200)
        self.assertEqual(self.server.control("POST", "gone-clients"), {"ok": True})

    def test_held_request_waits_for_its_rule_to_go(self):
        self.put("f", b"x")
        rule = self.fault(method="GET", hold=True, times=1)
        answer = []
        thread = threading.Thread(target=lambda: answer.append(self.raw_get("f")))
        thread.start()
        for _ in range(1000):  # until the server holds it
            listed = [r for r in self.server.control("GET", "faults") if r["id"] == rule]
            if listed and listed[0]["holding"] == 1:
                break
            time.sleep(0.01)
        self.assertEqual(listed[0]["holding"], 1)  # used up, listed while it holds
        self.assertEqual(answer, [])
        self.server.control("DELETE", "faults/%d" % rule)
        thread.join(30)
        self.assertEqual((answer[0][0].status, answer[0][1]), (200, b"x"))
        self.assertEqual(self.server.control("GET", "faults"), [])

    def test_request_from_before_the_log_was_cleared_is_not_logged(self):
        # A held answer that ends after a test cleared the log belongs to the test before.
        self.put("f", b"x")
        rule = self.fault(method="GET", hold=True, times=1)
        answer = []
        thread = threading.Thread(target=lambda: answer.append(self.raw_get("f")))
        thread.start()
        for _ in range(1000):
            listed = [r for r in self.server.control("GET", "faults") if r["id"] == rule]
            if listed and listed[0]["holding"] == 1:
                break
            time.sleep(0.01)
        self.server.control("DELETE", "requests")
        self.server.control("DELETE", "faults/%d" % rule)
        thread.join(30)
        self.assertEqual(answer[0][0].status, 200)
        self.assertEqual(self.req("GET", "f").body, b"x")
        self.assertEqual([e["method"] for e in self.server.control("GET", "requests")], ["GET"])

    def test_rule_management(self):
        a = self.fault(method="GET", status=500)
        b = self.fault(method="PUT", status=500)
        self.assertEqual([r["id"] for r in self.server.control("GET", "faults")], [a, b])
        self.server.control("DELETE", "faults/%d" % a)
        self.assertEqual([r["id"] for r in self.server.control("GET", "faults")], [b])
        for bad in ({"status": 42}, {"nonsense": 1}, {"headers": {"Bad Name": "x"}}, {"reason": "a\r\nb"}):
            with self.subTest(bad=bad):
                r = self.server.request("POST", "/_control/faults", body=__import__("json").dumps(bad).encode())
                self.assertEqual(r.status, 400)

    def test_request_log(self):
        self.server.control("DELETE", "requests")
        self.put("logged", b"x", {"X-KZ-Mtime": "5"})
        self.req("GET", "nothing-here")
        log = self.server.control("GET", "requests")
        self.assertEqual([(e["method"], e["path"], e["status"]) for e in log],
                         [("PUT", self.root + "logged", 201), ("GET", self.root + "nothing-here", 404)])
        self.assertEqual(log[0]["headers"]["X-KZ-Mtime"], "5")
        self.assertEqual(log[0]["headers"]["Authorization"], "Basic <redacted>")  # never the secret
        self.server.control("DELETE", "requests")
        self.assertEqual(self.server.control("GET", "requests"), [])


if __name__ == "__main__":
    unittest.main()
