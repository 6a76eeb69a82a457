"""Activities and notifications: paging, the ETag of the notification list, dismissing and actions."""

from common import ServerTest

OCS = "/ocs/v2.php/"
ACTIVITY = OCS + "cloud/activity?format=json"
NOTIFICATIONS = OCS + "apps/notifications/api/v2/notifications"


class ActivityTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.server.control("DELETE", "activity")

    def get(self, path, headers=None):
        return self.server.request("GET", path, headers=headers, auth=self.auth)

    def test_activities_come_in_pages(self):
        self.server.control("POST", "activity", {"user": self.user, "generate": 137})
        r = self.get(ACTIVITY + "&start=0&count=100")
        self.assertEqual(r.status, 200, r)
        page = r.json()["ocs"]["data"]
        self.assertEqual(len(page), 100)
        self.assertEqual(set(page[0]), {"id", "subject", "message", "file", "link", "date"})
        self.assertEqual(len(self.get(ACTIVITY + "&start=100&count=100").json()["ocs"]["data"]), 37)
        self.assertEqual(self.get(ACTIVITY + "&start=137&count=100").json()["ocs"]["data"], [])
        self.assertEqual(self.get(ACTIVITY + "&start=x").status, 400)

    def test_user_without_activity_app(self):
        self.server.control("POST", "activity", {"user": self.user, "enabled": False})
        r = self.get(ACTIVITY)
        self.assertEqual(r.json()["ocs"]["meta"]["statuscode"], 999)
        self.assertEqual(r.json()["ocs"]["data"], [])

    def test_notifications_with_etag(self):
        added = self.server.control("POST", "notifications", {"user": self.user, "notifications": [
            {"subject": "Share offered", "object_type": "remote_share",
             "actions": [{"label": "Accept", "type": "POST", "primary": True}, {"label": "Decline", "type": "DELETE"}]}]})
        nid = added["ids"][0]
        r = self.get(NOTIFICATIONS + "?format=json", {"If-None-Match": "*"})
        self.assertEqual(r.status, 200, r)
        etag = r.header("ETag")
        data = r.json()["ocs"]["data"]
        self.assertEqual(data[0]["notification_id"], nid)
        self.assertTrue(data[0]["actions"][0]["link"].endswith("/actions/%d/accept" % nid))
        r = self.get(NOTIFICATIONS + "?format=json", {"If-None-Match": etag})
        self.assertEqual((r.status, r.body), (304, b""))

    def test_notifications_generated_in_order(self):
        self.server.control("POST", "notifications", {"user": self.user, "notifications": [{"subject": "given"}],
                                                      "generate": 1200})
        data = self.get(NOTIFICATIONS + "?format=json").json()["ocs"]["data"]
        self.assertEqual(len(data), 1201)
        self.assertEqual([n["subject"] for n in data[:3]], ["given", "Notification 1", "Notification 2"])
        self.assertEqual(data[-1]["subject"], "Notification 1200")
        self.assertEqual(len({n["notification_id"] for n in data}), 1201)
        self.assertEqual(data[-1]["actions"], [])

    def test_dismiss_and_actions(self):
        ids = self.server.control("POST", "notifications", {"user": self.user, "notifications": [
            {"subject": "a", "actions": [{"label": "Accept", "type": "POST"}]}, {"subject": "b"}]})["ids"]
        link = self.get(NOTIFICATIONS + "?format=json").json()["ocs"]["data"][0]["actions"][0]["link"]
        path = link[link.index("/ocs/"):]
        self.assertEqual(self.server.request("GET", path, auth=self.auth).status, 405)
        r = self.server.request("POST", path, b"", auth=self.auth)
        self.assertEqual(r.status, 200, r)
        self.assertTrue(r.body.startswith(b'<?xml version="1.0"?>'))
        self.assertIn(b"<statuscode>200</statuscode>", r.body)
        self.assertEqual(self.server.request("POST", path, b"", auth=self.auth).status, 404)
        r = self.server.request("DELETE", NOTIFICATIONS + "/%d" % ids[1], auth=self.auth)
        self.assertEqual(r.status, 200, r)
        self.assertEqual(self.server.request("DELETE", NOTIFICATIONS + "/%d" % ids[1], auth=self.auth).status, 404)
        self.assertEqual(self.get(NOTIFICATIONS + "?format=json").json()["ocs"]["data"], [])
        calls = self.server.control("GET", "notifications")["calls"]
        self.assertEqual([(c["action"], c["method"]) for c in calls], [("accept", "POST"), ("dismiss", "DELETE")])

    def test_login_needed_and_icons_public(self):
        self.assertEqual(self.server.request("GET", NOTIFICATIONS).status, 401)
        self.assertEqual(self.server.request("GET", ACTIVITY).status, 401)
        r = self.server.request("GET", "/index.php/apps/notifications/img/share.png")
        self.assertEqual((r.status, r.body[:4]), (200, b"\x89PNG"))

    def test_control_refuses_bad_input(self):
        for what, doc in (("activity", {"user": "nobody"}), ("activity", {"user": self.user, "generate": -1}),
                          ("notifications", {"user": self.user, "notifications": "x"}),
                          ("notifications", {"user": self.user, "generate": 10001}),
                          ("notifications", {"user": self.user, "generate": True}),
                          ("notifications", {"user": self.user, "notifications": [{"actions": "x"}]})):
            with self.assertRaises(RuntimeError):
                self.server.control("POST", what, doc)
