"""status.php, the OCS endpoints (capabilities, user, config) and avatars."""

import hashlib
import urllib.parse

from . import activity, e2ee, pngimage, shares
from .httpcore import HttpError, compact_json, xml_escape

OK_CODE = {1: 100, 2: 200}
JSON_TYPE = "application/json; charset=utf-8"
XML_TYPE = "text/xml; charset=UTF-8"


def status(h):
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    h.send_json(h.server.settings.status_json())


def _version(h):
    return 1 if h.kind == "ocs1" else 2


def _to_xml(value):
    if isinstance(value, dict):
        return "".join("<%s>%s</%s>" % (k, _to_xml(v), k) for k, v in value.items())
    if isinstance(value, list):
        return "".join("<element>%s</element>" % _to_xml(v) for v in value)
    if isinstance(value, bool):
        return "1" if value else ""
    if value is None:
        return ""
    return xml_escape(str(value))


def envelope(h, data, statuscode=None, status="ok", message="OK"):
    """(body, content type) of an OCS reply; JSON when the query asks for it."""
    meta = {"status": status, "statuscode": statuscode if statuscode is not None else OK_CODE[_version(h)],
            "message": message, "totalitems": "", "itemsperpage": ""}
    doc = {"ocs": {"meta": meta, "data": data}}
    if h.query.get("format") == "json":
        return compact_json(doc), JSON_TYPE
    return ('<?xml version="1.0"?>\n<ocs>%s</ocs>\n' % _to_xml(doc["ocs"])).encode("utf-8"), XML_TYPE


def error_body(h, status_code, message):
    codes = {401: 997, 404: 998}
    return envelope(h, [], codes.get(status_code, 996 if status_code >= 500 else 400), "failure", message)


def _reply(h, data):
    body, ctype = envelope(h, data)
    h.send(200, headers=[("Content-Type", ctype)], body=body)


def handle(h, segs):
    if segs[:len(e2ee.API)] == e2ee.API:
        return e2ee.handle(h, segs[len(e2ee.API):])
    if activity.is_ocs_path(segs):
        return activity.handle_ocs(h, segs)
    if segs[:len(shares.API)] == shares.API:
        return shares.handle(h, segs[len(shares.API):])
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    route = "/".join(segs)
    if route == "cloud/capabilities":
        settings = h.server.settings
        return _reply(h, {"version": settings.version_object(), "capabilities": settings.capabilities()})
    if route == "config":
        base = urllib.parse.urlsplit(h.server.base_url)
        return _reply(h, {"version": "1.7", "website": settings_product(h), "host": base.hostname,
                          "contact": "", "ssl": "true" if base.scheme == "https" else "false"})
    if route == "cloud/user":
        user = h.require_user()
        account = h.server.accounts.get(user)
        used = h.server.store.tree_size(user, "")
        quota = account.quota
        free = max(0, quota - used) if quota >= 0 else quota
        total = used + free if quota >= 0 else quota
        return _reply(h, {"id": user, "display-name": account.display_name, "email": account.email,
                          "quota": {"free": free, "used": used, "total": total, "quota": quota,
                                    "relative": round(100.0 * used / quota, 2) if quota > 0 else 0}})
    raise HttpError(404, "Unknown OCS endpoint")


def settings_product(h):
    return h.server.settings.status_json()["productname"]


def avatar(h, user, size_text):
    """A square PNG in a colour of the user's own; both URL forms end here."""
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    h.require_user()
    if size_text.endswith(".png"):
        size_text = size_text[:-4]
    if not size_text.isdigit() or len(size_text) > 5:
        raise HttpError(400, "Bad avatar size")
    if h.server.accounts.get(user) is None:
        raise HttpError(404, "No such user")
    size = min(max(int(size_text), 16), 512)
    digest = hashlib.sha1(user.encode("utf-8")).digest()
    body = pngimage.solid(size, (64 + digest[0] % 160, 64 + digest[1] % 160, 64 + digest[2] % 160))
    h.send(200, headers=[("Content-Type", "image/png")], body=body)
