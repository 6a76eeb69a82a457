"""The ransomware application: the detection switch and the attack reports, both behind a login."""

import json

from common import ServerTest

BASE = "/index.php/settings/admin/ransomware/"
STATUS = BASE + "getDefaultAgentStatus"
NOTIFY = BASE + "ransomwareNotify?type=warning&msg=Honey%20files%20err"
REPORT = b'{"type": "warning", "msg":"Honey files error !"}'


class RansomwareTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.server.control("DELETE", "ransomware")

    def status(self, auth=True):
        return self.server.request("GET", STATUS, auth=self.auth if auth is True else auth)

    def test_detection_is_off_until_switched_on(self):
        r = self.status()
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.json(), {"result": True, "data": {"default_ransomware_detection": False,
                                                             "default_upload_control_time": 15}})
        self.server.control("POST", "ransomware", {"detection": True, "upload_control_time": 30})
        self.assertEqual(self.status().json()["data"],
                         {"default_ransomware_detection": True, "default_upload_control_time": 30})
        # Without an upload control time the member is left out.
        self.server.control("POST", "ransomware", {"upload_control_time": None})
        self.assertEqual(self.status().json()["data"], {"default_ransomware_detection": True})

    def test_report_is_recorded_with_its_user(self):
        r = self.server.request("PUT", NOTIFY, REPORT, {"Content-Type": "text/xml; charset=utf-8"}, auth=self.auth)
        self.assertEqual((r.status, r.json()), (200, {"result": True}))
        reports = self.server.control("GET", "ransomware")["reports"]
        self.assertEqual(reports, [{"user": self.user, "type": "warning", "msg": "Honey files err",
                                    "body": REPORT.decode("utf-8")}])
        self.assertEqual(json.loads(reports[0]["body"]), {"type": "warning", "msg": "Honey files error !"})

    def test_login_is_needed(self):
        for auth in (None, (self.user, "wrong")):
            self.assertEqual(self.status(auth).status, 401)
            r = self.server.request("PUT", NOTIFY, REPORT, auth=auth)
            self.assertEqual(r.status, 401)
            self.assertIn("Basic", r.header("WWW-Authenticate"))
        self.assertEqual(self.server.control("GET", "ransomware")["reports"], [])

    def test_wrong_methods_and_paths(self):
        self.assertEqual(self.server.request("POST", STATUS, b"", auth=self.auth).status, 405)
        self.assertEqual(self.server.request("GET", NOTIFY, auth=self.auth).status, 405)
        self.assertEqual(self.server.request("GET", BASE + "other", auth=self.auth).status, 404)

    def test_control_refuses_bad_settings(self):
        for doc in ({"detection": "yes"}, {"upload_control_time": "15"}, {"upload_control_time": True},
                    {"unknown": 1}):
            with self.assertRaises(RuntimeError):
                self.server.control("POST", "ransomware", doc)
        state = self.server.control("GET", "ransomware")
        self.assertEqual((state["detection"], state["upload_control_time"]), (False, 15))
