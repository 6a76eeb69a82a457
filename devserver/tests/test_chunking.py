"""Both chunked-upload protocols and asynchronous assembly."""

import hashlib
import os
import time
import unittest

from common import ID_RE, ServerTest, parse_multistatus

SIZE = 25_000_000
CHUNK = 10_000_000


class ChunkingTest(ServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.data = os.urandom(SIZE)
        cls.sha1 = hashlib.sha1(cls.data).hexdigest()

    def parts(self):
        return [self.data[i:i + CHUNK] for i in range(0, SIZE, CHUNK)]

    def assert_stored(self, path, checksum=True):
        g = self.req("GET", path)
        self.assertEqual(g.status, 200)
        self.assertEqual(len(g.body), SIZE)
        self.assertEqual(hashlib.sha1(g.body).hexdigest(), self.sha1)
        if checksum:
            self.assertTrue(g.header("KZ-Checksum").startswith("SHA1:" + self.sha1))

    def test_fixed_chunks(self):
        self.mkcol("dir")
        parts = self.parts()
        transfer = 123456789
        common = {"KZ-Chunked": "1", "KZ-Total-Length": str(SIZE), "KZ-Chunk-Size": str(CHUNK),
                  "X-KZ-Mtime": "1600000000", "Content-Type": "application/octet-stream"}
        for n, part in enumerate(parts):
            headers = dict(common)
            if n == len(parts) - 1:
                headers["KZ-Checksum"] = "SHA1:" + self.sha1
            r = self.req("PUT", "dir/big%%20file.bin-chunking-%d-%d-%d" % (transfer, len(parts), n), part, headers)
            self.assertEqual(r.status, 201)
            if n < len(parts) - 1:
                self.assertIsNone(r.header("ETag"))  # not complete: no ETag
                self.assertEqual(self.req("GET", "dir/big%20file.bin").status, 404)
        self.assertIsNotNone(r.header("ETag"))
        self.assertRegex(r.header("KZ-FileID"), ID_RE)
        self.assertEqual(r.header("X-KZ-MTime"), "accepted")
        self.assert_stored("dir/big%20file.bin")
        names = [h.rsplit("/", 1)[1] for h in self.listing("dir")]
        self.assertEqual(names, ["", "big%20file.bin"])  # no chunk left behind

    def test_fixed_chunks_resumed_out_of_order(self):
        parts = self.parts()
        name = "f-chunking-7-%d-%%d" % len(parts)
        headers = {"KZ-Chunked": "1", "KZ-Total-Length": str(SIZE)}
        self.assertEqual(self.req("PUT", name % 1, parts[1], headers).status, 201)
        self.assertEqual(self.req("PUT", name % 2, parts[2], headers).status, 201)
        r = self.req("PUT", name % 0, parts[0], headers)
        self.assertIsNotNone(r.header("ETag"))
        self.assert_stored("f", checksum=False)

    def test_fixed_chunks_wrong_total_is_refused(self):
        headers = {"KZ-Chunked": "1", "KZ-Total-Length": "5"}
        self.assertEqual(self.req("PUT", "g-chunking-1-1-0", b"123", headers).status, 400)
        self.assertEqual(self.req("GET", "g").status, 404)
        self.assertEqual(self.req("PUT", "g-chunking-1-1-1", b"123", headers).status, 400)  # index >= count

    def upload_root(self, tid):
        return "/remote.php/dav/uploads/%s/%s" % (self.user, tid)

    def up(self, method, tid, rest="", body=None, headers=None):
        return self.server.request(method, self.upload_root(tid) + rest, body=body, headers=headers, auth=self.auth)

    def test_dynamic_chunks(self):
        tid = "424242"
        self.assertEqual(self.up("MKCOL", tid, headers={"KZ-Total-Length": str(SIZE)}).status, 201)
        self.assertEqual(self.up("MKCOL", tid).status, 405)
        offset = 0
        for n, part in enumerate(self.parts()):
            r = self.up("PUT", tid, "/%08d" % n, part, {"KZ-Chunk-Offset": str(offset)})
            self.assertEqual(r.status, 201)
            offset += len(part)
        listing = parse_multistatus(self.up("PROPFIND", tid, body=(
            b'<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype/>'
            b'<d:getcontentlength/></d:prop></d:propfind>'), headers={"Depth": "1"}).body)
        sizes = {h.rsplit("/", 1)[1]: p.get("getcontentlength") for h, p in listing.items()}
        self.assertEqual(sizes, {"": None, "00000000": str(CHUNK), "00000001": str(CHUNK),
                                 "00000002": str(SIZE - 2 * CHUNK)})
        self.assertEqual(list(listing)[0], self.upload_root(tid) + "/")
        self.mkcol("target")
        r = self.up("MOVE", tid, "/.file", headers={
            "Destination": self.root + "target/big.bin", "KZ-Total-Length": str(SIZE),
            "KZ-Checksum": "SHA1:" + self.sha1, "X-KZ-Mtime": "1600000000", "KZ-Async": "1"})
        self.assertEqual(r.status, 201)
        self.assertRegex(r.header("KZ-FileID"), ID_RE)
        self.assertIsNotNone(r.header("ETag"))
        self.assertEqual(r.header("X-KZ-MTime"), "accepted")
        self.assert_stored("target/big.bin")
        self.assertEqual(self.up("PROPFIND", tid, headers={"Depth": "0"}).status, 404)  # folder removed

    def test_dynamic_chunks_replace_with_if_condition(self):
        self.put("t", b"old")
        etag = self.etag("t")
        tid = "77"
        self.up("MKCOL", tid)
        self.up("PUT", tid, "/00000000", b"new", {"KZ-Chunk-Offset": "0"})
        move = {"Destination": self.root + "t", "KZ-Total-Length": "3"}
        bad = dict(move, If='<%st> (["wrong"])' % self.root)
        self.assertEqual(self.up("MOVE", tid, "/.file", headers=bad).status, 412)
        self.assertEqual(self.req("GET", "t").body, b"old")
        r = self.up("MOVE", tid, "/.file", headers=dict(move, If="<%st> ([%s])" % (self.root, etag)))
        self.assertEqual(r.status, 204)
        self.assertEqual(self.req("GET", "t").body, b"new")

    def test_an_assembly_with_an_mtime_the_server_cannot_store_is_refused(self):
        tid = "2262"
        self.up("MKCOL", tid)
        self.up("PUT", tid, "/00000000", b"abc", {"KZ-Chunk-Offset": "0"})
        move = {"Destination": self.root + "far", "KZ-Total-Length": "3"}
        r = self.up("MOVE", tid, "/.file", headers=dict(move, **{"X-KZ-Mtime": "253402300799"}))
        self.assertEqual(r.status, 400, r)
        self.assertEqual(self.req("GET", "far").status, 404)
        self.assertEqual(self.up("MOVE", tid, "/.file", headers=move).status, 201)

    def test_dynamic_chunk_folder_housekeeping(self):
        tid = "99"
        self.up("MKCOL", tid)
        self.up("PUT", tid, "/00000000", b"a")
        self.up("PUT", tid, "/00000001", b"b")
        self.assertEqual(self.up("DELETE", tid, "/00000001").status, 204)
        self.assertEqual(self.up("DELETE", tid, "/00000001").status, 404)
        r = self.up("MOVE", tid, "/.file", headers={"Destination": self.root + "x", "KZ-Total-Length": "2"})
        self.assertEqual(r.status, 400)  # one byte short
        self.assertEqual(self.up("DELETE", tid).status, 204)
        self.assertEqual(self.up("PUT", tid, "/00000000", b"a").status, 404)
        self.assertEqual(self.up("MKCOL", "../x").status, 400)
        other = "/remote.php/dav/uploads/someoneelse/1"
        self.assertEqual(self.server.request("MKCOL", other, auth=self.auth).status, 403)

    def test_asynchronous_assembly(self):
        self.server.control("POST", "settings", {"async_uploads": True, "async_hold": True})
        try:
            r = self.req("PUT", "async.bin", b"payload", {"KZ-Async": "1"})
            self.assertEqual(r.status, 202)
            poll = r.header("KZ-Finish-Poll")
            self.assertTrue(poll.startswith("/"))
            first = self.server.request("GET", poll, auth=self.auth).json()
            self.assertEqual(first, {"unfinished": True})
            self.assertEqual(self.server.request("GET", poll, auth=("x", "y")).status, 401)
            self.assertEqual(self.req("GET", "async.bin").status, 404)  # not in place while held
            self.server.control("POST", "settings", {"async_hold": False})
            deadline = time.monotonic() + 10
            while True:
                answer = self.server.request("GET", poll, auth=self.auth).json()
                if not answer["unfinished"] or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(answer["error"], "")
            self.assertRegex(answer["fileid"], ID_RE)
            self.assertEqual(answer["etag"], self.etag("async.bin"))
            self.assertEqual(self.req("GET", "async.bin").body, b"payload")
            self.server.control("POST", "settings", {"async_error": "Disk on fire"})
            r = self.req("PUT", "fails.bin", b"x", {"KZ-Async": "1"})
            poll = r.header("KZ-Finish-Poll")
            deadline = time.monotonic() + 10
            while self.server.request("GET", poll, auth=self.auth).json()["unfinished"]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.02)
            self.assertEqual(self.server.request("GET", poll, auth=self.auth).json()["error"], "Disk on fire")
            self.assertEqual(self.req("GET", "fails.bin").status, 404)
        finally:
            self.server.control("POST", "settings", {"async_uploads": False, "async_hold": False,
                                                     "async_error": ""})
        self.assertEqual(self.req("PUT", "sync.bin", b"x", {"KZ-Async": "1"}).status, 201)


if __name__ == "__main__":
    unittest.main()
