"""Logins: missing or wrong credentials never reach data."""

import unittest

from common import ServerTest, basic


class AuthTest(ServerTest):
    def test_refusals(self):
        self.put("secret.txt", b"top secret")
        cases = [
            ("no credentials", None),
            ("wrong password", basic(self.user, "wrong")),
            ("unknown user", basic("nobody", self.password)),
            ("empty password", basic(self.user, "")),
            ("garbage Basic", "Basic !!!not-base64!!!"),
            ("no colon", "Basic " + __import__("base64").b64encode(self.user.encode()).decode()),
            ("unknown token", "Bearer nope"),
            ("unknown scheme", "Digest username=x"),
        ]
        for name, auth in cases:
            for method, path, body in (("GET", "secret.txt", None), ("PROPFIND", "", None),
                                       ("PUT", "new.txt", b"x"), ("DELETE", "secret.txt", None),
                                       ("MKCOL", "newdir", None)):
                with self.subTest(name=name, method=method):
                    r = self.req(method, path, body, auth=auth)
                    self.assertEqual(r.status, 401)
                    self.assertTrue(r.header("WWW-Authenticate").startswith('Basic realm="'))
                    self.assertNotIn(b"top secret", r.body)
        self.assertEqual(self.req("GET", "secret.txt").body, b"top secret")
        self.assertEqual(self.req("GET", "new.txt").status, 404)
        self.assertEqual(self.req("PROPFIND", "newdir").status, 404)

    def test_app_password_and_bearer_token(self):
        self.server.control("POST", "app-passwords", {"user": self.user, "password": "app-pw"})
        self.server.control("POST", "tokens", {"user": self.user, "token": "tok-" + self.user})
        for auth in ((self.user, "app-pw"), (self.user, self.password), "Bearer tok-" + self.user):
            with self.subTest(auth=auth):
                self.assertEqual(self.req("PROPFIND", "", headers={"Depth": "0"}, auth=auth).status, 207)

    def test_bearer_challenge(self):
        self.server.control("POST", "settings", {"auth_challenge": "Bearer"})
        try:
            r = self.req("PROPFIND", "", auth=None)
            self.assertEqual(r.status, 401)
            self.assertIn("bearer ", r.header("WWW-Authenticate").lower())
        finally:
            self.server.control("POST", "settings", {"auth_challenge": "Basic"})

    def test_other_users_files(self):
        other = self.user + "o"
        self.server.control("POST", "users", {"name": other, "password": "p"})
        r = self.server.request("PUT", "/remote.php/dav/files/%s/x" % other, b"x", auth=self.auth)
        self.assertEqual(r.status, 403)
        r = self.server.request("PROPFIND", "/remote.php/dav/files/%s/" % other, auth=self.auth)
        self.assertEqual(r.status, 403)
        r = self.req("MOVE", "", headers={"Destination": "/remote.php/dav/files/%s/x" % other})
        self.assertEqual(r.status, 403)

    def test_webdav_path_is_the_users_own(self):
        self.put("mine", b"1")
        r = self.server.request("GET", "/remote.php/webdav/mine", auth=self.auth)
        self.assertEqual(r.body, b"1")

    def test_public_and_private_ocs(self):
        self.assertEqual(self.server.request("GET", "/status.php").status, 200)
        self.assertEqual(self.server.request("GET", "/ocs/v2.php/cloud/capabilities?format=json").status, 200)
        r = self.server.request("GET", "/ocs/v1.php/cloud/user?format=json")
        self.assertEqual(r.status, 401)
        self.assertIn(b'"statuscode":997,', r.body)
        r = self.server.request("GET", "/ocs/v1.php/cloud/user?format=json", auth=self.auth)
        self.assertEqual(r.json()["ocs"]["data"]["id"], self.user)


if __name__ == "__main__":
    unittest.main()
