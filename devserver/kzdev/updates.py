"""The update server: GET updater/ answers the update information document ("kestrumclient" XML).

No login is needed. The document names the newest client version and its web page; a test sets it through
/_control/updates with any of "version", "versionstring", "web", "downloadurl" (strings), or replaces the whole
reply with "body" (any text, for broken documents). DELETE there resets to a document without elements.
"""

import threading

from .httpcore import HttpError, xml_escape

PATH = ["updater"]
FIELDS = ("version", "versionstring", "web", "downloadurl")
XML_TYPE = "text/xml; charset=utf-8"


class Updates:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._fields = {}
            self._body = None

    def configure(self, doc):
        unknown = set(doc) - set(FIELDS) - {"body"}
        if unknown:
            raise HttpError(400, "Unknown update document keys: %s" % ", ".join(sorted(unknown)))
        for k, v in doc.items():
            if v is not None and not isinstance(v, str):
                raise HttpError(400, "%s must be a string or null" % k)
        with self._lock:
            if "body" in doc:
                self._body = doc["body"]
            for k in FIELDS:
                if k in doc:
                    if doc[k] is None:
                        self._fields.pop(k, None)
                    else:
                        self._fields[k] = doc[k]

    def state(self):
        with self._lock:
            out = dict(self._fields)
            out["body"] = self._body
            return out

    def document(self):
        with self._lock:
            if self._body is not None:
                return self._body.encode("utf-8")
            inner = "".join("<%s>%s</%s>" % (k, xml_escape(self._fields[k]), k) for k in FIELDS if k in self._fields)
        return ('<?xml version="1.0" encoding="utf-8"?>\n<kestrumclient>%s</kestrumclient>\n' % inner).encode("utf-8")


def is_path(segs):
    return segs == PATH or segs == PATH + [""]


def handle(h):
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed", [("Allow", "GET, HEAD")])
    h.send(200, headers=[("Content-Type", XML_TYPE)], body=h.server.updates.document())
