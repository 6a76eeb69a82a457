"""WebDAV over real HTTP: listings, transfers, moves, ETags, ranges and conditions."""

import email.utils
import hashlib
import os
import unittest
import urllib.parse

from common import ID_RE, ServerTest, parse_multistatus


class ListingTest(ServerTest):
    def test_depths_and_reply_form(self):
        self.mkcol("A")
        self.put("A/x.txt", b"x")
        for depth, expected in (("0", 1), ("1", 2), (None, 2)):
            with self.subTest(depth=depth):
                r = self.propfind("A", depth)
                self.assertEqual(r.status, 207)
                self.assertEqual(r.header("Content-Type"), "application/xml; charset=utf-8")
                hrefs = list(parse_multistatus(r.body))
                self.assertEqual(len(hrefs), expected)
                self.assertEqual(hrefs[0], self.root + "A/")  # requested folder first, ending in "/"

    def test_hrefs_are_absolute_and_percent_encoded(self):
        names = ["with blank.txt", "ümlaut.txt", "hash#q?.txt", "100%.txt", "plus+amp&.txt"]
        self.mkcol("dir%20one")
        for n in names:
            self.put("dir%20one/" + urllib.parse.quote(n), n.encode("utf-8"))
        props = self.listing("dir%20one/")
        hrefs = list(props)
        self.assertEqual(hrefs[0], self.root + "dir%20one/")
        decoded = sorted(urllib.parse.unquote(h) for h in hrefs[1:])
        self.assertEqual(decoded, sorted(self.root + "dir one/" + n for n in names))
        for h in hrefs:
            self.assertTrue(h.startswith("/"))
            self.assertNotIn(" ", h)
            self.assertNotIn("#", h)

    def test_discovery_properties(self):
        self.mkcol("D")
        self.put("D/f.bin", b"abc", {"KZ-Checksum": "SHA1:" + hashlib.sha1(b"abc").hexdigest()})
        props = self.listing("D")
        d, f = props[self.root + "D/"], props[self.root + "D/f.bin"]
        self.assertEqual(d["resourcetype"], "collection")
        self.assertEqual(f["resourcetype"], "")
        self.assertEqual(f["getcontentlength"], "3")
        for p in (d, f):
            self.assertRegex(p["id"], ID_RE)
            self.assertTrue(p["getetag"].startswith('"') and p["getetag"].endswith('"'))
        self.assertEqual(d["permissions"], "WDNVCKR")
        self.assertEqual(f["permissions"], "WDNVR")
        self.assertIn("SHA1:" + hashlib.sha1(b"abc").hexdigest(), f["checksums"])
        self.assertIn("MD5:" + hashlib.md5(b"abc").hexdigest(), f["checksums"])
        self.assertEqual(d["data-fingerprint"], "")
        self.assertNotIn("downloadURL", f)  # listed as 404

    def test_size_query_reports_used_bytes(self):
        self.mkcol("S")
        self.put("S/a", b"12345")
        body = ('<?xml version="1.0" ?><d:propfind xmlns:d="DAV:"><d:prop><d:resourcetype />'
                '<size xmlns="urn:corbelle:kz" /></d:prop></d:propfind>').encode()
        props = self.listing("S", "0", body)[self.root + "S/"]
        self.assertEqual(props["size"], "5")
        self.assertEqual(props["quota-used-bytes"], "5")  # unasked, as the size query reads it

    def test_allprop_and_unknown_property(self):
        self.put("f", b"1")
        body = b'<?xml version="1.0"?><d:propfind xmlns:d="DAV:"><d:prop><x:nope xmlns:x="urn:other"/></d:prop></d:propfind>'
        r = self.propfind("f", "0", body)
        self.assertIn(b'<x:nope xmlns:x="urn:other"/>', r.body)
        self.assertIn(b"404 Not Found", r.body)
        props = self.listing("f", "0", b"")[self.root + "f"]
        self.assertIn("getetag", props)
        self.assertIn("fileid", props)

    def test_bad_requests(self):
        for body, depth, status in ((b"<not xml", "1", 400), (b"<a/>", "1", 400), (b"", "2", 400)):
            with self.subTest(body=body, depth=depth):
                self.assertEqual(self.propfind("", depth, body).status, status)
        self.assertEqual(self.propfind("missing", "0").status, 404)

    def test_permission_and_property_overrides(self):
        self.mkcol("Shared")
        self.server.control("POST", "permissions", {"user": self.user, "path": "Shared", "permissions": "SRM"})
        self.server.control("POST", "props", {"user": self.user, "path": "Shared", "share-types": [0, 3],
                                              "owner": "admin", "is-encrypted": True})
        body = ('<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:kz="urn:corbelle:kz" '
                'xmlns:cb="urn:corbelle:cb"><d:prop><kz:permissions/><kz:share-types/>'
                '<cb:is-encrypted/></d:prop></d:propfind>').encode()
        p = self.listing("Shared", "0", body)[self.root + "Shared/"]
        self.assertEqual(p["permissions"], "SRM")
        self.assertEqual(p["share-types"], "03")
        self.assertEqual(p["getowner"], "admin")
        self.assertEqual(p["is-encrypted"], "1")
        self.assertEqual(self.req("MKCOL", "Shared/sub").status, 403)  # no K
        self.assertEqual(self.req("PUT", "Shared/f", b"x").status, 403)  # no C
        self.server.control("POST", "permissions", {"user": self.user, "path": "Shared", "permissions": None})
        self.assertEqual(self.listing("Shared", "0", body)[self.root + "Shared/"]["permissions"], "WDNVCKR")


class TransferTest(ServerTest):
    def test_round_trip(self):
        data = os.urandom(5000)
        r = self.put("a.bin", data, {"X-KZ-Mtime": "1500000000",
                                      "KZ-Checksum": "SHA1:" + hashlib.sha1(data).hexdigest()})
        self.assertEqual(r.status, 201)
        self.assertEqual(r.header("X-KZ-MTime"), "accepted")
        self.assertRegex(r.header("KZ-FileID"), ID_RE)
        fileid, etag = r.header("KZ-FileID"), r.header("ETag")
        self.assertEqual(r.header("KZ-ETag"), etag)

        g = self.req("GET", "a.bin")
        self.assertEqual((g.status, g.body), (200, data))
        self.assertEqual(g.header("ETag"), etag)
        self.assertTrue(g.header("KZ-Checksum").startswith("SHA1:" + hashlib.sha1(data).hexdigest()))
        self.assertEqual(email.utils.parsedate_to_datetime(g.header("Last-Modified")).timestamp(), 1500000000)

        self.mkcol("sub")
        m = self.req("MOVE", "a.bin", headers={"Destination": self.root + "sub/b%20c.bin"})
        self.assertEqual(m.status, 201)
        self.assertEqual(m.header("KZ-FileID"), fileid)  # stable across moves
        self.assertEqual(self.req("GET", "a.bin").status, 404)
        props = self.listing("sub/b%20c.bin", "0")[self.root + "sub/b%20c.bin"]
        self.assertEqual((props["id"], props["getetag"]), (fileid, etag))
        self.assertEqual(self.req("GET", "sub/b%20c.bin").body, data)

        self.assertEqual(self.req("DELETE", "sub/b%20c.bin").status, 204)
        self.assertEqual(self.req("GET", "sub/b%20c.bin").status, 404)
        self.assertEqual(self.req("DELETE", "sub/b%20c.bin").status, 404)

    def test_overwrite_keeps_id_and_changes_etag(self):
        first = self.put("f", b"one")
        second = self.put("f", b"two")
        self.assertEqual(second.status, 204)
        self.assertEqual(first.header("KZ-FileID"), second.header("KZ-FileID"))
        self.assertNotEqual(first.header("ETag"), second.header("ETag"))
        self.assertIsNone(second.header("X-KZ-MTime"))  # none was sent

    def test_upload_refusals_leave_the_file_alone(self):
        self.put("f", b"old")
        cases = [
            ("wrong If-Match", {"If-Match": '"nope"'}, 412),
            ("checksum mismatch", {"KZ-Checksum": "SHA1:" + "0" * 40}, 400),
            ("MD5 mismatch", {"KZ-Checksum": "MD5:" + "0" * 32}, 400),
            ("total length mismatch", {"KZ-Total-Length": "99"}, 400),
            ("If-None-Match on existing", {"If-None-Match": "*"}, 412),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.req("PUT", "f", b"new!", headers).status, status)
                self.assertEqual(self.req("GET", "f").body, b"old")
        etag = self.etag("f")
        self.assertEqual(self.req("PUT", "f", b"new!", {"If-Match": etag}).status, 204)

    def test_a_delete_names_the_version_it_removes(self):
        self.put("f", b"old")
        listed = self.etag("f")
        self.put("f", b"edited by another client")
        self.assertEqual(self.req("DELETE", "f", headers={"If-Match": listed}).status, 412)
        self.assertEqual(self.req("GET", "f").body, b"edited by another client")
        self.assertEqual(self.req("DELETE", "f", headers={"If-Match": self.etag("f")}).status, 204)
        self.assertEqual(self.req("GET", "f").status, 404)

    def test_an_mtime_the_server_cannot_store_is_refused(self):
        # Times are kept in ns as 64-bit integers: from the year 1677 to 2262.
        self.put("f", b"old")
        for mtime in ("253402300799", "-253402300799", "9223372037"):
            with self.subTest(mtime):
                r = self.req("PUT", "f", b"new", {"X-KZ-Mtime": mtime})
                self.assertEqual(r.status, 400, r)
                self.assertIn(b"X-KZ-Mtime", r.body)
                self.assertEqual(self.req("GET", "f").body, b"old")
                self.assertEqual(sorted(self.listing("")), [self.root, self.root + "f"])
        self.assertEqual(self.req("PUT", "f", b"new", {"X-KZ-Mtime": "9223372036"}).status, 204)

    def test_paths_that_cannot_take_a_file(self):
        self.mkcol("dir")
        self.assertEqual(self.req("PUT", "missing/f", b"x").status, 409)
        self.assertEqual(self.req("PUT", "dir", b"x").status, 405)
        self.assertEqual(self.req("MKCOL", "dir").status, 405)
        self.assertEqual(self.req("MKCOL", "missing/dir").status, 409)
        self.assertEqual(self.req("MKCOL", "dir2", b"body").status, 415)

    def test_range_resume(self):
        data = bytes(range(256)) * 40
        self.put("r", data)
        cases = [("bytes=1000-", 206, data[1000:], "bytes 1000-10239/10240"),
                 ("bytes=10-19", 206, data[10:20], "bytes 10-19/10240"),
                 ("bytes=-5", 206, data[-5:], "bytes 10235-10239/10240"),
                 ("bytes=20000-", 416, None, "bytes */10240"),
                 ("bytes=1-2,5-6", 200, data, None),
                 ("pages=1-", 200, data, None)]
        for rng, status, body, crange in cases:
            with self.subTest(rng):
                g = self.req("GET", "r", headers={"Range": rng})
                self.assertEqual(g.status, status)
                if body is not None:
                    self.assertEqual(g.body, body)
                self.assertEqual(g.header("Content-Range"), crange)
        g = self.req("GET", "r", headers={"Range": "bytes=5-", "If-Range": '"other"'})
        self.assertEqual(g.status, 200)

    def test_head_and_conditional_get(self):
        self.put("h", b"12345")
        head = self.req("HEAD", "h")
        self.assertEqual((head.status, head.body, head.header("Content-Length")), (200, b"", "5"))
        self.assertEqual(self.req("GET", "h", headers={"If-None-Match": head.header("ETag")}).status, 304)

    def test_copy_makes_new_ids(self):
        self.mkcol("src")
        self.put("src/a", b"a")
        r = self.req("COPY", "src", headers={"Destination": self.root + "dst"})
        self.assertEqual(r.status, 201)
        props = self.listing("")
        self.assertNotEqual(props[self.root + "src/"]["id"], props[self.root + "dst/"]["id"])
        a1 = self.listing("src/a", "0")[self.root + "src/a"]
        a2 = self.listing("dst/a", "0")[self.root + "dst/a"]
        self.assertNotEqual(a1["id"], a2["id"])
        self.assertEqual(self.req("GET", "dst/a").body, b"a")

    def test_move_rules(self):
        self.mkcol("d")
        self.put("d/f", b"f")
        self.put("g", b"g")
        dest = {"Destination": self.root + "g"}
        self.assertEqual(self.req("MOVE", "d/f", headers=dict(dest, Overwrite="F")).status, 412)
        self.assertEqual(self.req("MOVE", "d", headers={"Destination": self.root + "d/inner"}).status, 409)
        self.assertEqual(self.req("MOVE", "d/f", headers={"Destination": self.root + "d"}).status, 409)
        self.assertEqual(self.req("GET", "d/f").body, b"f")
        self.assertEqual(self.req("MOVE", "d/f", headers={"Destination": self.root + "nodir/f"}).status, 409)
        self.assertEqual(self.req("MOVE", "nothing", headers=dest).status, 404)
        self.assertEqual(self.req("MOVE", "d/f").status, 400)  # no Destination
        full = "http://127.0.0.1:%d%sg" % (self.server.port, self.root)
        r = self.req("MOVE", "d/f", headers={"Destination": full})
        self.assertEqual(r.status, 204)  # replaced
        self.assertEqual(self.req("GET", "g").body, b"f")

    def test_move_with_if_condition(self):
        self.put("src", b"s")
        self.put("dst%20%C3%A4", b"d")
        target = self.root + "dst ä"  # the client sends the path unencoded
        good = '<%s> ([%s])' % (target, self.etag("dst%20%C3%A4"))
        headers = {"Destination": self.root + "dst%20%C3%A4"}
        bad = dict(headers, If='<%s> (["nope"])' % target)
        self.assertEqual(self.req("MOVE", "src", headers={k: v.encode("utf-8").decode("latin-1")
                                                          for k, v in bad.items()}).status, 412)
        ok = dict(headers, If=good)
        r = self.req("MOVE", "src", headers={k: v.encode("utf-8").decode("latin-1") for k, v in ok.items()})
        self.assertEqual(r.status, 204)

    def test_chunked_request_body(self):
        conn = self.server.connection()
        from common import basic
        parts = [b"a" * 70000, b"b" * 5, b"c" * 1]
        conn.request("PUT", self.root + "chunked", body=iter(parts), encode_chunked=True,
                     headers={"Authorization": basic(*self.auth), "Transfer-Encoding": "chunked"})
        self.assertEqual(conn.getresponse().status, 201)
        conn.close()
        self.assertEqual(self.req("GET", "chunked").body, b"".join(parts))

    def test_connection_stays_in_step_after_refusals(self):
        from common import basic
        self.mkcol("ro")
        self.server.control("POST", "permissions", {"user": self.user, "path": "ro", "permissions": "R"})
        conn = self.server.connection()
        headers = {"Authorization": basic(*self.auth)}
        for size in (10, 1 << 20):  # small bodies are read and dropped, large ones close the connection
            with self.subTest(size=size):
                conn.request("PUT", self.root + "ro/f", body=b"x" * size, headers=headers)
                resp = conn.getresponse()
                resp.read()
                self.assertEqual(resp.status, 403)
                if resp.will_close:
                    conn.close()
                    conn = self.server.connection()
                conn.request("GET", self.root + "ro/", headers=headers)
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.read()[:4]), (200, b"This"))
        conn.close()

    def test_quota(self):
        name = self.user + "q"
        self.server.control("POST", "users", {"name": name, "password": "p", "quota": 10})
        root = "/remote.php/dav/files/%s/" % name
        auth = (name, "p")
        self.assertEqual(self.server.request("PUT", root + "a", b"123456", auth=auth).status, 201)
        self.assertEqual(self.server.request("PUT", root + "b", b"123456", auth=auth).status, 507)
        props = parse_multistatus(self.server.request("PROPFIND", root, auth=auth,
                                                      headers={"Depth": "0"}).body)[root]
        self.assertEqual((props["quota-used-bytes"], props["quota-available-bytes"]), ("6", "4"))


class EtagTest(ServerTest):
    def tree(self):
        return {h[len(self.root):]: p["getetag"] for h, p in self.listing("", "1").items()} | \
            {h[len(self.root):]: p["getetag"] for h, p in self.listing("a", "1").items()} | \
            {h[len(self.root):]: p["getetag"] for h, p in self.listing("a/b", "1").items()}

    def test_changes_propagate_to_the_root(self):
        self.mkcol("a")
        self.mkcol("a/b")
        self.mkcol("side")
        self.put("a/b/f", b"1")
        self.put("a/other", b"1")
        changes = [
            ("content change", lambda: self.put("a/b/f", b"2"), {"", "a/", "a/b/", "a/b/f"}),
            ("new file", lambda: self.put("a/b/g", b"1"), {"", "a/", "a/b/"}),
            ("delete", lambda: self.req("DELETE", "a/b/g"), {"", "a/", "a/b/"}),
            ("new folder", lambda: self.mkcol("a/b/c"), {"", "a/", "a/b/"}),
            ("rename", lambda: self.req("MOVE", "a/b/c", headers={"Destination": self.root + "a/b/d"}),
             {"", "a/", "a/b/"}),
        ]
        for name, change, expected in changes:
            with self.subTest(name):
                before = self.tree()
                change()
                after = self.tree()
                changed = {k for k in before if k in after and before[k] != after[k]}
                self.assertEqual(changed, expected)
                self.assertNotIn("side/", changed)

    def test_disk_changes_are_noticed(self):
        self.mkcol("x")
        self.put("x/f", b"1")
        root_before, f_before = self.etag(""), self.etag("x/f")
        path = self.server.user_file(self.user, "x/f")
        with open(path, "wb") as f:
            f.write(b"changed behind the server's back")
        self.server.control("POST", "rescan", {"user": self.user})
        self.assertNotEqual(self.etag("x/f"), f_before)
        self.assertNotEqual(self.etag(""), root_before)


class StorageOnDiskTest(ServerTest):
    """What is put into a user's storage behind the server's back, as tests do."""

    def test_a_far_off_modification_time_never_breaks_a_listing(self):
        self.put("keep", b"k")
        path = self.server.user_file(self.user, "far")
        with open(path, "wb") as f:
            f.write(b"x")
        os.utime(path, (253402300799, 253402300799))
        self.server.control("POST", "rescan", {"user": self.user})
        self.assertEqual(sorted(self.listing("")), [self.root, self.root + "far", self.root + "keep"])
        etag = self.etag("far")
        self.assertEqual(self.etag("far"), etag)  # not taken for changed whenever it is looked at

    def test_a_name_that_is_not_utf8_is_left_out(self):
        self.mkcol("d")
        self.put("d/keep", b"k")
        folder = os.fsencode(self.server.user_file(self.user, "d"))
        with open(folder + b"/b\xff.txt", "wb") as f:
            f.write(b"odd")
        os.mkdir(folder + b"/e\xfe")
        with open(folder + b"/e\xfe/inner", "wb") as f:
            f.write(b"odd")
        self.server.control("POST", "rescan", {"user": self.user})
        self.assertEqual(sorted(self.listing("d")), [self.root + "d/", self.root + "d/keep"])
        self.assertEqual(self.req("COPY", "d", headers={"Destination": self.root + "copy"}).status, 201)
        self.assertEqual(sorted(self.listing("copy")), [self.root + "copy/", self.root + "copy/keep"])
        self.assertEqual(self.req("GET", "copy/keep").body, b"k")


if __name__ == "__main__":
    unittest.main()
