"""The OAuth2 token endpoint: a refresh token buys an access token (a bearer token of its user).

The client proves itself with HTTP Basic of its client id and secret; a user's credentials are refused
there. Tests register refresh tokens with the access token and the next refresh token they lead to, so
that every answer is known in advance. Like every secret of this server, tokens are kept only as hashes.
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
