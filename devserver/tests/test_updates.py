"""The update server's document: what a test sets is what the client reads, without a login."""

import xml.etree.ElementTree as ET

from common import ServerTest


class UpdatesTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.server.control("DELETE", "updates")

    def document(self, path="/updater/?version=2.7.0.10&platform=macos"):
        r = self.server.request("GET", path)
        self.assertEqual(r.status, 200, r)
        self.assertIn("xml", r.header("Content-Type"))
        return r.body

    def test_default_document_has_no_elements(self):
        root = ET.fromstring(self.document())
        self.assertEqual((root.tag, list(root)), ("kestrumclient", []))

    def test_fields_are_served_escaped(self):
        self.server.control("POST", "updates", {"version": "2.8.0", "web": "https://example.test/a?b=1&c=<2>"})
        root = ET.fromstring(self.document("/updater"))
        self.assertEqual({c.tag: c.text for c in root}, {"version": "2.8.0", "web": "https://example.test/a?b=1&c=<2>"})
        self.server.control("POST", "updates", {"web": None, "downloadurl": "https://example.test/x"})
        root = ET.fromstring(self.document())
        self.assertEqual([c.tag for c in root], ["version", "downloadurl"])

    def test_raw_body_replaces_the_document(self):
        self.server.control("POST", "updates", {"body": "<kestrumclient><version>2.9"})
        self.assertEqual(self.document(), b"<kestrumclient><version>2.9")

    def test_control_refuses_bad_values_and_other_methods(self):
        for doc in ({"version": 3}, {"unknown": "x"}):
            with self.assertRaises(RuntimeError):
                self.server.control("POST", "updates", doc)
        self.assertEqual(self.server.request("POST", "/updater", b"").status, 405)
