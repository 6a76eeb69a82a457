"""Checksums of uploaded bodies: "TYPE:hexdigest" as the client sends them in KZ-Checksum."""

import hashlib
import zlib


class _Adler32:
    def __init__(self):
        self.value = 1

    def update(self, data):
        self.value = zlib.adler32(data, self.value)

    def hexdigest(self):
        return "%08x" % self.value


KNOWN = {"SHA1": hashlib.sha1, "MD5": hashlib.md5, "SHA256": hashlib.sha256, "ADLER32": _Adler32}


def parse(header):
    """(TYPE, digest) of the first token of a checksum header, or None when malformed."""
    if not header:
        return None
    token = header.strip().split()[0] if header.strip() else ""
    kind, sep, digest = token.partition(":")
    if not sep or not kind or not digest:
        return None
    return kind.upper(), digest.lower()


class BodyHasher:
    """Hashes a body while it streams: the client's type (to verify it) and MD5."""

    def __init__(self, client_header):
        self.client = parse(client_header)
        self.hashers = {"MD5": hashlib.md5()}
        if self.client and self.client[0] in KNOWN and self.client[0] not in self.hashers:
            self.hashers[self.client[0]] = KNOWN[self.client[0]]()

    def update(self, data):
        for h in self.hashers.values():
            h.update(data)

    def mismatch(self):
        """True when the client named a known type whose digest differs from the body's."""
        if not self.client or self.client[0] not in self.hashers:
            return False
        ours = self.hashers[self.client[0]].hexdigest()
        if self.client[0] == "ADLER32":
            try:
                return int(self.client[1], 16) != int(ours, 16)
            except ValueError:
                return True
        return ours != self.client[1]

    def stored_text(self):
        """What the server keeps: the client's checksum, plus MD5 when that is another type."""
        if not self.client:
            return ""
        text = "%s:%s" % self.client
        if self.client[0] != "MD5":
            text += " MD5:" + self.hashers["MD5"].hexdigest()
        return text
