"""The remote-wipe endpoints: check and success, keyed by the device's app password."""

import json
import urllib.parse

from common import ServerTest

CHECK = "/index.php/core/wipe/check"
SUCCESS = "/index.php/core/wipe/success"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}


class WipeTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.token = "app+pw/" + self.user  # form encoding matters
        self.server.control("POST", "app-passwords", {"user": self.user, "password": self.token})

    def post(self, path, token):
        body = "token=" + urllib.parse.quote(token, safe="")
        return self.server.request("POST", path, body.encode("latin-1"), FORM)

    def states(self):
        return [e["state"] for e in self.server.control("GET", "wipe") if e["user"] == self.user]

    def test_no_wipe_ordered(self):
        r = self.post(CHECK, self.token)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), {"wipe": False})
        self.assertEqual(self.post(SUCCESS, self.token).status, 404)

    def test_wipe_ordered_then_done(self):
        self.server.control("POST", "wipe", {"user": self.user, "token": self.token})
        self.assertEqual(self.states(), ["ordered"])
        # Success before the check is refused.
        self.assertEqual(self.post(SUCCESS, self.token).status, 404)
        r = self.post(CHECK, self.token)
        self.assertEqual((r.status, r.json()), (200, {"wipe": True}))
        self.assertEqual(self.states(), ["started"])
        r = self.post(SUCCESS, self.token)
        self.assertEqual((r.status, r.json()), (200, {}))
        self.assertEqual(self.states(), ["done"])

    def test_unknown_token(self):
        r = self.post(CHECK, "nobody-knows-this")
        self.assertEqual(r.status, 404)
        self.assertIn("error", r.json())

    def test_bad_requests(self):
        self.assertEqual(self.server.request("GET", CHECK).status, 405)
        self.assertEqual(self.server.request("POST", CHECK, b"", FORM).status, 400)
        with self.assertRaises(RuntimeError):
            self.server.control("POST", "wipe", {"user": self.user, "token": "not-a-password"})

    def test_token_is_redacted_in_the_log(self):
        self.server.control("POST", "settings", {"log_bodies": True})
        try:
            self.server.control("DELETE", "requests")
            self.post(CHECK, self.token)
            entry = self.server.control("GET", "requests")[-1]
            import base64
            self.assertEqual(base64.b64decode(entry["body"]), b"token=<redacted>")
            self.assertNotIn(self.token, json.dumps(entry))
        finally:
            self.server.control("POST", "settings", {"log_bodies": False})
