"""Remote wipe: the server orders a device, known by its app password, to remove an account's data.

A client asks with POST index.php/core/wipe/check (form "token=<app password>") and, once it has wiped,
reports with POST index.php/core/wipe/success. Orders are kept by the token's hash only.
"""

import threading
import urllib.parse

from .httpcore import MAX_SMALL_BODY, HttpError

ORDERED, STARTED, DONE = "ordered", "started", "done"


class Wipes:
    def __init__(self, accounts):
        self._accounts = accounts
        self._lock = threading.Lock()
        self._orders = {}  # token hash -> [user, state]

    def order(self, user, token):
        if not isinstance(token, str) or not token:
            raise ValueError("token must be a non-empty string")
        if self._accounts.user_of_secret(token) != user:
            raise ValueError("token is not a password of %r" % (user,))
        with self._lock:
            self._orders[self._accounts.secret_hash(token)] = [user, ORDERED]

    def states(self):
        with self._lock:
            return sorted(({"user": u, "state": s} for u, s in self._orders.values()),
                          key=lambda e: (e["user"], e["state"]))

    def check(self, token):
        """True when a wipe is ordered for the token, False for a known token without one, None when unknown."""
        user = self._accounts.user_of_secret(token)
        if user is None:
            return None
        with self._lock:
            order = self._orders.get(self._accounts.secret_hash(token))
            if order is None:
                return False
            if order[1] == ORDERED:
                order[1] = STARTED
            return True

    def finish(self, token):
        with self._lock:
            order = self._orders.get(self._accounts.secret_hash(token))
            if order is None or order[1] == ORDERED:
                return False
            order[1] = DONE
            return True


def _token(h):
    raw = h.body.read_all(MAX_SMALL_BODY)
    form = urllib.parse.parse_qs(raw.decode("latin-1"), keep_blank_values=True)
    token = form.get("token", [""])[0]
    if not token:
        raise HttpError(400, "No token given")
    return token


def handle(h, what):
    if h.command != "POST":
        raise HttpError(405, "Method not allowed")
    token = _token(h)
    wipes = h.server.wipes
    if what == "check":
        wipe = wipes.check(token)
        if wipe is None:
            return h.send_json({"error": "Unknown token"}, status=404)
        return h.send_json({"wipe": wipe})
    if not wipes.finish(token):
        return h.send_json({"error": "No wipe was started for this token"}, status=404)
    return h.send_json({})
