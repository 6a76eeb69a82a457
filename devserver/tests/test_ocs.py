"""status.php, OCS envelopes, run-time version and capability changes, avatars, maintenance."""

import unittest

from common import ServerTest


class OcsTest(ServerTest):
    def get(self, path, auth=None):
        return self.server.request("GET", path, auth=self.auth if auth else None)

    def test_status(self):
        s = self.get("/status.php").json()
        for key in ("installed", "maintenance", "version", "versionstring", "productname"):
            self.assertIn(key, s)
        self.assertIs(s["installed"], True)
        self.assertEqual(s["brn_version"], "3.4.0")

    def test_product_version_set_and_removed(self):
        try:
            self.server.control("POST", "status", {"brn_version": "3.1.9"})
            self.assertEqual(self.get("/status.php").json()["brn_version"], "3.1.9")
            self.server.control("POST", "status", {"brn_version": None})
            self.assertNotIn("brn_version", self.get("/status.php").json())
        finally:
            self.server.control("POST", "status", {"brn_version": "3.4.0"})

    def test_envelopes(self):
        for version, code in (("v1", 100), ("v2", 200)):
            with self.subTest(version=version):
                r = self.get("/ocs/%s.php/cloud/capabilities?format=json" % version)
                self.assertEqual(r.status, 200)
                self.assertIn(b'"statuscode":%d,' % code, r.body)  # compact, as the client reads it
                self.assertNotIn(b": ", r.body)
                caps = r.json()["ocs"]["data"]["capabilities"]
                self.assertEqual(caps["dav"]["chunking"], "1.0")
                xml = self.get("/ocs/%s.php/cloud/capabilities" % version)
                self.assertTrue(xml.body.startswith(b'<?xml version="1.0"?>'))
                self.assertIn(b"<statuscode>%d</statuscode>" % code, xml.body)
        r = self.get("/ocs/v1.php/nothing?format=json")
        self.assertEqual(r.status, 404)
        self.assertIn(b'"statuscode":998,', r.body)

    def test_user_and_config(self):
        user = self.get("/ocs/v1.php/cloud/user?format=json", auth=True).json()["ocs"]["data"]
        self.assertEqual((user["id"], user["display-name"]), (self.user, self.user))
        config = self.get("/ocs/v1.php/config?format=json").json()["ocs"]["data"]
        self.assertEqual(config["host"], "127.0.0.1")

    def test_version_and_capabilities_at_run_time(self):
        try:
            self.server.control("POST", "status", {"version": "8.0.2"})
            self.assertEqual(self.get("/status.php").json()["version"], "8.0.2")
            caps = self.get("/ocs/v2.php/cloud/capabilities?format=json").json()["ocs"]["data"]
            self.assertEqual(caps["version"]["string"], "8.0.2")
            self.assertEqual(caps["capabilities"]["core"]["status"]["version"], "8.0.2")
            self.server.control("PATCH", "capabilities", {"dav": {"chunking": None}, "notifications":
                                                          {"ocs-endpoints": ["list"]}})
            caps = self.get("/ocs/v2.php/cloud/capabilities?format=json").json()["ocs"]["data"]["capabilities"]
            self.assertNotIn("chunking", caps["dav"])
            self.assertEqual(caps["notifications"], {"ocs-endpoints": ["list"]})
            self.server.control("POST", "capabilities", {"checksums": {"supportedTypes": ["MD5"]}})
            caps = self.get("/ocs/v1.php/cloud/capabilities?format=json").json()["ocs"]["data"]["capabilities"]
            self.assertEqual(caps, {"checksums": {"supportedTypes": ["MD5"]}})
        finally:
            self.server.control("DELETE", "capabilities")
            self.server.control("POST", "status", {"version": "10.0.3"})

    def test_avatars(self):
        for path in ("/remote.php/dav/avatars/%s/128.png" % self.user, "/index.php/avatar/%s/128" % self.user):
            with self.subTest(path=path):
                r = self.get(path, auth=True)
                self.assertEqual((r.status, r.header("Content-Type")), (200, "image/png"))
                self.assertTrue(r.body.startswith(b"\x89PNG"))
                self.assertEqual(self.get(path).status, 401)
        self.assertEqual(self.get("/index.php/avatar/nobody/128", auth=True).status, 404)

    def test_maintenance(self):
        try:
            self.server.control("POST", "status", {"maintenance": True})
            self.assertIs(self.get("/status.php").json()["maintenance"], True)
            r = self.server.request("PROPFIND", self.root, auth=self.auth)
            self.assertEqual(r.status, 503)
        finally:
            self.server.control("POST", "status", {"maintenance": False})
        self.assertEqual(self.server.request("PROPFIND", self.root, auth=self.auth).status, 207)


if __name__ == "__main__":
    unittest.main()
