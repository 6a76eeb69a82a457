"""OAuth2: the authorisation page and the token endpoint.

The authorisation page (GET index.php/apps/oauth2/authorize) sends a browser whose user proved themselves
with HTTP Basic straight back to the client's loopback redirect address with a one-time code and the
client's state; without a login it shows a page and keeps the request pending until a test approves it
through the control endpoint. Only loopback redirect addresses (http://localhost:PORT, http://127.0.0.1:PORT)
are accepted, so a code never leaves the machine.

At the token endpoint the client proves itself with HTTP Basic of its client id and secret; a user's
credentials are refused there. A code (grant_type=authorization_code, with the same redirect address) buys
an access token and a refresh token; a refresh token buys an access token. Tests register refresh tokens
with the access token and the next refresh token they lead to, so that every answer is known in advance.
Like every secret of this server, tokens and codes are kept only as hashes.
"""

import base64
import hashlib
import hmac
import json
import os
import secrets
import threading
import urllib.parse

from .httpcore import MAX_SMALL_BODY, HttpError

TOKEN_PATH = ["index.php", "apps", "oauth2", "api", "v1", "token"]
AUTHORIZE_PATH = ["index.php", "apps", "oauth2", "authorize"]
# Form fields whose values the request log never shows.
SECRET_FIELDS = {"refresh_token", "client_secret", "code", "code_verifier", "password", "token"}


class OAuthError(ValueError):
    pass


class OAuth:
    def __init__(self, accounts):
        self._accounts = accounts
        self._lock = threading.Lock()
        self._salt = os.urandom(16)
        self._client = None  # (client id, hash of the secret)
        self._grants = {}    # hash of a refresh token -> (user, access token, next refresh token or None)
        self._codes = {}     # hash of a code -> (user, redirect address)
        self._pending = []   # authorisation requests waiting for approval: (redirect address, state)
        self.message_url = None  # sent with the tokens a code buys, when set

    def _hash(self, secret):
        return hashlib.sha256(self._salt + secret.encode("utf-8")).digest()

    @staticmethod
    def _text(value, what):
        if not isinstance(value, str) or not value:
            raise OAuthError("%s must be a non-empty string" % what)
        return value

    def set_client(self, client_id, client_secret):
        client_id = self._text(client_id, "client_id")
        secret = self._text(client_secret, "client_secret")
        with self._lock:
            self._client = (client_id, self._hash(secret))

    def add_refresh_token(self, user, token, access_token, next_refresh_token=None):
        """Registers a refresh token; redeeming it gives access_token and next_refresh_token.

        Without a next refresh token the answer carries none and the token stays valid; with one, the
        token is used up and the next one leads to fresh random tokens in turn.
        """
        if self._accounts.get(user) is None:
            raise OAuthError("Unknown user: %r" % (user,))
        self._text(token, "token")
        self._text(access_token, "access_token")
        if next_refresh_token is not None:
            self._text(next_refresh_token, "refresh_token")
        with self._lock:
            self._grants[self._hash(token)] = (user, access_token, next_refresh_token)

    def set_message_url(self, url):
        if url is not None and (not isinstance(url, str) or not url):
            raise OAuthError("message_url must be a non-empty string or null")
        with self._lock:
            self.message_url = url

    def client_id_known(self, client_id):
        with self._lock:
            return self._client is not None and hmac.compare_digest(self._client[0].encode("utf-8"),
                                                                    client_id.encode("utf-8"))

    def add_pending(self, redirect_uri, state):
        with self._lock:
            self._pending.append((redirect_uri, state))

    def approve_pending(self, user):
        """The redirect address, with code and state, of the oldest pending request, now approved for user."""
        with self._lock:
            if not self._pending:
                raise OAuthError("No authorisation request is pending")
            redirect_uri, state = self._pending.pop(0)
        return self.issue_code(user, redirect_uri, state)

    def issue_code(self, user, redirect_uri, state):
        if self._accounts.get(user) is None:
            raise OAuthError("Unknown user: %r" % (user,))
        code = secrets.token_hex(24)  # letters and digits only
        with self._lock:
            self._codes[self._hash(code)] = (user, redirect_uri)
        query = [("code", code)]
        if state is not None:
            query.append(("state", state))
        return redirect_uri + ("&" if "?" in redirect_uri else "?") + urllib.parse.urlencode(query)

    def redeem_code(self, code, redirect_uri):
        """(user, access token, refresh token) for a code issued for redirect_uri, or None; a code works once."""
        with self._lock:
            grant = self._codes.pop(self._hash(code), None)
            if grant is None or grant[1] != redirect_uri:
                return None
            user = grant[0]
            access, refresh = secrets.token_urlsafe(32), secrets.token_urlsafe(48)
            self._grants[self._hash(refresh)] = (user, secrets.token_urlsafe(32), secrets.token_urlsafe(48))
        self._accounts.add_token(user, access)
        return user, access, refresh

    def client_matches(self, client_id, client_secret):
        with self._lock:
            if self._client is None:
                return False
            known_id, known_secret = self._client
        return hmac.compare_digest(known_id.encode("utf-8"), client_id.encode("utf-8")) and \
            hmac.compare_digest(known_secret, self._hash(client_secret))

    def redeem(self, token):
        """(user, access token, next refresh token or None), or None for an unknown token."""
        key = self._hash(token)
        with self._lock:
            grant = self._grants.get(key)
            if grant is None:
                return None
            user, access, following = grant
            if following is not None:
                del self._grants[key]
                self._grants[self._hash(following)] = (user, secrets.token_urlsafe(24), secrets.token_urlsafe(24))
        self._accounts.add_token(user, access)
        return grant


def _client_credentials(header):
    scheme, _, value = (header or "").strip().partition(" ")
    if scheme.lower() != "basic":
        return None
    try:
        text = base64.b64decode(value.strip(), validate=True).decode("utf-8")
    except (ValueError, UnicodeDecodeError):
        return None
    client_id, sep, secret = text.partition(":")
    return (client_id, secret) if sep else None


def _json_reply(h, status, obj):
    h.send(status, headers=[("Content-Type", "application/json; charset=utf-8"), ("Cache-Control", "no-store")],
           body=json.dumps(obj, separators=(",", ":")).encode("utf-8"))


def token(h):
    if h.command != "POST":
        raise HttpError(405, "Method not allowed")
    body = h.body.read_all(MAX_SMALL_BODY)
    creds = _client_credentials(h.headers.get("Authorization"))
    if creds is None or not h.server.oauth.client_matches(*creds):
        return _json_reply(h, 401, {"error": "invalid_client"})
    try:
        form = urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True, strict_parsing=bool(body))
    except (UnicodeDecodeError, ValueError):
        return _json_reply(h, 400, {"error": "invalid_request"})
    if form.get("grant_type") == ["authorization_code"]:
        return _code_grant(h, form)
    if form.get("grant_type") != ["refresh_token"]:
        return _json_reply(h, 400, {"error": "unsupported_grant_type"})
    tokens = form.get("refresh_token", [])
    grant = h.server.oauth.redeem(tokens[0]) if len(tokens) == 1 and tokens[0] else None
    if grant is None:
        return _json_reply(h, 400, {"error": "invalid_grant"})
    user, access, following = grant
    reply = {"access_token": access, "token_type": "Bearer", "expires_in": 3600, "user_id": user}
    if following is not None:
        reply["refresh_token"] = following
    _json_reply(h, 200, reply)


def _code_grant(h, form):
    codes, redirects = form.get("code", []), form.get("redirect_uri", [])
    if len(codes) != 1 or len(redirects) != 1 or not codes[0]:
        return _json_reply(h, 400, {"error": "invalid_request"})
    grant = h.server.oauth.redeem_code(codes[0], redirects[0])
    if grant is None:
        return _json_reply(h, 400, {"error": "invalid_grant"})
    user, access, refresh = grant
    reply = {"access_token": access, "token_type": "Bearer", "expires_in": 3600, "refresh_token": refresh,
             "user_id": user}
    if h.server.oauth.message_url:
        reply["message_url"] = h.server.oauth.message_url
    _json_reply(h, 200, reply)


def loopback_redirect(uri):
    """True for http://localhost:PORT or http://127.0.0.1:PORT (an optional path, no user information)."""
    try:
        parts = urllib.parse.urlsplit(uri)
        port = parts.port
    except ValueError:
        return False
    return parts.scheme == "http" and parts.hostname in ("localhost", "127.0.0.1") and port is not None \
        and "@" not in parts.netloc and not parts.fragment


def _html(h, status, title, text):
    body = ("<!DOCTYPE html><html><head><meta charset='utf-8'><title>%s</title></head>"
            "<body><h1>%s</h1><p>%s</p></body></html>" % (title, title, text)).encode("utf-8")
    h.send(status, headers=[("Content-Type", "text/html; charset=utf-8")], body=body)


def authorize(h):
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    q = h.query
    redirect_uri = q.get("redirect_uri", "")
    if q.get("response_type") != "code" or not h.server.oauth.client_id_known(q.get("client_id", "")):
        return _html(h, 400, "Request not valid", "Unknown client or response type.")
    if not loopback_redirect(redirect_uri):
        # Never redirect a code anywhere but back to this machine.
        return _html(h, 400, "Request not valid", "The redirect address must be a loopback address.")
    state = q.get("state")
    user = h.server.accounts.authenticate(h.headers.get("Authorization"))
    if user is None:
        h.server.oauth.add_pending(redirect_uri, state)
        return _html(h, 200, "Connect to your account", "Log in to grant access to the desktop client.")
    location = h.server.oauth.issue_code(user, redirect_uri, state)
    h.send(303, headers=[("Location", location), ("Content-Type", "text/plain; charset=utf-8")],
           body=b"Redirecting\n")


def redact_form(body):
    """A form body with the values of secret fields replaced; other bodies unchanged."""
    try:
        text = body.decode("ascii")
    except UnicodeDecodeError:
        return body
    parts = []
    for part in text.split("&"):
        name, sep, _ = part.partition("=")
        if sep and urllib.parse.unquote_plus(name) in SECRET_FIELDS:
            part = name + "=<redacted>"
        parts.append(part)
    return "&".join(parts).encode("ascii")
