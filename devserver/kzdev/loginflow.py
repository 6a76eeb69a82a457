"""Login Flow v2: the client opens a login attempt, the user approves it in a browser, the client polls.
The older web login (index.php/login/flow) is at the end: a form in an embedded browser that hands the new
app password back through a "cb:" address.

POST index.php/login/v2 answers the poll token and endpoint and the login page's address. The login page
approves the attempt for a user who proves themselves there with HTTP Basic (a logged-in browser); a test
approves it through the control endpoint instead. Approval issues a fresh app password, which the next poll
with the attempt's token hands out once; the attempt is then gone.

The poll token is kept as a hash only. An issued app password is held in the clear only until that one poll
has delivered it.
"""

import base64
import hashlib
import html
import hmac
import json
import os
import secrets
import threading
import urllib.parse

from .httpcore import MAX_SMALL_BODY, HttpError

START_PATH = ["index.php", "login", "v2"]
POLL_PATH = ["index.php", "login", "v2", "poll"]
FLOW_PREFIX = ["index.php", "login", "v2", "flow"]
WEB_LOGIN_PATH = ["index.php", "login", "flow"]


class Flow:
    __slots__ = ("id", "token_hash", "user", "app_password", "server")

    def __init__(self, flow_id, token_hash):
        self.id = flow_id
        self.token_hash = token_hash
        self.user = None
        self.app_password = None
        self.server = None


class LoginFlows:
    def __init__(self, accounts):
        self._accounts = accounts
        self._lock = threading.Lock()
        self._salt = os.urandom(16)
        self._flows = {}  # id -> Flow, oldest first

    def _hash(self, secret):
        return hashlib.sha256(self._salt + secret.encode("utf-8")).digest()

    def start(self):
        """(id, poll token) of a new login attempt."""
        flow_id = secrets.token_hex(16)
        token = secrets.token_urlsafe(48)
        with self._lock:
            self._flows[flow_id] = Flow(flow_id, self._hash(token))
        return flow_id, token

    def approve(self, user, flow_id=None, server=None):
        """Issues an app password for user on the given attempt, or on the newest pending one."""
        if self._accounts.get(user) is None:
            raise ValueError("Unknown user: %r" % (user,))
        if server is not None and (not isinstance(server, str) or not server):
            raise ValueError("server must be a non-empty string")
        with self._lock:
            pending = [f for f in self._flows.values() if f.user is None]
            if flow_id is not None:
                flow = self._flows.get(flow_id)
                if flow is None or flow.user is not None:
                    raise LookupError("No pending login attempt %r" % (flow_id,))
            elif pending:
                flow = pending[-1]
            else:
                raise LookupError("No pending login attempt")
            # The length and alphabet of the app passwords real servers issue.
            app_password = secrets.token_hex(36)
            flow.user, flow.app_password, flow.server = user, app_password, server
        self._accounts.add_app_password(user, app_password)
        return flow.id

    def poll(self, token):
        """(user, app password, server or None) once the attempt is approved, else None."""
        if not token:
            return None
        digest = self._hash(token)
        with self._lock:
            for flow_id, flow in self._flows.items():
                if hmac.compare_digest(flow.token_hash, digest):
                    if flow.user is None:
                        return None
                    del self._flows[flow_id]
                    return flow.user, flow.app_password, flow.server
        return None

    def states(self):
        with self._lock:
            return [{"id": f.id, "state": "pending" if f.user is None else "approved"}
                    for f in self._flows.values()]


def _page(h, status, title, text):
    body = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head>"
            "<body><h1>%s</h1><p>%s</p></body></html>" % (title, title, text)).encode("utf-8")
    h.send(status, headers=[("Content-Type", "text/html; charset=utf-8")], body=body)


def start(h):
    if h.command != "POST":
        raise HttpError(405, "Method not allowed")
    h.body.read_all(MAX_SMALL_BODY)
    flow_id, token = h.server.login_flows.start()
    base = h.server.base_url
    h.send_json({"poll": {"token": token, "endpoint": base + "index.php/login/v2/poll"},
                 "login": base + "index.php/login/v2/flow/" + flow_id},
                headers=[("Cache-Control", "no-store")])


def page(h, flow_id):
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    user = h.server.accounts.authenticate(h.headers.get("Authorization"))
    if user is None:
        return _page(h, 200, "Connect to your account", "Log in to grant access to the desktop client.")
    try:
        h.server.login_flows.approve(user, flow_id)
    except LookupError:
        return _page(h, 404, "Login attempt not found", "Start the login from the desktop client again.")
    _page(h, 200, "Account connected", "You can close this window.")


def poll(h):
    if h.command != "POST":
        raise HttpError(405, "Method not allowed")
    raw = h.body.read_all(MAX_SMALL_BODY)
    form = urllib.parse.parse_qs(raw.decode("latin-1"), keep_blank_values=True)
    tokens = form.get("token", [])
    result = h.server.login_flows.poll(tokens[0]) if len(tokens) == 1 else None
    if result is None:
        return h.send_json([], status=404, headers=[("Cache-Control", "no-store")])
    user, app_password, server = result
    h.send_json({"server": server or h.server.base_url.rstrip("/"), "loginName": user,
                 "appPassword": app_password}, headers=[("Cache-Control", "no-store")])


def _web_login_form(h, message=""):
    note = "<p id='message'>%s</p>" % html.escape(message) if message else ""
    body = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Log in</title></head><body>"
            "<h1>Log in</h1>%s<form id='login' method='post' action='flow'>"
            "<input id='user' name='user'><input id='password' name='password' type='password'>"
            "<button id='send' type='submit'>Log in</button></form></body></html>" % note).encode("utf-8")
    h.send(200, headers=[("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")], body=body)


def web_login(h):
    """The embedded web login: a form; a right password issues an app password and sends the browser to
    cb://login/server:<address>&user:<name>&password:<app password> (name and password form-encoded)."""
    if h.command not in ("GET", "HEAD", "POST"):
        raise HttpError(405, "Method not allowed")
    # Only the desktop client's embedded browser may use this page.
    if h.headers.get("OCS-APIREQUEST", "").lower() != "true":
        return _page(h, 400, "Access forbidden", "This page is for the desktop client only.")
    if h.command != "POST":
        return _web_login_form(h)
    raw = h.body.read_all(MAX_SMALL_BODY)
    form = urllib.parse.parse_qs(raw.decode("utf-8", "replace"), keep_blank_values=True)
    user = form.get("user", [""])[0]
    password = form.get("password", [""])[0]
    proof = "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode("utf-8")).decode("ascii")
    if not user or h.server.accounts.authenticate(proof) != user:
        return _web_login_form(h, "Wrong user name or password.")
    app_password = secrets.token_hex(36)
    h.server.accounts.add_app_password(user, app_password)
    target = "cb://login/server:%s&user:%s&password:%s" % (
        h.server.base_url.rstrip("/"), urllib.parse.quote_plus(user), urllib.parse.quote_plus(app_password))
    body = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>Account connected</title></head><body>"
            "<p>Account connected.</p><script>window.location.href = %s;</script></body></html>"
            % json.dumps(target)).encode("utf-8")
    h.send(200, headers=[("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-store")], body=body)
