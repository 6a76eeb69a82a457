"""Data, ids and ETags survive a restart; HTTPS and the demo tree work from the command line."""

import json
import os
import shutil
import ssl
import tempfile
import unittest

from common import DevServerProcess, parse_multistatus

AUTH = ("alice", "secret")
ROOT = "/remote.php/dav/files/alice/"


def state(server):
    props = parse_multistatus(server.request("PROPFIND", ROOT, auth=AUTH, headers={"Depth": "1"}).body)
    return {h: (p["getetag"], p["id"]) for h, p in props.items()}


class RestartTest(unittest.TestCase):
    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="kzdev-restart-")
        self.addCleanup(shutil.rmtree, self.data, True)

    def test_data_survives_a_restart(self):
        with DevServerProcess(self.data) as s:
            s.request("MKCOL", ROOT + "dir", auth=AUTH)
            s.request("PUT", ROOT + "dir/f.txt", b"kept", auth=AUTH,
                      headers={"KZ-Checksum": "MD5:" + __import__("hashlib").md5(b"kept").hexdigest()})
            s.request("PUT", ROOT + "g", b"g", auth=AUTH)
            before = state(s)
            listing_before = s.request("PROPFIND", ROOT + "dir/f.txt", auth=AUTH, headers={"Depth": "0"}).body
        with DevServerProcess(self.data) as s:
            self.assertEqual(state(s), before)
            self.assertEqual(s.request("GET", ROOT + "dir/f.txt", auth=AUTH).body, b"kept")
            self.assertEqual(s.request("PROPFIND", ROOT + "dir/f.txt", auth=AUTH, headers={"Depth": "0"}).body,
                             listing_before)
            r = s.request("PUT", ROOT + "new", b"n", auth=AUTH)
            ids = {v[1] for v in before.values()}
            self.assertNotIn(r.header("KZ-FileID"), ids)  # ids are never handed out twice

    def test_changes_made_while_stopped_are_noticed(self):
        with DevServerProcess(self.data) as s:
            s.request("PUT", ROOT + "f", b"1", auth=AUTH)
            s.request("PUT", ROOT + "gone", b"1", auth=AUTH)
            before = state(s)
        root = os.path.join(self.data, "files", "alice")
        with open(os.path.join(root, "f"), "wb") as f:
            f.write(b"edited while stopped")
        os.unlink(os.path.join(root, "gone"))
        with DevServerProcess(self.data) as s:
            after = state(s)
            self.assertNotEqual(after[ROOT + "f"][0], before[ROOT + "f"][0])
            self.assertEqual(after[ROOT + "f"][1], before[ROOT + "f"][1])
            self.assertNotIn(ROOT + "gone", after)
            self.assertNotEqual(after[ROOT][0], before[ROOT][0])


class CommandLineTest(unittest.TestCase):
    def test_https_with_users_file_and_capabilities(self):
        tmp = tempfile.mkdtemp(prefix="kzdev-cli-")
        self.addCleanup(shutil.rmtree, tmp, True)
        users = os.path.join(tmp, "users.json")
        caps = os.path.join(tmp, "caps.json")
        with open(users, "w") as f:
            json.dump({"users": [{"name": "bob", "password": "pw", "app_passwords": ["app"],
                                  "display_name": "Bob B."}]}, f)
        with open(caps, "w") as f:
            json.dump({"core": {"pollinterval": 30}, "dav": {"chunking": "1.0"}}, f)
        data = os.path.join(tmp, "data")
        with DevServerProcess(data, args=["--users", users, "--capabilities", caps, "--version", "16.0.1"],
                              https=True, users=()) as s:
            self.assertTrue(s.url.startswith("https://127.0.0.1:"))
            self.assertTrue(os.path.exists(os.path.join(data, "cert.pem")))
            self.assertEqual(os.stat(os.path.join(data, "key.pem")).st_mode & 0o077, 0)
            r = s.request("GET", "/ocs/v1.php/cloud/user?format=json", auth=("bob", "app"))
            self.assertEqual(r.json()["ocs"]["data"]["display-name"], "Bob B.")
            caps_reply = s.request("GET", "/ocs/v2.php/cloud/capabilities?format=json").json()
            self.assertEqual(caps_reply["ocs"]["data"]["capabilities"]["core"]["pollinterval"], 30)
            self.assertEqual(s.request("GET", "/status.php").json()["version"], "16.0.1")
            with self.assertRaises(ssl.SSLError):
                strict = __import__("http.client").client.HTTPSConnection(
                    s.host, s.port, timeout=5, context=ssl.create_default_context())
                strict.request("GET", "/status.php")

    def test_demo_tree(self):
        with DevServerProcess(args=["--demo"], users=()) as s:
            props = parse_multistatus(s.request("PROPFIND", "/remote.php/webdav/", auth=("demo", "demo"),
                                                headers={"Depth": "1"}).body)
            names = sorted(h.rsplit("/", 2)[-2] if h.endswith("/") else h.rsplit("/", 1)[-1] for h in props)
            self.assertIn("Documents", names)
            self.assertIn("Photos", names)
            png = s.request("GET", "/remote.php/webdav/Photos/gradient.png", auth=("demo", "demo")).body
            self.assertTrue(png.startswith(b"\x89PNG"))

    def test_bad_command_lines(self):
        for args in (["--user", "nocolon"], ["--user", "../x:pw"], ["--users", "/nonexistent.json"]):
            with self.subTest(args=args):
                with self.assertRaises(RuntimeError):
                    DevServerProcess(args=args, users=()).start()


if __name__ == "__main__":
    unittest.main()
