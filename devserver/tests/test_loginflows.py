"""The browser logins: OAuth2 authorisation with a loopback redirect, and Login Flow v2 with polling."""

import base64
import json
import re
import urllib.parse

from common import ServerTest, basic

AUTHORIZE = "/index.php/apps/oauth2/authorize"
TOKEN = "/index.php/apps/oauth2/api/v1/token"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
REDIRECT = "http://localhost:45678"


class OAuthAuthorizeTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.server.control("POST", "oauth-client", {"client_id": "cid", "client_secret": "csecret"})

    def authorize(self, auth=None, **query):
        q = {"response_type": "code", "client_id": "cid", "redirect_uri": REDIRECT}
        q.update(query)
        q = {k: v for k, v in q.items() if v is not None}
        return self.server.request("GET", AUTHORIZE + "?" + urllib.parse.urlencode(q), auth=auth)

    def redeem(self, code, redirect=REDIRECT):
        body = urllib.parse.urlencode({"grant_type": "authorization_code", "code": code, "redirect_uri": redirect})
        return self.server.request("POST", TOKEN, body.encode("ascii"), FORM, auth=basic("cid", "csecret"))

    @staticmethod
    def code_of(location):
        parts = urllib.parse.urlsplit(location)
        return dict(urllib.parse.parse_qsl(parts.query)), parts

    def test_logged_in_browser_is_sent_back_with_code_and_state(self):
        r = self.authorize(auth=self.auth, state="s-42")
        self.assertEqual(r.status, 303, r)
        query, parts = self.code_of(r.header("Location"))
        self.assertEqual("%s://%s" % (parts.scheme, parts.netloc), REDIRECT)
        self.assertEqual(query["state"], "s-42")
        self.assertRegex(query["code"], r"^[a-zA-Z0-9]+$")

        t = self.redeem(query["code"])
        self.assertEqual(t.status, 200, t)
        doc = t.json()
        self.assertEqual((doc["token_type"], doc["user_id"]), ("Bearer", self.user))
        self.assertNotIn("message_url", doc)
        ok = self.req("PROPFIND", "", headers={"Depth": "0"}, auth="Bearer " + doc["access_token"])
        self.assertEqual(ok.status, 207)
        # The refresh token it came with buys the next access token.
        body = "grant_type=refresh_token&refresh_token=" + urllib.parse.quote(doc["refresh_token"], safe="")
        again = self.server.request("POST", TOKEN, body.encode("ascii"), FORM, auth=basic("cid", "csecret"))
        self.assertEqual(again.status, 200, again)
        # A code works once.
        self.assertEqual(self.redeem(query["code"]).json(), {"error": "invalid_grant"})

    def test_code_only_for_its_redirect_address(self):
        query, _ = self.code_of(self.authorize(auth=self.auth).header("Location"))
        self.assertNotIn("state", query)
        self.assertEqual(self.redeem(query["code"], "http://localhost:1").json(), {"error": "invalid_grant"})
        # Refused once, the code is gone.
        self.assertEqual(self.redeem(query["code"]).status, 400)

    def test_pending_request_approved_by_control(self):
        r = self.authorize(state="st")
        self.assertEqual(r.status, 200)
        self.assertIn(b"Connect to your account", r.body)
        location = self.server.control("POST", "oauth-approve", {"user": self.user})["location"]
        query, _ = self.code_of(location)
        self.assertEqual(query["state"], "st")
        self.assertEqual(self.redeem(query["code"]).status, 200)
        with self.assertRaises(RuntimeError):
            self.server.control("POST", "oauth-approve", {"user": self.user})  # nothing pending any more

    def test_message_url_comes_with_the_tokens(self):
        self.server.control("POST", "oauth-client", {"client_id": "cid", "client_secret": "csecret",
                                                     "message_url": "http://127.0.0.1/done"})
        try:
            query, _ = self.code_of(self.authorize(auth=self.auth).header("Location"))
            self.assertEqual(self.redeem(query["code"]).json()["message_url"], "http://127.0.0.1/done")
        finally:
            self.server.control("POST", "oauth-client", {"client_id": "cid", "client_secret": "csecret"})

    def test_refusals(self):
        cases = [
            ("unknown client", {"client_id": "other"}),
            ("token response type", {"response_type": "token"}),
            ("redirect to another host", {"redirect_uri": "http://example.org:80/"}),
            ("https redirect", {"redirect_uri": "https://localhost:4000"}),
            ("redirect without port", {"redirect_uri": "http://localhost/"}),
            ("user information in the redirect", {"redirect_uri": "http://x@localhost:4000"}),
            ("no redirect", {"redirect_uri": None}),
        ]
        for name, query in cases:
            with self.subTest(name=name):
                r = self.authorize(auth=self.auth, **query)
                self.assertEqual(r.status, 400, r)
                self.assertIsNone(r.header("Location"))
        self.assertEqual(self.server.request("POST", AUTHORIZE, b"", FORM).status, 405)


class LoginFlowV2Test(ServerTest):
    def start(self):
        r = self.server.request("POST", "/index.php/login/v2", b"", {"Content-Length": "0"})
        self.assertEqual(r.status, 200, r)
        return r.json()

    def poll(self, doc, token=None):
        endpoint = urllib.parse.urlsplit(doc["poll"]["endpoint"])
        body = "token=" + urllib.parse.quote(token if token is not None else doc["poll"]["token"], safe="")
        return self.server.request("POST", endpoint.path, body.encode("latin-1"), FORM)

    def test_start_answer(self):
        doc = self.start()
        base = self.server.url
        self.assertEqual(doc["poll"]["endpoint"], base + "index.php/login/v2/poll")
        self.assertTrue(doc["login"].startswith(base + "index.php/login/v2/flow/"))
        self.assertTrue(doc["poll"]["token"])

    def test_approved_by_control_then_polled_once(self):
        doc = self.start()
        self.assertEqual(self.poll(doc).status, 404)  # not approved yet
        self.server.control("POST", "login-flows", {"user": self.user})
        r = self.poll(doc)
        self.assertEqual(r.status, 200, r)
        answer = r.json()
        self.assertEqual(answer["loginName"], self.user)
        self.assertEqual(answer["server"], self.server.url.rstrip("/"))
        self.assertRegex(answer["appPassword"], r"^[a-f0-9]{72}$")
        self.assertEqual(self.req("PROPFIND", "", headers={"Depth": "0"},
                                  auth=(self.user, answer["appPassword"])).status, 207)
        self.assertEqual(self.poll(doc).status, 404)  # handed out once

    def test_login_page_approves_for_a_logged_in_browser(self):
        doc = self.start()
        path = urllib.parse.urlsplit(doc["login"]).path
        page = self.server.request("GET", path)
        self.assertEqual(page.status, 200)
        self.assertIn(b"Connect to your account", page.body)
        self.assertEqual(self.poll(doc).status, 404)
        page = self.server.request("GET", path, auth=self.auth)
        self.assertIn(b"Account connected", page.body)
        self.assertEqual(self.poll(doc).json()["loginName"], self.user)
        self.assertEqual(self.server.request("GET", path, auth=self.auth).status, 404)

    def test_server_override_and_wrong_token(self):
        doc = self.start()
        other = self.start()
        self.server.control("POST", "login-flows", {"user": self.user, "server": "http://127.0.0.1:9/cloud"})
        self.assertEqual(self.poll(doc).status, 404)  # the newest attempt was approved
        self.assertEqual(self.poll(other, "wrong").status, 404)
        self.assertEqual(self.poll(other).json()["server"], "http://127.0.0.1:9/cloud")

    def test_refusals(self):
        self.assertEqual(self.server.request("GET", "/index.php/login/v2").status, 405)
        self.assertEqual(self.server.request("GET", "/index.php/login/v2/poll").status, 405)
        with self.assertRaises(RuntimeError):
            self.server.control("POST", "login-flows", {"user": "nobody"})
        with self.assertRaises(RuntimeError):
            self.server.control("POST", "login-flows", {"user": self.user, "id": "unknown"})

    def test_poll_token_redacted_in_the_log(self):
        doc = self.start()
        self.server.control("POST", "settings", {"log_bodies": True})
        try:
            self.server.control("DELETE", "requests")
            self.poll(doc)
            entry = self.server.control("GET", "requests")[-1]
            self.assertEqual(base64.b64decode(entry["body"]), b"token=<redacted>")
            self.assertNotIn(doc["poll"]["token"], json.dumps(entry))
        finally:
            self.server.control("POST", "settings", {"log_bodies": False})


class WebLoginTest(ServerTest):
    OCS = {"OCS-APIREQUEST": "true"}

    def login(self, user, password):
        body = urllib.parse.urlencode({"user": user, "password": password}).encode("utf-8")
        r = self.server.request("POST", "/index.php/login/flow", body, dict(FORM, **self.OCS))
        self.assertEqual(r.status, 200, r)
        return r.body.decode("utf-8")

    def test_form_only_for_the_client(self):
        self.assertEqual(self.server.request("GET", "/index.php/login/flow").status, 400)
        r = self.server.request("GET", "/index.php/login/flow", headers=self.OCS)
        self.assertEqual(r.status, 200, r)
        self.assertIn("<form id='login'", r.body.decode("utf-8"))

    def test_right_password_hands_out_an_app_password(self):
        page = self.login(self.user, self.password)
        match = re.search(r'"cb://login/server:([^&]*)&user:([^&]*)&password:([^"]*)"', page)
        self.assertIsNotNone(match, page)
        self.assertEqual(match.group(1), self.server.url.rstrip("/"))
        self.assertEqual(urllib.parse.unquote_plus(match.group(2)), self.user)
        app_password = urllib.parse.unquote_plus(match.group(3))
        self.assertNotEqual(app_password, self.password)
        ok = self.req("PROPFIND", "", headers={"Depth": "0"}, auth=(self.user, app_password))
        self.assertEqual(ok.status, 207)

    def test_wrong_password_shows_the_form_again(self):
        page = self.login(self.user, "wrong")
        self.assertIn("Wrong user name or password.", page)
        self.assertNotIn("cb://", page)
