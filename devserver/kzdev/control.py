"""The control endpoint under /_control/: test hooks that never touch a user's data by path tricks.

Requests and replies are JSON; devserver/README.md lists what each path takes.
"""

import json

from . import e2ee, paths
from .httpcore import MAX_SMALL_BODY, HttpError
from .oauth import OAuthError


def _body(h):
    raw = h.body.read_all(MAX_SMALL_BODY)
    if not raw.strip():
        return {}
    try:
        return json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise HttpError(400, "Body is not valid JSON: %s" % e)


def _object(doc):
    if not isinstance(doc, dict):
        raise HttpError(400, "Expected a JSON object")
    return doc


def _user_path(h, doc):
    user = doc.get("user")
    if h.server.accounts.get(user) is None:
        raise HttpError(404, "Unknown user")
    return user, paths.join(paths.plain_segments(doc.get("path", "")))


def handle(h, segs):
    srv = h.server
    method = h.command
    what = segs[0] if segs else "ping"
    if what == "ping" and method == "GET":
        return h.send_json({"ok": True, "base_url": srv.base_url})
    if what == "faults":
        if method == "GET":
            return h.send_json(srv.faults.rules())
        if method == "POST":
            doc = _body(h)
            rules = doc if isinstance(doc, list) else [doc]
            return h.send_json({"ids": [srv.faults.add(r) for r in rules]})
        if method == "DELETE":
            if len(segs) == 2:
                if not segs[1].isdigit() or not srv.faults.remove(int(segs[1])):
                    raise HttpError(404, "No such fault rule")
            else:
                srv.faults.clear()
            return h.send_json({"ok": True})
    if what == "requests":
        if method == "GET":
            return h.send_json(srv.request_log.entries())
        if method == "DELETE":
            srv.request_log.clear()
            return h.send_json({"ok": True})
    if what == "permissions" and method == "POST":
        doc = _object(_body(h))
        user, rel = _user_path(h, doc)
        perms = doc.get("permissions")
        if perms is not None and (not isinstance(perms, str) or not perms.isalpha()):
            raise HttpError(400, "permissions must be a string of letters or null")
        srv.store.set_permissions(user, rel, perms)
        return h.send_json({"ok": True})
    if what == "props" and method == "POST":
        doc = _object(_body(h))
        user, rel = _user_path(h, doc)
        srv.store.set_props(user, rel, {k: v for k, v in doc.items() if k not in ("user", "path")})
        return h.send_json({"ok": True})
    if what == "capabilities":
        if method == "GET":
            return h.send_json(srv.settings.capabilities())
        if method == "POST":
            srv.settings.set_capabilities(_object(_body(h)))
            return h.send_json({"ok": True})
        if method == "PATCH":
            srv.settings.merge_capabilities(_object(_body(h)))
            return h.send_json({"ok": True})
        if method == "DELETE":
            srv.settings.reset_capabilities()
            return h.send_json({"ok": True})
    if what == "status":
        if method == "GET":
            return h.send_json(srv.settings.status_json())
        if method == "POST":
            srv.settings.update_status(_object(_body(h)))
            return h.send_json({"ok": True})
    if what == "users":
        if method == "GET":
            return h.send_json(srv.accounts.names())
        if method == "POST":
            name = srv.accounts.add_from_json(_object(_body(h)))
            srv.store.ensure_user(name)
            return h.send_json({"ok": True})
    if what == "app-passwords" and method == "POST":
        doc = _object(_body(h))
        srv.accounts.add_app_password(doc.get("user"), doc.get("password"))
        return h.send_json({"ok": True})
    if what == "tokens" and method == "POST":
        doc = _object(_body(h))
        srv.accounts.add_token(doc.get("user"), doc.get("token"))
        return h.send_json({"ok": True})
    if what == "oauth-client" and method == "POST":
        doc = _object(_body(h))
        try:
            srv.oauth.set_client(doc.get("client_id"), doc.get("client_secret"))
            srv.oauth.set_message_url(doc.get("message_url"))
        except OAuthError as e:
            raise HttpError(400, str(e))
        return h.send_json({"ok": True})
    if what == "oauth-approve" and method == "POST":
        doc = _object(_body(h))
        try:
            return h.send_json({"location": srv.oauth.approve_pending(doc.get("user"))})
        except OAuthError as e:
            raise HttpError(404 if "pending" in str(e) else 400, str(e))
    if what == "login-flows":
        if method == "GET":
            return h.send_json(srv.login_flows.states())
        if method == "POST":
            doc = _object(_body(h))
            try:
                flow_id = srv.login_flows.approve(doc.get("user"), doc.get("id"), doc.get("server"))
            except LookupError as e:
                raise HttpError(404, str(e))
            return h.send_json({"id": flow_id})
    if what == "refresh-tokens" and method == "POST":
        doc = _object(_body(h))
        try:
            srv.oauth.add_refresh_token(doc.get("user"), doc.get("token"), doc.get("access_token"),
                                        doc.get("refresh_token"))
        except OAuthError as e:
            raise HttpError(400, str(e))
        return h.send_json({"ok": True})
    if what == "wipe":
        if method == "GET":
            return h.send_json(srv.wipes.states())
        if method == "POST":
            doc = _object(_body(h))
            srv.wipes.order(doc.get("user"), doc.get("token"))
            return h.send_json({"ok": True})
    if what == "ransomware":
        if method == "POST":
            srv.ransomware.configure(_object(_body(h)))
        elif method == "DELETE":
            srv.ransomware.reset()
        if method in ("GET", "POST", "DELETE"):
            return h.send_json(srv.ransomware.state())
    if what == "activity":
        if method == "POST":
            srv.activity.configure_activities(_object(_body(h)), srv.accounts)
        elif method == "DELETE":
            srv.activity.reset()
        if method in ("GET", "POST", "DELETE"):
            return h.send_json(srv.activity.state())
    if what == "notifications":
        if method == "POST":
            ids = srv.activity.add_notifications(_object(_body(h)), srv.accounts, srv.base_url)
            return h.send_json({"ids": ids})
        if method == "GET":
            return h.send_json(srv.activity.state())
    if what == "updates":
        if method == "POST":
            srv.updates.configure(_object(_body(h)))
        elif method == "DELETE":
            srv.updates.reset()
        if method in ("GET", "POST", "DELETE"):
            return h.send_json(srv.updates.state())
    if what == "shares":
        if method == "DELETE":
            srv.shares.reset()
        if method in ("GET", "DELETE"):
            return h.send_json(srv.shares.state())
    if what == "groups":
        if method == "POST":
            srv.shares.set_group(_object(_body(h)))
        if method in ("GET", "POST"):
            return h.send_json(srv.shares.groups())
    if what == "settings":
        if method == "POST":
            apply_settings(srv, _object(_body(h)))
        if method in ("GET", "POST"):
            s = srv.settings
            return h.send_json({"auth_challenge": srv.accounts.challenge, "realm": srv.accounts.realm,
                                "async_uploads": s.async_uploads, "async_delay_ms": s.async_delay_ms,
                                "async_hold": not s.async_release.is_set(), "async_error": s.async_error,
                                "log_bodies": s.log_bodies, "e2e_lock_lifetime": s.e2e_lock_lifetime})
    if what == "e2e-locks":
        if method == "GET":
            return h.send_json(e2ee.live_locks(srv.store, srv.settings))
        if method == "POST":
            # Time passes for the locks: by default their whole lifetime, as if every lock were left to time out.
            seconds = _object(_body(h)).get("seconds", srv.settings.e2e_lock_lifetime)
            if not isinstance(seconds, (int, float)) or isinstance(seconds, bool) or seconds < 0:
                raise HttpError(400, "seconds must be a non-negative number")
            # A client killed while its lock request was under way leaves that request to be handled still:
            # its lock must be among those that time out, or it would hold the folder long after.
            _wait_for_gone_clients(srv)
            return h.send_json({"timed_out": e2ee.age_locks(srv.store, srv.settings, seconds)})
    if what == "gone-clients" and method == "POST":
        _wait_for_gone_clients(srv)
        return h.send_json({"ok": True})
    if what == "rescan" and method == "POST":
        doc = _object(_body(h))
        users = [doc["user"]] if "user" in doc else srv.accounts.names()
        for user in users:
            if srv.accounts.get(user) is None:
                raise HttpError(404, "Unknown user")
            srv.store.rescan(user)
        return h.send_json({"ok": True})
    raise HttpError(404, "Unknown control request")


def _wait_for_gone_clients(srv):
    if not srv.wait_for_gone_clients():
        raise HttpError(503, "The requests of clients that went away are still being handled")


def apply_settings(srv, doc):
    unknown = set(doc) - {"auth_challenge", "realm", "async_uploads", "async_delay_ms", "async_hold",
                          "async_error", "log_bodies", "e2e_lock_lifetime"}
    if unknown:
        raise HttpError(400, "Unknown settings: %s" % ", ".join(sorted(unknown)))
    if "auth_challenge" in doc:
        srv.accounts.set_challenge(doc["auth_challenge"])
    if "realm" in doc:
        if not isinstance(doc["realm"], str) or '"' in doc["realm"]:
            raise HttpError(400, "realm must be a string without quotes")
        srv.accounts.realm = doc["realm"]
    s = srv.settings
    if "async_uploads" in doc:
        s.async_uploads = bool(doc["async_uploads"])
    if "async_delay_ms" in doc:
        v = doc["async_delay_ms"]
        if not isinstance(v, int) or isinstance(v, bool) or v < 0:
            raise HttpError(400, "async_delay_ms must be a non-negative integer")
        s.async_delay_ms = v
    if "async_hold" in doc:
        if doc["async_hold"]:
            s.async_release.clear()
        else:
            s.async_release.set()
    if "log_bodies" in doc:
        if not isinstance(doc["log_bodies"], bool):
            raise HttpError(400, "log_bodies must be true or false")
        s.log_bodies = doc["log_bodies"]
    if "async_error" in doc:
        if not isinstance(doc["async_error"], str):
            raise HttpError(400, "async_error must be a string")
        s.async_error = doc["async_error"]
    if "e2e_lock_lifetime" in doc:
        v = doc["e2e_lock_lifetime"]
        if not isinstance(v, (int, float)) or isinstance(v, bool) or not v > 0:
            raise HttpError(400, "e2e_lock_lifetime must be a number of seconds above 0")
        s.e2e_lock_lifetime = v
