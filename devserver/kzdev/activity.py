"""The activity stream and the notifications of each user, with the notifications' actions.

OCS (v1 and v2, login needed):
- GET cloud/activity?start=N&count=M: the user's activities from N on, at most M (default 100, at most 500);
  {"id", "subject", "message", "file", "link", "date"} each. A user whose activity app is off gets the
  OCS status code 999 and no data.
- GET apps/notifications/api/v2/notifications: the user's notifications ({"notification_id", "object_type",
  "subject", "message", "icon", "link", "datetime", "actions": [{"label", "link", "type", "primary"}]}) with
  an ETag; a matching If-None-Match answers 304 without a body.
- DELETE apps/notifications/api/v2/notifications/<id>: dismisses one (404 when there is none).
- Any verb on apps/notifications/api/v2/actions/<id>/<name>: carries out a notification's action. Only the
  verb the action names is accepted (405 otherwise); the notification then goes away. Every call is logged.

Tests fill both lists through /_control/activity and /_control/notifications. The server's capabilities do
not announce either app until a test merges "activity" or "notifications" into them.
"""

import copy
import hashlib
import json
import threading

from . import ocs
from .httpcore import HttpError

ACTIVITY = ["cloud", "activity"]
NOTIFICATIONS = ["apps", "notifications", "api", "v2", "notifications"]
ACTIONS = ["apps", "notifications", "api", "v2", "actions"]
ICONS = ["index.php", "apps", "notifications", "img"]
PAGE_DEFAULT, PAGE_MAX = 100, 500
GENERATE_MAX = 10000
NO_ACTIVITY_APP = 999
VERBS = ("GET", "POST", "PUT", "DELETE")


class Activity:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._activities = {}      # user -> [activity]
            self._disabled = set()     # users whose activity app is off
            self._notifications = {}   # user -> [notification]
            self._next_id = 1
            self._calls = []           # action and dismiss log

    # ---- control ----------------------------------------------------------------------

    def configure_activities(self, doc, accounts):
        user = _known_user(doc, accounts)
        unknown = set(doc) - {"user", "activities", "generate", "enabled"}
        if unknown:
            raise HttpError(400, "Unknown activity settings: %s" % ", ".join(sorted(unknown)))
        items = doc.get("activities", [])
        if not isinstance(items, list) or not all(isinstance(a, dict) for a in items):
            raise HttpError(400, "activities must be a list of objects")
        count = doc.get("generate", 0)
        if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= GENERATE_MAX:
            raise HttpError(400, "generate must be a number of activities")
        with self._lock:
            lst = self._activities.setdefault(user, [])
            for a in items:
                a = dict(a)
                if "id" not in a:
                    a["id"] = self._take_id()
                lst.append(a)
            for _ in range(count):
                n = self._take_id()
                # Newest first, as the server lists them: dates count down from a fixed day.
                lst.append({"id": n, "subject": "Activity %d" % n, "message": "", "file": "/file%d.txt" % n,
                            "link": "", "date": "2019-05-%02dT%02d:%02d:00+00:00" % (28 - n // 1440 % 27,
                                                                                   23 - n // 60 % 24, 59 - n % 60)})
            if "enabled" in doc:
                if not isinstance(doc["enabled"], bool):
                    raise HttpError(400, "enabled must be true or false")
                (self._disabled.discard if doc["enabled"] else self._disabled.add)(user)

    def add_notifications(self, doc, accounts, base_url):
        user = _known_user(doc, accounts)
        items = doc.get("notifications", [])
        if not isinstance(items, list) or not all(isinstance(n, dict) for n in items):
            raise HttpError(400, "notifications must be a list of objects")
        count = doc.get("generate", 0)
        if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= GENERATE_MAX:
            raise HttpError(400, "generate must be a number of notifications")
        added = []
        with self._lock:
            lst = self._notifications.setdefault(user, [])
            items = items + [{"subject": "Notification %d" % (i + 1)} for i in range(count)]
            for n in items:
                n = copy.deepcopy(n)
                n.setdefault("notification_id", self._take_id())
                nid = n["notification_id"]
                for key, default in (("object_type", ""), ("subject", ""), ("message", ""), ("icon", ""),
                                     ("link", ""), ("datetime", "2019-05-01T10:00:00+00:00")):
                    n.setdefault(key, default)
                actions = n.setdefault("actions", [])
                if not isinstance(actions, list) or not all(isinstance(a, dict) for a in actions):
                    raise HttpError(400, "actions must be a list of objects")
                for a in actions:
                    a.setdefault("type", "POST")
                    a.setdefault("primary", False)
                    if "link" not in a:
                        name = a.pop("name", None) or str(a.get("label", "action")).lower()
                        a["link"] = "%socs/v2.php/%s/%s/%s" % (base_url, "/".join(ACTIONS), nid, name)
                    a.pop("name", None)
                lst.append(n)
                added.append(nid)
        return added

    def state(self):
        with self._lock:
            return {"activities": copy.deepcopy(self._activities), "disabled": sorted(self._disabled),
                    "notifications": copy.deepcopy(self._notifications), "calls": list(self._calls)}

    def _take_id(self):
        n = self._next_id
        self._next_id += 1
        return n

    # ---- serving --------------------------------------------------------------------------

    def page(self, user, start, count):
        with self._lock:
            if user in self._disabled:
                return None
            return copy.deepcopy(self._activities.get(user, [])[start:start + count])

    def notifications(self, user):
        with self._lock:
            lst = copy.deepcopy(self._notifications.get(user, []))
        etag = '"%s"' % hashlib.sha1(json.dumps(lst, sort_keys=True).encode("utf-8")).hexdigest()
        return lst, etag

    def dismiss(self, user, nid):
        with self._lock:
            removed = self._remove(user, nid)
            if removed is not None:
                self._calls.append({"user": user, "notification": removed["notification_id"], "action": "dismiss",
                                    "method": "DELETE"})
            return removed is not None

    def act(self, user, nid, name, method):
        """The action's notification and whether the verb fits; None when there is no such action."""
        with self._lock:
            for n in self._notifications.get(user, []):
                if str(n["notification_id"]) != nid:
                    continue
                for a in n["actions"]:
                    if a["link"].rstrip("/").endswith("/%s/%s" % (nid, name)):
                        if a["type"] != method:
                            return False
                        self._calls.append({"user": user, "notification": n["notification_id"], "action": name,
                                            "method": method})
                        self._remove(user, nid)
                        return True
        return None

    def _remove(self, user, nid):
        lst = self._notifications.get(user, [])
        for i, n in enumerate(lst):
            if str(n["notification_id"]) == str(nid):
                return lst.pop(i)
        return None


def _known_user(doc, accounts):
    user = doc.get("user")
    if accounts.get(user) is None:
        raise HttpError(404, "Unknown user")
    return user


def _number(text, default, name):
    if text is None or text == "":
        return default
    if not text.isdigit() or len(text) > 9:
        raise HttpError(400, "%s must be a non-negative number" % name)
    return int(text)


def _reply(h, data, statuscode=None, status=200, message="OK", headers=()):
    body, ctype = ocs.envelope(h, data, statuscode, "ok" if status == 200 else "failure", message)
    h.send(status, headers=[("Content-Type", ctype)] + list(headers), body=body)


def is_ocs_path(segs):
    return segs == ACTIVITY or segs[:len(NOTIFICATIONS)] == NOTIFICATIONS or segs[:len(ACTIONS)] == ACTIONS


def handle_ocs(h, segs):
    """segs: the path after ocs/vN.php/."""
    app = h.server.activity
    user = h.require_user()
    if segs == ACTIVITY:
        if h.command not in ("GET", "HEAD"):
            raise HttpError(405, "Method not allowed")
        start = _number(h.query.get("start"), 0, "start")
        count = min(_number(h.query.get("count"), PAGE_DEFAULT, "count"), PAGE_MAX)
        page = app.page(user, start, count)
        if page is None:
            return _reply(h, [], NO_ACTIVITY_APP, message="The activity app is not enabled")
        return _reply(h, page)
    if segs == NOTIFICATIONS:
        if h.command not in ("GET", "HEAD"):
            raise HttpError(405, "Method not allowed")
        lst, etag = app.notifications(user)
        if h.headers.get("If-None-Match") == etag:
            return h.send(304, headers=[("ETag", etag)])
        return _reply(h, lst, headers=[("ETag", etag)])
    if segs[:len(NOTIFICATIONS)] == NOTIFICATIONS and len(segs) == len(NOTIFICATIONS) + 1:
        if h.command != "DELETE":
            raise HttpError(405, "Method not allowed")
        if not app.dismiss(user, segs[-1]):
            raise HttpError(404, "No such notification")
        return _reply(h, [])
    if segs[:len(ACTIONS)] == ACTIONS and len(segs) == len(ACTIONS) + 2:
        done = app.act(user, segs[-2], segs[-1], h.command)
        if done is None:
            raise HttpError(404, "No such action")
        if not done:
            raise HttpError(405, "The action takes another verb")
        return _reply(h, [])
    raise HttpError(404, "Unknown notifications endpoint")


def is_icon_path(segs):
    return segs[:len(ICONS)] == ICONS and len(segs) == len(ICONS) + 1


def icon(h, name):
    """A notification icon: a small PNG in a colour of the name's own. No login, like a public image."""
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    if not name.endswith(".png"):
        raise HttpError(404, "No such icon")
    from . import pngimage
    digest = hashlib.sha1(name.encode("utf-8")).digest()
    h.send(200, headers=[("Content-Type", "image/png")], body=pngimage.solid(16, digest[:3]))
