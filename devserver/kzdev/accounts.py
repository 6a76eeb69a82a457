"""Users and their credentials: passwords, app passwords and bearer tokens.

Secrets are kept only as salted hashes in memory; they are never written to the data
directory or logged.
"""

import base64
import hashlib
import hmac
import json
import os
import re
import threading

USER_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.@-]{0,63}$")
UNLIMITED_QUOTA = -3  # what quota-available-bytes reports when there is no limit


class AccountError(ValueError):
    pass


class User:
    __slots__ = ("name", "display_name", "email", "quota", "secrets")

    def __init__(self, name):
        self.name = name
        self.display_name = name
        self.email = ""
        self.quota = UNLIMITED_QUOTA
        self.secrets = []  # hashes of the password and every app password


class Accounts:
    def __init__(self):
        self._lock = threading.Lock()
        self._salt = os.urandom(16)
        self._users = {}
        self._tokens = {}  # token hash -> user name
        self.challenge = "Basic"
        self.realm = "Corbelle"

    def _hash(self, secret):
        return hashlib.sha256(self._salt + secret.encode("utf-8")).digest()

    @staticmethod
    def check_name(name):
        if not isinstance(name, str) or not USER_RE.match(name):
            raise AccountError("Invalid user name: %r" % (name,))
        return name

    def add_user(self, name, password=None, display_name=None, email=None, quota=None,
                 app_passwords=(), tokens=()):
        """Adds a user or updates an existing one; returns the user name."""
        self.check_name(name)
        if quota is not None and (not isinstance(quota, int) or isinstance(quota, bool)):
            raise AccountError("quota must be an integer number of bytes")
        with self._lock:
            user = self._users.get(name)
            if user is None:
                user = self._users[name] = User(name)
            if password is not None:
                user.secrets.append(self._hash(self._text(password, "password")))
            if display_name is not None:
                user.display_name = self._text(display_name, "display_name")
            if email is not None:
                user.email = self._text(email, "email")
            if quota is not None:
                user.quota = quota if quota >= 0 else UNLIMITED_QUOTA
        for pw in app_passwords:
            self.add_app_password(name, pw)
        for token in tokens:
            self.add_token(name, token)
        return name

    @staticmethod
    def _text(value, what):
        if not isinstance(value, str):
            raise AccountError("%s must be a string" % what)
        return value

    def add_app_password(self, name, app_password):
        with self._lock:
            user = self._require(name)
            user.secrets.append(self._hash(self._text(app_password, "app password")))

    def add_token(self, name, token):
        with self._lock:
            self._require(name)
            self._tokens[self._hash(self._text(token, "token"))] = name

    def _require(self, name):
        user = self._users.get(name)
        if user is None:
            raise AccountError("Unknown user: %r" % (name,))
        return user

    def get(self, name):
        with self._lock:
            return self._users.get(name)

    def secret_hash(self, secret):
        return self._hash(secret)

    def user_of_secret(self, secret):
        """The user whose password or app password @secret is, or None."""
        if not isinstance(secret, str) or not secret:
            return None
        digest = self._hash(secret)
        with self._lock:
            for name, user in self._users.items():
                for known in user.secrets:
                    if hmac.compare_digest(known, digest):
                        return name
        return None

    def names(self):
        with self._lock:
            return sorted(self._users)

    def authenticate(self, header):
        """The user name that the Authorization header proves, or None."""
        if not header:
            return None
        scheme, _, value = header.strip().partition(" ")
        scheme = scheme.lower()
        value = value.strip()
        if scheme == "basic":
            try:
                raw = base64.b64decode(value, validate=True)
            except (ValueError, TypeError):
                return None
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                text = raw.decode("latin-1")
            name, sep, secret = text.partition(":")
            if not sep:
                return None
            with self._lock:
                user = self._users.get(name)
                if user is None:
                    return None
                digest = self._hash(secret)
                ok = False
                for known in user.secrets:
                    ok |= hmac.compare_digest(known, digest)
                return name if ok else None
        if scheme == "bearer" and value:
            digest = self._hash(value)
            with self._lock:
                for known, name in self._tokens.items():
                    if hmac.compare_digest(known, digest):
                        return name
        return None

    def www_authenticate(self):
        if self.challenge.lower() == "bearer":
            return 'Bearer realm="%s"' % self.realm
        return 'Basic realm="%s", charset="UTF-8"' % self.realm

    def set_challenge(self, challenge):
        if not isinstance(challenge, str) or challenge.lower() not in ("basic", "bearer"):
            raise AccountError('auth_challenge must be "Basic" or "Bearer"')
        self.challenge = "Bearer" if challenge.lower() == "bearer" else "Basic"

    def load_file(self, path):
        """Reads users from a JSON file: a list of user objects or {"users": [...]}."""
        with open(path, "r", encoding="utf-8") as f:
            doc = json.load(f)
        if isinstance(doc, dict):
            if "auth_challenge" in doc:
                self.set_challenge(doc["auth_challenge"])
            doc = doc.get("users", [])
        if not isinstance(doc, list):
            raise AccountError("users file must hold a list of users")
        for item in doc:
            self.add_from_json(item)

    def add_from_json(self, item):
        if not isinstance(item, dict):
            raise AccountError("a user must be a JSON object")
        unknown = set(item) - {"name", "password", "display_name", "email", "quota", "app_passwords", "tokens"}
        if unknown:
            raise AccountError("unknown user keys: %s" % ", ".join(sorted(unknown)))
        return self.add_user(item.get("name"), item.get("password"), item.get("display_name"),
                             item.get("email"), item.get("quota"),
                             item.get("app_passwords", ()), item.get("tokens", ()))
