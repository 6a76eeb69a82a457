"""The end-to-end-encryption API: keys, certificate signing, folder flag, locks, metadata, locked writes."""

import os
import subprocess
import tempfile
import unittest
import urllib.parse

from common import CB, KZ, ServerTest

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


if __name__ == "__main__":
    unittest.main()
