"""The OAuth2 token endpoint, logged request bodies, and client certificates over HTTPS."""

import base64
import http.client
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest
import urllib.parse

from common import DevServerProcess, ServerTest, basic

TOKEN = "/index.php/apps/oauth2/api/v1/token"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class TokenEndpointTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.server.control("POST", "oauth-client", {"client_id": "cid", "client_secret": "csecret"})
        self.client = basic("cid", "csecret")

    def refresh(self, token, auth=None, body=None):
        if body is None:
            body = "grant_type=refresh_token&refresh_token=" + urllib.parse.quote(token, safe="")
        return self.server.request("POST", TOKEN, body.encode("utf-8"), FORM, auth=auth or self.client)

    def bearer_ok(self, access):
        return self.req("PROPFIND", "", headers={"Depth": "0"}, auth="Bearer " + access).status == 207

    def test_refresh_with_rotation(self):
        rt = "rt+/=" + self.user  # form encoding matters
        self.server.control("POST", "refresh-tokens", {"user": self.user, "token": rt,
                                                       "access_token": "at-" + self.user,
                                                       "refresh_token": "rt2-" + self.user})
        self.assertFalse(self.bearer_ok("at-" + self.user))
        r = self.refresh(rt)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), {"access_token": "at-" + self.user, "token_type": "Bearer",
                                    "expires_in": 3600, "user_id": self.user, "refresh_token": "rt2-" + self.user})
        self.assertTrue(self.bearer_ok("at-" + self.user))
        self.assertEqual(self.refresh(rt).json(), {"error": "invalid_grant"})  # used up
        chained = self.refresh("rt2-" + self.user).json()
        self.assertTrue(chained["access_token"] and chained["refresh_token"])
        self.assertTrue(self.bearer_ok(chained["access_token"]))

    def test_refresh_without_rotation(self):
        self.server.control("POST", "refresh-tokens", {"user": self.user, "token": "keep-" + self.user,
                                                       "access_token": "at1-" + self.user})
        for _ in range(2):
            r = self.refresh("keep-" + self.user)
            self.assertEqual(r.status, 200)
            self.assertNotIn("refresh_token", r.json())

    def test_refusals(self):
        self.server.control("POST", "refresh-tokens", {"user": self.user, "token": "t-" + self.user,
                                                       "access_token": "a-" + self.user})
        good = "grant_type=refresh_token&refresh_token=t-" + self.user
        cases = [
            ("user credentials instead of the client's", self.auth, good, 401, "invalid_client"),
            ("bearer token", "Bearer a-" + self.user, good, 401, "invalid_client"),
            ("wrong client secret", ("cid", "nope"), good, 401, "invalid_client"),
            ("unknown token", None, "grant_type=refresh_token&refresh_token=other", 400, "invalid_grant"),
            ("no token", None, "grant_type=refresh_token", 400, "invalid_grant"),
            ("other grant", None, "grant_type=password&refresh_token=t-" + self.user, 400, "unsupported_grant_type"),
        ]
        for name, auth, body, status, error in cases:
            with self.subTest(name=name):
                r = self.server.request("POST", TOKEN, body.encode(), FORM, auth=auth or self.client)
                self.assertEqual((r.status, r.json()["error"]), (status, error))
        self.assertEqual(self.server.request("GET", TOKEN, auth=self.client).status, 405)
        self.assertEqual(self.refresh("t-" + self.user).status, 200)  # still valid after the refusals

    def test_logged_bodies_hide_secrets(self):
        self.server.control("POST", "refresh-tokens", {"user": self.user, "token": "s-" + self.user,
                                                       "access_token": "x-" + self.user})
        self.server.control("POST", "settings", {"log_bodies": True})
        try:
            self.server.control("DELETE", "requests")
            self.refresh("s-" + self.user)
            self.req("PROPFIND", "", b"<d:propfind xmlns:d='DAV:'><d:allprop/></d:propfind>", {"Depth": "0"})
            self.req("GET", "")
            log = self.server.control("GET", "requests")
        finally:
            self.server.control("POST", "settings", {"log_bodies": False})
        bodies = [base64.b64decode(e["body"]) for e in log]
        self.assertEqual(bodies, [b"grant_type=refresh_token&refresh_token=<redacted>",
                                  b"<d:propfind xmlns:d='DAV:'><d:allprop/></d:propfind>", b""])
        self.server.control("DELETE", "requests")
        self.req("GET", "")
        self.assertNotIn("body", self.server.control("GET", "requests")[0])


class ClientCertificateTest(unittest.TestCase):
    def test_certificate_is_asked_for_and_logged(self):
        tmp = tempfile.mkdtemp(prefix="kzdev-cc-")
        self.addCleanup(shutil.rmtree, tmp, True)
        cert, key = os.path.join(tmp, "client.pem"), os.path.join(tmp, "client.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=kz-client"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with DevServerProcess(os.path.join(tmp, "data"), args=["--client-ca", cert], https=True) as s:
            for name, with_cert in (("kz-client", True), (None, False)):
                ctx = ssl.create_default_context()
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                if with_cert:
                    ctx.load_cert_chain(cert, key)
                conn = http.client.HTTPSConnection(s.host, s.port, timeout=10, context=ctx)
                conn.request("GET", "/status.php")
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
                self.assertEqual(s.control("GET", "requests")[-1]["client_cert"], name)

    def test_client_ca_needs_https(self):
        with self.assertRaises(RuntimeError):
            DevServerProcess(args=["--client-ca", "/nonexistent.pem"]).start()


if __name__ == "__main__":
    unittest.main()
