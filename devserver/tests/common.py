"""Shared set-up of the server self-tests: one server per test class, one fresh user per test."""

import itertools
import os
import re
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from kzdev.harness import DevServerProcess, basic  # noqa: E402,F401

KZ = "urn:corbelle:kz"
CB = "urn:corbelle:cb"
DAV = "DAV:"
ID_RE = re.compile(r"^\d{8,}[a-z]+$")

_counter = itertools.count(1)

DISCOVERY_BODY = ('<?xml version="1.0" ?>\n<d:propfind xmlns:d="DAV:" xmlns:kz="%s">\n  <d:prop>\n'
                  '    <d:resourcetype />\n    <d:getlastmodified />\n    <d:getcontentlength />\n'
                  '    <d:getetag />\n    <kz:id />\n    <kz:downloadURL />\n    <kz:dDC />\n'
                  '    <kz:permissions />\n    <kz:checksums />\n    <kz:data-fingerprint />\n'
                  '    <kz:share-types />\n  </d:prop>\n</d:propfind>\n' % KZ).encode("utf-8")


class ServerTest(unittest.TestCase):
    """Starts one server for the class; each test gets its own user and WebDAV root."""

    server_args = ()
    https = False

    @classmethod
    def setUpClass(cls):
        cls.server = DevServerProcess(args=cls.server_args, https=cls.https).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.user = "u%d" % next(_counter)
        self.password = "pw-" + self.user
        self.auth = (self.user, self.password)
        self.server.control("POST", "users", {"name": self.user, "password": self.password})
        self.root = "/remote.php/dav/files/%s/" % self.user
        self.server.control("DELETE", "faults")

    def req(self, method, path, body=None, headers=None, auth=True, **kw):
        return self.server.request(method, self.root + path.lstrip("/"), body=body, headers=headers,
                                   auth=self.auth if auth is True else auth, **kw)

    def put(self, path, data, headers=None):
        r = self.req("PUT", path, data, headers)
        self.assertIn(r.status, (201, 204), r)
        return r

    def mkcol(self, path):
        r = self.req("MKCOL", path)
        self.assertEqual(r.status, 201, r)
        return r

    def propfind(self, path, depth="1", body=DISCOVERY_BODY):
        headers = {"Content-Type": "text/xml; charset=utf-8"}
        if depth is not None:
            headers["Depth"] = depth
        return self.req("PROPFIND", path, body, headers)

    def listing(self, path, depth="1", body=DISCOVERY_BODY):
        """{href: {local name: text}} of the 200 properties, in reply order."""
        r = self.propfind(path, depth, body)
        self.assertEqual(r.status, 207, r)
        return parse_multistatus(r.body)

    def etag(self, path):
        props = self.listing(path, "0")
        return next(iter(props.values()))["getetag"]


def parse_multistatus(body):
    out = {}
    root = ET.fromstring(body)
    for resp in root.findall("{DAV:}response"):
        href = resp.find("{DAV:}href").text
        props = {}
        for ps in resp.findall("{DAV:}propstat"):
            if ps.find("{DAV:}status").text.startswith("HTTP/1.1 200"):
                for p in ps.find("{DAV:}prop"):
                    name = p.tag.split("}")[1]
                    props[name] = "".join(p.itertext()) if name != "resourcetype" else \
                        ("collection" if p.find("{DAV:}collection") is not None else "")
        out[href] = props
    return out
