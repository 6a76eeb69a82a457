"""Fault rules for tests, and the log of requests seen on the wire."""

import collections
import fcntl
import fnmatch
import re
import struct
import termios
import threading

_TOKEN = re.compile(r"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")


class FaultError(ValueError):
    pass


def _int(rule, key, low, high=None):
    v = rule.get(key)
    if v is None:
        return None
    if not isinstance(v, int) or isinstance(v, bool) or v < low or (high is not None and v > high):
        raise FaultError("%s must be an integer >= %d" % (key, low))
    return v


def _line_text(v, key):
    if not isinstance(v, str) or "\r" in v or "\n" in v:
        raise FaultError("%s must be a one-line string" % key)
    return v


def unsent_bytes(sock):
    """Bytes the system took from the server for @p sock that the client has not acknowledged yet; 0 when
    the connection is gone or the system cannot tell."""
    if sock is None:
        return 0
    try:
        return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, struct.pack("i", 0)))[0]
    except (OSError, ValueError, AttributeError):
        return 0


class FaultRule:
    """What to do to requests matching a method and a path glob.

    A rule with "status" answers at once without touching data; the other options
    change the server's real answer or how it is sent.
    """

    KEYS = {"method", "path", "times", "status", "reason", "body", "headers", "delay_ms", "close",
            "drop_after_bytes", "truncate_body", "replace_body", "malformed_body", "omit_headers",
            "ignore_range", "content_length", "extra_body_bytes", "trickle_ms", "hold", "gzip",
            "gzip_padding", "flood", "flood_pause_ms", "repeat", "log_sending", "body_delay_ms"}

    # What an answer that never gets past its head repeats: the head's lines, a chunk size, a negative chunk
    # size or interim answers.
    FLOODS = ("head", "chunk-size", "negative-chunk", "continue")

    # The longest a held request waits for its rule to go.
    HOLD_LIMIT_S = 60

    def __init__(self, rule_id, rule):
        if not isinstance(rule, dict):
            raise FaultError("a fault rule must be a JSON object")
        unknown = set(rule) - self.KEYS
        if unknown:
            raise FaultError("unknown fault keys: %s" % ", ".join(sorted(unknown)))
        self.id = rule_id
        self.spec = dict(rule)
        self.method = _line_text(rule.get("method", "*"), "method").upper()
        self.path = _line_text(rule.get("path", "*"), "path")
        self.times = _int(rule, "times", 1)
        self.status = _int(rule, "status", 100, 599)
        self.reason = _line_text(rule["reason"], "reason") if "reason" in rule else None
        self.body = rule.get("body")
        if self.body is not None and not isinstance(self.body, str):
            raise FaultError("body must be a string")
        self.headers = rule.get("headers", {})
        if not isinstance(self.headers, dict):
            raise FaultError("headers must be an object")
        for k, v in self.headers.items():
            if not _TOKEN.match(k):
                raise FaultError("bad header name: %r" % k)
            _line_text(v, "header value")
        self.delay_ms = _int(rule, "delay_ms", 0) or 0
        self.body_delay_ms = _int(rule, "body_delay_ms", 0) or 0
        self.close = bool(rule.get("close", False))
        self.drop_after_bytes = _int(rule, "drop_after_bytes", 0)
        self.truncate_body = _int(rule, "truncate_body", 0)
        self.replace_body = rule.get("replace_body")
        if self.replace_body is not None and not isinstance(self.replace_body, str):
            raise FaultError("replace_body must be a string")
        self.malformed_body = bool(rule.get("malformed_body", False))
        self.repeat = _int(rule, "repeat", 0, 1 << 30)
        if self.repeat is not None:
            text = self.body if self.body is not None else self.replace_body
            if not isinstance(text, str) or "}}" not in text.partition("{{")[2]:
                raise FaultError('"repeat" needs a body with a part between "{{" and "}}"')
        omit = rule.get("omit_headers", [])
        if not isinstance(omit, list) or not all(isinstance(h, str) for h in omit):
            raise FaultError("omit_headers must be a list of header names")
        self.omit_headers = {h.lower() for h in omit}
        self.ignore_range = bool(rule.get("ignore_range", False))
        # Negative too: a broken server may announce -1.
        self.content_length = _int(rule, "content_length", -(1 << 62))
        self.extra_body_bytes = _int(rule, "extra_body_bytes", 0)
        self.trickle_ms = _int(rule, "trickle_ms", 1)
        self.hold = bool(rule.get("hold", False))
        self.gzip = bool(rule.get("gzip", False))
        self.gzip_padding = _int(rule, "gzip_padding", 0) or 0
        self.log_sending = bool(rule.get("log_sending", False))
        self.sent = []  # with log_sending: [ms after the head, bytes of the body taken by the system so far]
        self.crossings = []  # with log_sending: [ms after the head, bytes of the body the client took so far]
        self.sending = None  # with log_sending: the connection of the answer being sent
        self.flood_pause_ms = _int(rule, "flood_pause_ms", 0, 1000)
        if self.flood_pause_ms is None:
            self.flood_pause_ms = 1
        self.flood = rule.get("flood")
        if self.flood is not None and self.flood not in self.FLOODS:
            raise FaultError("flood must be one of %s" % ", ".join(self.FLOODS))
        self.released = threading.Event()
        self.holding = 0  # requests waiting for the release, under the lock of Faults
        self._flood_lock = threading.Lock()
        self.flooding = 0  # with flood: answers still going out, their connection open
        self.flooded = 0  # with flood: answers begun

    def text_body(self, text):
        """@p text as bytes, the part between "{{" and "}}" written "repeat" times (when the rule says so)."""
        if self.repeat is None:
            return text.encode("utf-8")
        head, sep, rest = text.partition("{{")
        part, sep2, tail = rest.partition("}}")
        return head.encode("utf-8") + part.encode("utf-8") * self.repeat + tail.encode("utf-8")

    def flood_began(self):
        with self._flood_lock:
            self.flooding += 1
            self.flooded += 1

    def flood_ended(self):
        with self._flood_lock:
            self.flooding -= 1

    def matches(self, method, path):
        return (self.method in ("*", method)) and fnmatch.fnmatchcase(path, self.path)

    def to_json(self):
        out = dict(self.spec)
        out["id"] = self.id
        if self.times is not None:
            out["times"] = self.times
        if self.hold:
            out["holding"] = self.holding
        if self.flood is not None:
            with self._flood_lock:
                out["flooding"] = self.flooding
                out["flooded"] = self.flooded
        if self.log_sending:
            out["sent"] = list(self.sent)
            taken = self.sent[-1][1] if self.sent else 0
            out["crossed"] = taken - unsent_bytes(self.sending)
            out["crossings"] = list(self.crossings)
        return out


class Faults:
    def __init__(self):
        self._lock = threading.Lock()
        self._rules = []
        self._holds = {}  # id -> rule of every holding rule not removed yet, used up or not
        self._next = 1

    def add(self, rule):
        with self._lock:
            r = FaultRule(self._next, rule)
            self._next += 1
            self._rules.append(r)
            if r.hold:
                self._holds[r.id] = r
            return r.id

    def remove(self, rule_id):
        with self._lock:
            before = len(self._rules)
            self._rules = [r for r in self._rules if r.id != rule_id]
            held = self._holds.pop(rule_id, None)
        if held is not None:
            held.released.set()
        return len(self._rules) != before or held is not None

    def clear(self):
        with self._lock:
            self._rules = []
            holds, self._holds = self._holds, {}
        for r in holds.values():
            r.released.set()

    def rules(self):
        with self._lock:
            listed = self._rules + [r for r in self._holds.values() if r not in self._rules]
            return [r.to_json() for r in sorted(listed, key=lambda r: r.id)]

    def wait_for_release(self, rule):
        """Holds the calling request until the rule is removed (at most HOLD_LIMIT_S seconds)."""
        with self._lock:
            rule.holding += 1
        try:
            rule.released.wait(FaultRule.HOLD_LIMIT_S)
        finally:
            with self._lock:
                rule.holding -= 1

    def match(self, method, path):
        """The first rule for this request, counting it as used once."""
        with self._lock:
            for r in self._rules:
                if r.matches(method, path):
                    if r.times is not None:
                        r.times -= 1
                        if r.times == 0:
                            self._rules.remove(r)
                    return r
        return None


class RequestLog:
    MAX_ENTRIES = 20000

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = collections.deque(maxlen=self.MAX_ENTRIES)
        self._generation = 0  # how often the log was cleared

    def generation(self):
        with self._lock:
            return self._generation

    def append(self, entry, generation):
        """Logs a request that arrived at @p generation: one that arrived before the log was last cleared and
        ends after (a delayed or held answer of an earlier test) is not the clearer's to see."""
        with self._lock:
            if generation == self._generation:
                self._entries.append(entry)

    def entries(self):
        with self._lock:
            return list(self._entries)

    def clear(self):
        with self._lock:
            self._entries.clear()
            self._generation += 1
