"""The end-to-end-encryption API: keys, certificate signing, folder flag, locks, metadata, locked writes."""

import os
import socket
import sqlite3
import subprocess
import tempfile
import unittest
import urllib.parse

from common import CB, KZ, ServerTest, basic
from kzdev import e2ee
from kzdev.settings import Settings
from kzdev.store import Store

API = "/ocs/v2.php/apps/end_to_end_encryption/api/v1/"
FORM = {"Content-Type": "application/x-www-form-urlencoded", "OCS-APIREQUEST": "true"}
FILEID_BODY = ('<?xml version="1.0"?><d:propfind xmlns:d="DAV:" xmlns:kz="%s" xmlns:cb="%s"><d:prop>'
               '<kz:fileid/><cb:is-encrypted/></d:prop></d:propfind>' % (KZ, CB)).encode("utf-8")


def make_csr(common_name):
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "k.pem")
        r = subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                            "-subj", "/C=GB/O=Corbelle/CN=%s" % common_name],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        return r.stdout.decode("ascii")


def form(**fields):
    return urllib.parse.urlencode(fields, quote_via=urllib.parse.quote).encode("utf-8")


class E2eeTest(ServerTest):
    def api(self, method, path, body=None, headers=None):
        h = dict(FORM if body is not None else {"OCS-APIREQUEST": "true"})
        h.update(headers or {})
        sep = "&" if "?" in path else "?"
        return self.server.request(method, API + path + sep + "format=json", body=body, headers=h, auth=self.auth)

    def folder_id(self, path):
        props = self.listing(path, "0", FILEID_BODY)
        return next(iter(props.values()))["fileid"]

    def encrypted_folder(self, name):
        self.mkcol(name)
        fid = self.folder_id(name)
        self.assertEqual(self.api("PUT", "encrypted/" + fid).status, 200)
        return fid

    def test_keys(self):
        r = self.api("GET", "public-key")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.json()["ocs"]["meta"]["statuscode"], 404)
        self.assertEqual(self.api("POST", "public-key", form(csr=make_csr("somebody-else"))).status, 400)
        self.assertEqual(self.api("POST", "public-key", form(csr="garbage")).status, 400)
        r = self.api("POST", "public-key", form(csr=make_csr(self.user)))
        self.assertEqual(r.status, 200, r)
        cert = r.json()["ocs"]["data"]["public-key"]
        self.assertTrue(cert.startswith("-----BEGIN CERTIFICATE-----"))
        subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253"],
                                 input=cert.encode("ascii"), stdout=subprocess.PIPE, check=True).stdout
        self.assertIn(("CN=%s" % self.user).encode("ascii"), subject)
        self.assertEqual(self.api("GET", "public-key").json()["ocs"]["data"]["public-keys"], {self.user: cert})
        self.assertEqual(self.api("POST", "public-key", form(csr=make_csr(self.user))).status, 409)

        self.assertEqual(self.api("GET", "private-key").status, 404)
        stored = "a+b/c==fA==d+e/f=="  # characters a form decoder must not alter
        self.assertEqual(self.api("POST", "private-key", form(privateKey=stored)).status, 200)
        self.assertEqual(self.api("GET", "private-key").json()["ocs"]["data"]["private-key"], stored)
        self.assertEqual(self.api("POST", "private-key", form(privateKey="other")).status, 409)

    def test_flag_lock_and_metadata(self):
        fid = self.encrypted_folder("Secret")
        props = self.listing("Secret", "0", FILEID_BODY)
        self.assertEqual(next(iter(props.values()))["is-encrypted"], "1")
        self.assertEqual(self.api("GET", "meta-data/" + fid).status, 404)
        self.assertEqual(self.api("GET", "meta-data/99999999").status, 404)
        self.assertEqual(self.api("GET", "meta-data/..%2F1").status, 400)

        r = self.api("POST", "lock/" + fid)
        self.assertEqual(r.status, 200)
        token = r.json()["ocs"]["data"]["token"]
        self.assertTrue(token)
        self.assertEqual(self.api("POST", "lock/" + fid).status, 403)

        doc = '{"metadata": {"version": 1}, "files": {"x": "+/="}}'
        self.assertEqual(self.api("POST", "meta-data/" + fid, form(metaData=doc)).status, 200)
        self.assertEqual(self.api("POST", "meta-data/" + fid, form(metaData=doc)).status, 409)
        self.assertEqual(self.api("GET", "meta-data/" + fid).json()["ocs"]["data"]["meta-data"], doc)
        self.assertEqual(self.api("PUT", "meta-data/%s?token=wrong" % fid, form(metaData="x", token="wrong")).status, 403)
        self.assertEqual(self.api("PUT", "meta-data/%s?token=%s" % (fid, token), form(metaData="new", token=token)).status, 200)
        self.assertEqual(self.api("GET", "meta-data/" + fid).json()["ocs"]["data"]["meta-data"], "new")

        self.assertEqual(self.api("DELETE", "lock/" + fid, headers={"token": "wrong"}).status, 403)
        self.assertEqual(self.api("DELETE", "lock/" + fid, headers={"token": token}).status, 200)
        self.assertEqual(self.api("DELETE", "lock/" + fid, headers={"token": token}).status, 404)
        self.assertEqual(self.api("PUT", "meta-data/%s?token=%s" % (fid, token), form(metaData="x", token=token)).status, 403)
        self.assertEqual(self.api("DELETE", "meta-data/" + fid).status, 200)
        self.assertEqual(self.api("DELETE", "meta-data/" + fid).status, 404)

        self.mkcol("Plain")
        self.assertEqual(self.api("POST", "lock/" + self.folder_id("Plain")).status, 403)

    def test_writes_into_a_locked_folder(self):
        fid = self.encrypted_folder("Vault")
        self.put("Vault/before", b"1")
        token = self.api("POST", "lock/" + fid).json()["ocs"]["data"]["token"]
        for method, path, headers in (("PUT", "Vault/x", {}), ("MKCOL", "Vault/sub", {}), ("DELETE", "Vault/before", {}),
                                      ("MOVE", "Vault/before", {"Destination": self.root + "moved"}),
                                      ("COPY", "before-copy", {"Destination": self.root + "Vault/copy"})):
            with self.subTest(method=method):
                if method == "COPY":
                    self.put("before-copy", b"2")
                r = self.req(method, path, b"data" if method == "PUT" else None, headers)
                self.assertEqual(r.status, 423, r)
        self.assertEqual(self.req("PUT", "Vault/x", b"data", {"e2e-token": "wrong"}).status, 423)
        self.assertEqual(self.req("PUT", "Vault/x", b"data", {"e2e-token": token}).status, 201)
        self.put("elsewhere", b"3")  # other folders are not affected
        self.api("DELETE", "lock/" + fid, headers={"token": token})
        self.assertEqual(self.req("DELETE", "Vault/x").status, 204)

    def test_a_lock_times_out(self):
        fid = self.encrypted_folder("Lost")
        self.encrypted_folder("Kept")  # locked and given back: nothing to time out
        kept = self.api("POST", "lock/" + self.folder_id("Kept")).json()["ocs"]["data"]["token"]
        self.assertEqual(self.api("DELETE", "lock/" + self.folder_id("Kept"), headers={"token": kept}).status, 200)
        token = self.api("POST", "lock/" + fid).json()["ocs"]["data"]["token"]
        mine = lambda: [(l["path"], l["fileid"]) for l in self.server.control("GET", "e2e-locks") if l["user"] == self.user]
        self.assertEqual(mine(), [("Lost", int(fid))])
        # Less than the lifetime changes nothing.
        self.assertEqual(self.server.control("POST", "e2e-locks", {"seconds": 60}), {"timed_out": 0})
        self.assertEqual(self.req("PUT", "Lost/x", b"data").status, 423)
        # The lifetime passes (by default the hook lets all of it pass): the lock is gone, as if never taken.
        self.assertGreaterEqual(self.server.control("POST", "e2e-locks")["timed_out"], 1)
        self.assertEqual(mine(), [])
        self.assertEqual(self.req("PUT", "Lost/x", b"data").status, 201)
        self.assertEqual(self.api("DELETE", "lock/" + fid, headers={"token": token}).status, 404)
        self.assertEqual(self.api("PUT", "meta-data/%s?token=%s" % (fid, token), form(metaData="x", token=token)).status, 403)
        again = self.api("POST", "lock/" + fid)
        self.assertEqual(again.status, 200)
        self.assertNotEqual(again.json()["ocs"]["data"]["token"], token)
        self.assertEqual(self.req("PUT", "Lost/y", b"data", {"e2e-token": token}).status, 423)
        with self.assertRaisesRegex(RuntimeError, "400"):
            self.server.control("POST", "e2e-locks", {"seconds": -1})

    def test_a_lock_asked_for_by_a_client_that_went_away_times_out_too(self):
        # A client killed right after sending its lock request: the server still handles the request, and the
        # lock it grants must be among those that time out, however late the request's handling comes.
        fid = self.encrypted_folder("Gone")
        self.server.control("POST", "faults", {"method": "POST", "path": API + "lock/*", "delay_ms": 400, "times": 1})
        sock = socket.create_connection((self.server.host, self.server.port))
        sock.sendall(("POST %slock/%s?format=json HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n"
                      "OCS-APIREQUEST: true\r\nContent-Length: 0\r\n\r\n"
                      % (API, fid, self.server.host, basic(*self.auth))).encode("ascii"))
        sock.close()
        self.assertEqual(self.server.control("POST", "e2e-locks"), {"timed_out": 1})
        self.assertEqual([l for l in self.server.control("GET", "e2e-locks") if l["user"] == self.user], [])
        self.assertEqual(self.req("PUT", "Gone/x", b"data").status, 201)


class LockLifetimeTest(unittest.TestCase):
    """The lock's lifetime against a clock the test turns."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.now = 1000.0
        self.settings = Settings(clock=lambda: self.now)
        self.settings.e2e_lock_lifetime = 600
        self.store = Store(self.tmp.name)
        e2ee.setup(self.store, self.now)
        self.store.ensure_user("u")
        self.store.mkdir("u", "V")
        self.fid = self.store.entry("u", "V").fileid

    def tearDown(self):
        self.store.close()
        self.tmp.cleanup()

    def token(self):
        with self.store.lock:
            return e2ee.lock_token(self.store, self.settings, "u", self.fid)

    def test_expiry(self):
        first = e2ee.take_lock(self.store, self.settings, "u", self.fid)
        for passed, held in ((0, True), (599.5, True), (600, False), (5000, False)):
            with self.subTest(passed=passed):
                self.now = 1000.0 + passed
                self.assertEqual(self.token(), first if held else None)
                self.assertEqual([l["path"] for l in e2ee.live_locks(self.store, self.settings)], ["V"] if held else [])
                if held:
                    self.assertIsNone(e2ee.take_lock(self.store, self.settings, "u", self.fid))
        second = e2ee.take_lock(self.store, self.settings, "u", self.fid)
        self.assertNotIn(second, (None, first))
        self.now += 599
        self.assertEqual(self.token(), second)  # the new lock's lifetime starts when it is taken

    def test_ageing_counts_what_timed_out(self):
        e2ee.take_lock(self.store, self.settings, "u", self.fid)
        self.assertEqual(e2ee.age_locks(self.store, self.settings, 300), 0)
        self.assertIsNotNone(self.token())
        self.assertEqual(e2ee.age_locks(self.store, self.settings, 300), 1)
        self.assertIsNone(self.token())
        self.assertEqual(e2ee.age_locks(self.store, self.settings, 600), 0)  # gone locks are not counted again

    def test_a_lock_kept_before_lifetimes_lives_from_the_start(self):
        self.store.close()
        db = sqlite3.connect(os.path.join(self.tmp.name, "meta.sqlite"))
        db.execute("DROP TABLE e2e_locks")
        db.execute("CREATE TABLE e2e_locks(user TEXT NOT NULL, fileid INTEGER NOT NULL, token TEXT NOT NULL, "
                   "PRIMARY KEY(user, fileid))")
        db.execute("INSERT INTO e2e_locks VALUES('u', ?, 'old')", (self.fid,))
        db.commit()
        db.close()
        self.store = Store(self.tmp.name)
        self.now = 5000.0
        e2ee.setup(self.store, self.now)
        self.now += 599
        self.assertEqual(self.token(), "old")
        self.now += 1
        self.assertIsNone(self.token())


if __name__ == "__main__":
    unittest.main()
