"""The sharing API: shares of a user's files and folders, public links, and the sharee search.

Under ocs/v1.php and ocs/v2.php apps/files_sharing/api/v1/: "shares" (GET with "path" and "reshares", or
"shared_with_me"; POST creates), "shares/<id>" (GET, PUT of one of "permissions", "password", "expireDate",
"note", "name"; DELETE) and "sharees" (GET with "search", "itemType", "page", "perPage"). The capabilities
decide whether the API and public links are on and whether link passwords and expiry dates are enforced.
Groups exist only for sharing and are set through /_control/groups. Shares live in memory; link passwords
are kept as salted hashes only. The item preview is served at index.php/apps/files/api/v1/thumbnail/W/H/path.
"""

import datetime
import hashlib
import os
import re
import secrets
import threading
import time
import urllib.parse

from . import ocs, paths, pngimage
from .accounts import USER_RE
from .httpcore import MAX_SMALL_BODY, HttpError

API = ["apps", "files_sharing", "api", "v1"]
THUMBNAIL_PREFIX = ["index.php", "apps", "files", "api", "v1", "thumbnail"]
USER, GROUP, LINK, REMOTE = 0, 1, 3, 6
SHARE_TYPES = (USER, GROUP, LINK, REMOTE)
READ, UPDATE, CREATE, DELETE, SHARE = 1, 2, 4, 8, 16
ALL_PERMISSIONS = 31
FILE_PERMISSIONS = READ | UPDATE | SHARE  # files can hold no create or delete permission
DATE_RE = re.compile(r"^\d{4}-\d{2}-\d{2}$")
REMOTE_RE = re.compile(r"^[^@\s/]+@[^@\s/]+$")
MAX_TEXT = 4096
MAX_PER_PAGE = 200


class OcsFailure(Exception):
    """Ends an API request with an OCS failure: code 400, 403 or 404 and a message."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


class Shares:
    def __init__(self, accounts):
        self._accounts = accounts
        self._lock = threading.Lock()
        self._salt = os.urandom(16)
        self.reset()

    def reset(self):
        with self._lock:
            self._shares = {}   # id -> dict (the password only as a hash)
            self._groups = {}   # group id -> {"display_name", "members"}
            self._next_id = 1

    # ---- groups -----------------------------------------------------------------------------------------

    def set_group(self, doc):
        if not isinstance(doc, dict) or set(doc) - {"name", "display_name", "members"}:
            raise HttpError(400, "A group is {\"name\", \"display_name\", \"members\"}")
        name, members = doc.get("name"), doc.get("members", [])
        display = doc.get("display_name", name)
        if not isinstance(name, str) or not USER_RE.match(name) or not isinstance(display, str):
            raise HttpError(400, "Invalid group name")
        if not isinstance(members, list) or not all(isinstance(m, str) for m in members):
            raise HttpError(400, "members must be a list of user names")
        for member in members:
            if self._accounts.get(member) is None:
                raise HttpError(404, "Unknown user: %s" % member)
        with self._lock:
            self._groups[name] = {"display_name": display, "members": list(members)}

    def groups(self):
        with self._lock:
            return {k: dict(v) for k, v in self._groups.items()}

    def _in_group(self, user, group):
        g = self._groups.get(group)
        return g is not None and user in g["members"]

    # ---- records ----------------------------------------------------------------------------------------

    def _hash(self, password):
        return hashlib.sha256(self._salt + password.encode("utf-8")).hexdigest()

    def state(self):
        """Every share as the control endpoint shows it: no password, only whether one is set."""
        with self._lock:
            out = []
            for s in self._shares.values():
                item = {k: v for k, v in s.items() if k != "password"}
                item["password_set"] = s["password"] is not None
                item["expiration"] = s["expiration"].isoformat() if s["expiration"] is not None else None
                out.append(item)
            return out

    def get(self, share_id):
        with self._lock:
            s = self._shares.get(share_id)
            return dict(s) if s is not None else None

    def add(self, record):
        with self._lock:
            record["id"] = self._next_id
            self._next_id += 1
            self._shares[record["id"]] = record
            return dict(record)

    def update(self, share_id, changes):
        with self._lock:
            self._shares[share_id].update(changes)
            return dict(self._shares[share_id])

    def remove(self, share_id):
        with self._lock:
            return self._shares.pop(share_id, None) is not None

    def owned(self, user, path=None, include_reshares=False):
        """Shares of the user's own items (of one item when path is given); reshares add others' shares."""
        with self._lock:
            out = []
            for s in self._shares.values():
                if path is not None and s["path"] != path:
                    continue
                if s["uid_owner"] == user or (include_reshares and s["uid_file_owner"] == user):
                    out.append(dict(s))
            return out

    def received(self, user):
        with self._lock:
            return [dict(s) for s in self._shares.values()
                    if (s["share_type"] == USER and s["share_with"] == user)
                    or (s["share_type"] == GROUP and self._in_group(user, s["share_with"]))]


# ---- wire format --------------------------------------------------------------------------------------------

def _reply(h, data):
    body, ctype = ocs.envelope(h, data)
    h.send(200, headers=[("Content-Type", ctype)], body=body)


def _failure(h, code, message):
    # OCS v1 carries the failure in the envelope of an HTTP 200 reply; v2 also as the HTTP status.
    body, ctype = ocs.envelope(h, [], code, "failure", message)
    h.send(code if h.kind == "ocs2" else 200, headers=[("Content-Type", ctype)], body=body)


def _form(h):
    if h.command == "GET":
        return dict(h.query)
    raw = h.body.read_all(MAX_SMALL_BODY)
    try:
        pairs = urllib.parse.parse_qsl(raw.decode("utf-8", errors="strict"), keep_blank_values=True,
                                       strict_parsing=bool(raw.strip()))
    except (UnicodeDecodeError, ValueError):
        raise OcsFailure(400, "The form is not valid UTF-8 name=value pairs")
    form = {}
    for name, value in pairs:
        if name in form:
            raise OcsFailure(400, "Parameter %s given twice" % name)
        form[name] = value
    for name in ("path", "shareWith", "name", "password", "note", "expireDate", "permissions", "shareType"):
        if len(form.get(name, "")) > MAX_TEXT:
            raise OcsFailure(400, "Parameter %s is too long" % name)
    return form


def _integer(text, what):
    if text is None or not re.match(r"^-?\d{1,10}$", text):
        raise OcsFailure(400, "%s must be an integer" % what)
    return int(text)


def _date(text):
    if not DATE_RE.match(text):
        raise OcsFailure(400, "Invalid date. Format must be YYYY-MM-DD")
    try:
        return datetime.date.fromisoformat(text)
    except ValueError:
        raise OcsFailure(400, "Invalid date. Format must be YYYY-MM-DD")


def _public_caps(h):
    caps = h.server.settings.capabilities().get("files_sharing")
    caps = caps if isinstance(caps, dict) else {}
    public = caps.get("public") if isinstance(caps.get("public"), dict) else {}

    def flag(obj, key):
        return isinstance(obj, dict) and obj.get(key) is True

    expire = public.get("expire_date")
    days = expire.get("days") if isinstance(expire, dict) else None
    return {"api": caps.get("api_enabled", True) is not False, "public": flag(public, "enabled"),
            "password": flag(public.get("password"), "enforced"), "expire": flag(expire, "enforced"),
            "days": days if isinstance(days, int) and not isinstance(days, bool) and days > 0 else None,
            "resharing": caps.get("resharing") is True, "multiple": public.get("multiple") is True}


def _display_name(h, user):
    account = h.server.accounts.get(user)
    return account.display_name if account is not None else user


def _item(h, user, path_text):
    """(rel, entry) of an item of the user named by an OCS "path" ("/Docs/a.txt")."""
    if not path_text:
        raise OcsFailure(404, "Please specify a file or folder path")
    try:
        rel = paths.join(paths.plain_segments(path_text))
    except paths.BadPath:
        raise OcsFailure(404, "Wrong path, file/folder doesn't exist")
    entry = h.server.store.entry(user, rel) if rel else None
    if entry is None:
        raise OcsFailure(404, "Wrong path, file/folder doesn't exist")
    return rel, entry


def _expiration(date):
    return date.isoformat() + " 00:00:00" if date is not None else None


def _check_expiry(caps, date):
    """The expiry date to store for an asked date (None: none), within what the server enforces."""
    today = datetime.date.today()
    if date is None:
        if caps["expire"]:
            raise OcsFailure(400, "An expiration date is required")
        return None
    if date <= today:
        raise OcsFailure(400, "Expiration date is in the past")
    if caps["expire"] and caps["days"] is not None and date > today + datetime.timedelta(days=caps["days"]):
        raise OcsFailure(404, "Cannot set expiration date more than %d days in the future" % caps["days"])
    return date


def _view(h, share):
    """A share as the API shows it."""
    owner = share["uid_owner"]
    out = {
        "id": str(share["id"]), "share_type": share["share_type"], "uid_owner": owner,
        "displayname_owner": _display_name(h, owner), "permissions": share["permissions"],
        "stime": share["stime"], "parent": None, "expiration": _expiration(share["expiration"]),
        "token": share["token"], "uid_file_owner": share["uid_file_owner"],
        "displayname_file_owner": _display_name(h, share["uid_file_owner"]), "note": share["note"],
        "path": "/" + share["path"], "item_type": share["item_type"], "mimetype": share["mimetype"],
        "storage_id": "home::" + share["uid_file_owner"], "storage": 1, "item_source": share["fileid"],
        "file_source": share["fileid"], "file_parent": share["parent_fileid"],
        "file_target": "/" + paths.name_of(share["path"]), "share_with": share["share_with"],
        "share_with_displayname": share["share_with_displayname"], "mail_send": 0, "name": share["name"],
    }
    if share["share_type"] == LINK:
        # Servers put the link's password hash into share_with; only whether it is set matters here.
        out["share_with"] = "***redacted***" if share["password"] is not None else None
        out["share_with_displayname"] = out["share_with"]
        out["url"] = h.server.base_url + "index.php/s/" + share["token"]
    return out


# ---- requests -----------------------------------------------------------------------------------------------

def _list(h, app, user, form):
    if form.get("shared_with_me") == "true":
        out = []
        for s in app.received(user):
            view = _view(h, s)
            view["path"] = view["file_target"]
            out.append(view)
        return _reply(h, out)
    if "path" in form:
        rel, _ = _item(h, user, form["path"])
        found = app.owned(user, rel, form.get("reshares") == "true")
    else:
        found = app.owned(user)
    store = h.server.store
    # Shares of items that are gone since are not shown.
    found = [s for s in found if store.entry(s["uid_file_owner"], s["path"]) is not None]
    return _reply(h, [_view(h, s) for s in found])


def _create(h, app, user, form):
    caps = _public_caps(h)
    rel, entry = _item(h, user, form.get("path"))
    share_type = _integer(form.get("shareType"), "shareType")
    if share_type not in SHARE_TYPES:
        raise OcsFailure(400, "Unknown share type")
    if not entry.may("R"):
        raise OcsFailure(404, "Cannot share this item: no reshare permission")
    mask = ALL_PERMISSIONS if entry.is_dir else FILE_PERMISSIONS
    if "permissions" in form:
        permissions = _integer(form["permissions"], "permissions")
        if permissions < 1 or permissions > ALL_PERMISSIONS or not permissions & READ:
            raise OcsFailure(400, "Invalid permissions")
    else:
        permissions = ALL_PERMISSIONS if share_type != LINK else READ
    if share_type != LINK and not caps["resharing"]:
        permissions &= ~SHARE
    permissions &= mask
    record = {"share_type": share_type, "uid_owner": user, "uid_file_owner": user, "path": rel,
              "item_type": "folder" if entry.is_dir else "file",
              "mimetype": "httpd/unix-directory" if entry.is_dir else "application/octet-stream",
              "fileid": entry.fileid, "parent_fileid": None, "permissions": permissions,
              "stime": int(time.time()), "token": None, "share_with": None, "share_with_displayname": None,
              "name": form.get("name", ""), "note": "", "password": None, "expiration": None}
    parent = h.server.store.entry(user, paths.parent_of(rel))
    record["parent_fileid"] = parent.fileid if parent is not None else None
    share_with = form.get("shareWith", "")
    if share_type == USER:
        if h.server.accounts.get(share_with) is None:
            raise OcsFailure(404, "Please specify a valid user")
        if share_with == user:
            raise OcsFailure(400, "Cannot share with yourself")
        record["share_with"], record["share_with_displayname"] = share_with, _display_name(h, share_with)
    elif share_type == GROUP:
        group = app.groups().get(share_with)
        if group is None:
            raise OcsFailure(404, "Please specify a valid group")
        record["share_with"], record["share_with_displayname"] = share_with, group["display_name"]
    elif share_type == REMOTE:
        if not REMOTE_RE.match(share_with):
            raise OcsFailure(400, "Please specify a valid federated user id")
        record["share_with"], record["share_with_displayname"] = share_with, share_with
    else:
        if not caps["public"]:
            raise OcsFailure(404, "Public link sharing is disabled by the administrator")
        existing = [s for s in app.owned(user, rel) if s["share_type"] == LINK]
        if existing and not caps["multiple"]:
            # Without several links per item the existing link is the answer.
            return _reply(h, _view(h, existing[0]))
        password = form.get("password", "")
        if caps["password"] and not password:
            raise OcsFailure(403, "Password needs to be set")
        record["password"] = app._hash(password) if password else None
        expire = form.get("expireDate", "")
        if expire:
            record["expiration"] = _check_expiry(caps, _date(expire))
        elif caps["expire"] and caps["days"] is not None:
            record["expiration"] = datetime.date.today() + datetime.timedelta(days=caps["days"])
        record["token"] = secrets.token_hex(8)
    if share_type in (USER, GROUP) and any(
            s["share_type"] == share_type and s["share_with"] == share_with for s in app.owned(user, rel)):
        raise OcsFailure(403, "Path is already shared with %s" % share_with)
    return _reply(h, _view(h, app.add(record)))


def _update(h, app, user, share, form):
    changes = {}
    names = [n for n in ("permissions", "password", "expireDate", "note", "name") if n in form]
    if len(names) != 1:
        raise OcsFailure(400, "Wrong or no update parameter given")
    name, value = names[0], form[names[0]]
    caps = _public_caps(h)
    if name == "permissions":
        permissions = _integer(value, "permissions")
        if permissions < 1 or permissions > ALL_PERMISSIONS or not permissions & READ:
            raise OcsFailure(400, "Invalid permissions")
        if share["item_type"] == "file":
            permissions &= FILE_PERMISSIONS
        changes["permissions"] = permissions
    elif share["share_type"] != LINK and name in ("password", "expireDate", "name"):
        raise OcsFailure(400, "%s can only be set on a public link" % name)
    elif name == "password":
        if not value and caps["password"]:
            raise OcsFailure(403, "Password needs to be set")
        changes["password"] = app._hash(value) if value else None
    elif name == "expireDate":
        changes["expiration"] = _check_expiry(caps, _date(value) if value else None)
    elif name == "note":
        changes["note"] = value
    else:
        changes["name"] = value
    return _reply(h, _view(h, app.update(share["id"], changes)))


def handle(h, segs):
    """segs: the path after ocs/vN.php/apps/files_sharing/api/v1/."""
    user = h.require_user()
    app = h.server.shares
    try:
        if not _public_caps(h)["api"]:
            raise OcsFailure(404, "The sharing API is disabled")
        if segs == ["sharees"]:
            if h.command != "GET":
                raise HttpError(405, "Method not allowed", [("Allow", "GET")])
            return search(h, app, user, _form(h))
        if segs == ["shares"]:
            if h.command == "GET":
                return _list(h, app, user, _form(h))
            if h.command == "POST":
                return _create(h, app, user, _form(h))
            raise HttpError(405, "Method not allowed", [("Allow", "GET, POST")])
        if len(segs) == 2 and segs[0] == "shares":
            share = app.get(int(segs[1])) if segs[1].isdigit() and len(segs[1]) < 12 else None
            if share is None or user not in (share["uid_owner"], share["uid_file_owner"]):
                raise OcsFailure(404, "Wrong share ID, share doesn't exist")
            if h.command == "GET":
                return _reply(h, [_view(h, share)])
            if h.command == "PUT":
                return _update(h, app, user, share, _form(h))
            if h.command == "DELETE":
                app.remove(share["id"])
                return _reply(h, [])
            raise HttpError(405, "Method not allowed", [("Allow", "GET, PUT, DELETE")])
        raise HttpError(404, "Unknown sharing endpoint")
    except OcsFailure as e:
        return _failure(h, e.code, e.message)


# ---- sharee search ------------------------------------------------------------------------------------------

def _entry(label, share_type, share_with):
    return {"label": label, "value": {"shareType": share_type, "shareWith": share_with}}


def search(h, app, user, form):
    text = form.get("search", "")
    page = _integer(form.get("page", "1"), "page")
    per_page = _integer(form.get("perPage", str(MAX_PER_PAGE)), "perPage")
    if page < 1 or per_page < 1 or per_page > MAX_PER_PAGE:
        raise OcsFailure(400, "Invalid page or perPage")
    if form.get("itemType", "file") not in ("file", "folder"):
        raise OcsFailure(400, "Invalid itemType")
    needle = text.lower()
    exact = {"users": [], "groups": [], "remotes": []}
    rest = {"users": [], "groups": [], "remotes": []}
    if needle:
        for name in sorted(h.server.accounts.names()):
            if name == user:
                continue
            display = _display_name(h, name)
            if needle in (name.lower(), display.lower()):
                exact["users"].append(_entry(display, USER, name))
            elif needle in name.lower() or needle in display.lower():
                rest["users"].append(_entry(display, USER, name))
        for name, group in sorted(app.groups().items()):
            display = group["display_name"]
            if needle in (name.lower(), display.lower()):
                exact["groups"].append(_entry(display, GROUP, name))
            elif needle in name.lower() or needle in display.lower():
                rest["groups"].append(_entry(display, GROUP, name))
        if REMOTE_RE.match(text):
            exact["remotes"].append(_entry(text, REMOTE, text))
    start = (page - 1) * per_page
    for key in rest:
        rest[key] = rest[key][start:start + per_page]
    data = dict(rest)
    data["exact"] = exact
    return _reply(h, data)


# ---- item preview -------------------------------------------------------------------------------------------

def is_thumbnail_path(segs):
    return segs[:len(THUMBNAIL_PREFIX)] == THUMBNAIL_PREFIX and len(segs) > len(THUMBNAIL_PREFIX) + 2


def thumbnail(h, segs):
    """segs: W, H and the item's path segments below the user's root."""
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    user = h.require_user()
    width, height, rel = segs[0], segs[1], paths.join(segs[2:])
    if not (width.isdigit() and height.isdigit()) or not 0 < int(width) <= 2048 or int(width) != int(height):
        raise HttpError(400, "Bad preview size")
    entry = h.server.store.entry(user, rel)
    if entry is None or entry.is_dir:
        raise HttpError(404, "No preview for this item")
    digest = hashlib.sha1(("%s/%s" % (user, rel)).encode("utf-8")).digest()
    body = pngimage.solid(int(width), (digest[0], digest[1], digest[2]))
    h.send(200, headers=[("Content-Type", "image/png")], body=body)
