"""The ransomware application: the default agent status (is detection on?) and the attack reports.

GET index.php/settings/admin/ransomware/getDefaultAgentStatus answers
{"result": true, "data": {"default_ransomware_detection": bool, "default_upload_control_time": int}};
PUT index.php/settings/admin/ransomware/ransomwareNotify?type=...&msg=... records a report. Both need a login.
Detection is off until a test switches it on through /_control/ransomware.
"""

import threading

from .httpcore import HttpError

PREFIX = ["index.php", "settings", "admin", "ransomware"]
STATUS, NOTIFY = "getDefaultAgentStatus", "ransomwareNotify"
MAX_REPORT = 1 << 16
DEFAULT_UPLOAD_CONTROL_TIME = 15


class Ransomware:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.detection = False
            self.upload_control_time = DEFAULT_UPLOAD_CONTROL_TIME  # None leaves the member out
            self._reports = []

    def configure(self, doc):
        unknown = set(doc) - {"detection", "upload_control_time"}
        if unknown:
            raise HttpError(400, "Unknown ransomware settings: %s" % ", ".join(sorted(unknown)))
        detection = doc.get("detection", self.detection)
        if not isinstance(detection, bool):
            raise HttpError(400, "detection must be true or false")
        time = doc.get("upload_control_time", self.upload_control_time)
        if time is not None and (not isinstance(time, int) or isinstance(time, bool)):
            raise HttpError(400, "upload_control_time must be an integer or null")
        with self._lock:
            self.detection = detection
            self.upload_control_time = time

    def state(self):
        with self._lock:
            return {"detection": self.detection, "upload_control_time": self.upload_control_time,
                    "reports": list(self._reports)}

    def status(self):
        with self._lock:
            data = {"default_ransomware_detection": self.detection}
            if self.upload_control_time is not None:
                data["default_upload_control_time"] = self.upload_control_time
        return {"result": True, "data": data}

    def report(self, user, query, body):
        entry = {"user": user, "type": query.get("type"), "msg": query.get("msg"),
                 "body": body.decode("utf-8", errors="replace")}
        with self._lock:
            self._reports.append(entry)


def is_path(segs):
    return segs[:4] == PREFIX and len(segs) == 5


def handle(h, what):
    app = h.server.ransomware
    if what == STATUS:
        if h.command not in ("GET", "HEAD"):
            raise HttpError(405, "Method not allowed", [("Allow", "GET, HEAD")])
        h.require_user()
        return h.send_json(app.status())
    if what == NOTIFY:
        if h.command != "PUT":
            raise HttpError(405, "Method not allowed", [("Allow", "PUT")])
        user = h.require_user()
        app.report(user, h.query, h.body.read_all(MAX_REPORT))
        return h.send_json({"result": True})
    raise HttpError(404, "Not found")
