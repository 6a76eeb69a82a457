"""The sharing API: shares and public links of a user's items, the sharee search, previews, bad input."""

import datetime
import urllib.parse

from common import ServerTest

API = "/ocs/v1.php/apps/files_sharing/api/v1/"
API2 = "/ocs/v2.php/apps/files_sharing/api/v1/"
FORM = {"Content-Type": "application/x-www-form-urlencoded", "OCS-APIREQUEST": "true"}
SHARING_ON = {"files_sharing": {"api_enabled": True, "resharing": True,
                                "public": {"enabled": True, "multiple": True}}}


def in_days(n):
    return (datetime.date.today() + datetime.timedelta(days=n)).isoformat()


class SharesTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.server.control("DELETE", "shares")
        self.server.control("DELETE", "capabilities")
        self.server.control("PATCH", "capabilities", SHARING_ON)
        self.mkcol("Docs")
        self.put("Docs/a.txt", b"hello")
        self.other = self.user + "b"
        self.server.control("POST", "users", {"name": self.other, "password": "x",
                                              "display_name": "Bob " + self.user})

    def ocs(self, method, path, params=None, base=API, auth=True):
        params = dict(params or {})
        query = {"format": "json"}
        body = None
        if method == "GET":
            query.update(params)
        elif params:
            body = urllib.parse.urlencode(params).encode("utf-8")
        url = base + path + "?" + urllib.parse.urlencode(query)
        return self.server.request(method, url, body, FORM, auth=self.auth if auth is True else auth)

    def ok(self, method, path, params=None):
        r = self.ocs(method, path, params)
        self.assertEqual(r.status, 200, r)
        doc = r.json()["ocs"]
        self.assertEqual(doc["meta"]["statuscode"], 100, doc)
        return doc["data"]

    def failure(self, method, path, params=None, base=API):
        r = self.ocs(method, path, params, base)
        doc = r.json()["ocs"]
        return r.status, doc["meta"]["statuscode"], doc["meta"]["message"]

    def test_link_life_cycle(self):
        link = self.ok("POST", "shares", {"path": "/Docs/a.txt", "shareType": "3"})
        self.assertEqual((link["share_type"], link["path"], link["uid_owner"], link["item_type"]),
                         (3, "/Docs/a.txt", self.user, "file"))
        self.assertIsNone(link["share_with"])  # no password yet
        self.assertIsNone(link["expiration"])
        self.assertEqual(link["url"], self.server.url + "index.php/s/" + link["token"])
        sid = link["id"]
        self.assertIsInstance(sid, str)

        data = self.ok("PUT", "shares/" + sid, {"password": "pw&x=1"})
        self.assertIsInstance(data["share_with"], str)
        stored = self.server.control("GET", "shares")
        self.assertEqual([s["password_set"] for s in stored], [True])
        self.assertNotIn("pw&x=1", str(stored))
        self.assertIsNone(self.ok("PUT", "shares/" + sid, {"password": ""})["share_with"])

        self.assertEqual(self.ok("PUT", "shares/" + sid, {"expireDate": in_days(3)})["expiration"],
                         in_days(3) + " 00:00:00")
        self.assertIsNone(self.ok("PUT", "shares/" + sid, {"expireDate": ""})["expiration"])
        self.assertEqual(self.ok("PUT", "shares/" + sid, {"permissions": "31"})["permissions"], 19)
        self.assertEqual(self.ok("PUT", "shares/" + sid, {"note": "hi"})["note"], "hi")

        listed = self.ok("GET", "shares", {"path": "/Docs/a.txt", "reshares": "true"})
        self.assertEqual([s["id"] for s in listed], [sid])
        self.assertEqual(self.ok("DELETE", "shares/" + sid), [])
        self.assertEqual(self.ok("GET", "shares", {"path": "/Docs/a.txt"}), [])
        self.assertEqual(self.failure("DELETE", "shares/" + sid), (200, 404, "Wrong share ID, share doesn't exist"))

    def test_user_group_and_remote_shares(self):
        self.server.control("POST", "groups", {"name": "staff", "display_name": "Staff", "members": [self.other]})
        user = self.ok("POST", "shares", {"path": "/Docs", "shareType": "0", "shareWith": self.other,
                                          "permissions": "15"})
        self.assertEqual((user["share_with"], user["share_with_displayname"], user["permissions"]),
                         (self.other, "Bob " + self.user, 15))
        group = self.ok("POST", "shares", {"path": "/Docs", "shareType": "1", "shareWith": "staff"})
        self.assertEqual((group["share_with_displayname"], group["permissions"]), ("Staff", 31))
        remote = self.ok("POST", "shares", {"path": "/Docs/a.txt", "shareType": "6", "shareWith": "ann@far.example"})
        self.assertEqual(remote["permissions"], 19)
        self.assertEqual(self.failure("POST", "shares", {"path": "/Docs", "shareType": "0", "shareWith": self.other}),
                         (200, 403, "Path is already shared with %s" % self.other))

        # The recipient sees both shares of the folder, under the folder's own name.
        r = self.server.request("GET", API + "shares?shared_with_me=true&format=json", auth=(self.other, "x"))
        received = r.json()["ocs"]["data"]
        self.assertEqual(sorted((s["share_type"], s["file_target"], s["permissions"]) for s in received),
                         [(0, "/Docs", 15), (1, "/Docs", 31)])
        self.assertEqual(self.ok("GET", "shares", {"shared_with_me": "true"}), [])

    def test_refusals(self):
        cases = [
            ({"path": "/missing", "shareType": "3"}, 404, "Wrong path, file/folder doesn't exist"),
            ({"path": "/../etc", "shareType": "3"}, 404, "Wrong path, file/folder doesn't exist"),
            ({"shareType": "3"}, 404, "Please specify a file or folder path"),
            ({"path": "/Docs", "shareType": "2"}, 400, "Unknown share type"),
            ({"path": "/Docs", "shareType": "x"}, 400, "shareType must be an integer"),
            ({"path": "/Docs", "shareType": "0", "shareWith": "nobody"}, 404, "Please specify a valid user"),
            ({"path": "/Docs", "shareType": "0", "shareWith": self.user}, 400, "Cannot share with yourself"),
            ({"path": "/Docs", "shareType": "1", "shareWith": "nogroup"}, 404, "Please specify a valid group"),
            ({"path": "/Docs", "shareType": "6", "shareWith": "no-at-sign"}, 400,
             "Please specify a valid federated user id"),
            ({"path": "/Docs", "shareType": "0", "shareWith": self.other, "permissions": "64"}, 400,
             "Invalid permissions"),
            ({"path": "/Docs", "shareType": "3", "expireDate": "2020-13-01"}, 400,
             "Invalid date. Format must be YYYY-MM-DD"),
            ({"path": "/Docs", "shareType": "3", "expireDate": "2001-01-01"}, 400, "Expiration date is in the past"),
        ]
        for params, code, message in cases:
            with self.subTest(params=params):
                self.assertEqual(self.failure("POST", "shares", params), (200, code, message))
                # OCS v2 also answers with the HTTP status.
                self.assertEqual(self.failure("POST", "shares", params, API2), (code, code, message))
        self.assertEqual(self.server.control("GET", "shares"), [])

    def test_malformed_requests(self):
        sid = self.ok("POST", "shares", {"path": "/Docs", "shareType": "3"})["id"]
        for body in (b"\xff\xfe", b"permissions=1&permissions=2", b"no-pairs-here", b""):
            with self.subTest(body=body):
                r = self.server.request("PUT", API + "shares/" + sid + "?format=json", body, FORM, auth=self.auth)
                self.assertEqual(r.status, 200, r)
                self.assertEqual(r.json()["ocs"]["meta"]["statuscode"], 400)
        for path in ("shares/abc", "shares/99999", "shares/1/2", "nothing"):
            with self.subTest(path=path):
                r = self.ocs("GET", path)
                self.assertEqual(r.json()["ocs"]["meta"]["statuscode"], 404 if path.startswith("shares/") and path.count("/") == 1 else 998, r)
        self.assertEqual(self.ocs("PATCH", "shares").status, 405)
        # Another user's share stays out of reach.
        r = self.server.request("DELETE", API + "shares/" + sid + "?format=json", auth=(self.other, "x"))
        self.assertEqual(r.json()["ocs"]["meta"]["statuscode"], 404)
        self.assertEqual(len(self.server.control("GET", "shares")), 1)
        self.assertEqual(self.ocs("GET", "shares", auth=None).status, 401)

    def test_capabilities_decide(self):
        self.server.control("PATCH", "capabilities", {"files_sharing": {"public": {
            "enabled": True, "multiple": False, "password": {"enforced": True},
            "expire_date": {"enforced": True, "days": 7}}}})
        self.assertEqual(self.failure("POST", "shares", {"path": "/Docs", "shareType": "3"}),
                         (200, 403, "Password needs to be set"))
        link = self.ok("POST", "shares", {"path": "/Docs", "shareType": "3", "password": "s3cret"})
        self.assertEqual(link["expiration"], in_days(7) + " 00:00:00")
        # One link per item: asking again answers with the same link.
        again = self.ok("POST", "shares", {"path": "/Docs", "shareType": "3", "password": "other"})
        self.assertEqual(again["id"], link["id"])
        self.assertEqual(self.failure("PUT", "shares/" + link["id"], {"password": ""}),
                         (200, 403, "Password needs to be set"))
        self.assertEqual(self.failure("PUT", "shares/" + link["id"], {"expireDate": in_days(8)}),
                         (200, 404, "Cannot set expiration date more than 7 days in the future"))
        self.assertEqual(self.failure("PUT", "shares/" + link["id"], {"expireDate": ""}),
                         (200, 400, "An expiration date is required"))

        self.server.control("PATCH", "capabilities", {"files_sharing": {"public": {"enabled": False}}})
        self.assertEqual(self.failure("POST", "shares", {"path": "/Docs/a.txt", "shareType": "3"}),
                         (200, 404, "Public link sharing is disabled by the administrator"))
        self.server.control("PATCH", "capabilities", {"files_sharing": {"api_enabled": False}})
        self.assertEqual(self.failure("GET", "shares"), (200, 404, "The sharing API is disabled"))

    def test_sharee_search(self):
        self.server.control("POST", "groups", {"name": "bobs", "display_name": "Bob fans", "members": []})

        def search(text, **extra):
            params = {"search": text, "itemType": "file", "page": "1", "perPage": "50"}
            params.update(extra)
            return self.ok("GET", "sharees", params)

        data = search("ob " + self.user)
        self.assertEqual(data["users"], [{"label": "Bob " + self.user, "value": {"shareType": 0,
                                                                                  "shareWith": self.other}}])
        self.assertEqual(search("fans")["groups"],
                         [{"label": "Bob fans", "value": {"shareType": 1, "shareWith": "bobs"}}])
        self.assertEqual(data["exact"], {"users": [], "groups": [], "remotes": []})
        exact = search(self.other)["exact"]
        self.assertEqual([u["value"]["shareWith"] for u in exact["users"]], [self.other])
        self.assertEqual(search("ann@far.example")["exact"]["remotes"],
                         [{"label": "ann@far.example", "value": {"shareType": 6, "shareWith": "ann@far.example"}}])
        # The searching user is never offered.
        self.assertEqual(search(self.user)["exact"]["users"], [])
        self.assertEqual(self.failure("GET", "sharees", {"search": "b", "perPage": "x"}),
                         (200, 400, "perPage must be an integer"))
        self.assertEqual(self.failure("GET", "sharees", {"search": "b", "itemType": "disk"}),
                         (200, 400, "Invalid itemType"))

    def test_thumbnail(self):
        base = "/index.php/apps/files/api/v1/thumbnail/150/150/"
        r = self.server.request("GET", base + "Docs/a.txt", auth=self.auth)
        self.assertEqual((r.status, r.header("Content-Type")), (200, "image/png"))
        self.assertTrue(r.body.startswith(b"\x89PNG"))
        self.assertEqual(self.server.request("GET", base + "Docs", auth=self.auth).status, 404)
        self.assertEqual(self.server.request("GET", base + "Docs/a.txt", auth=None).status, 401)
        self.assertEqual(self.server.request("GET", base + "..%2F..%2Fetc", auth=self.auth).status, 400)
