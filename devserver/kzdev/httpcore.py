"""Request bodies, errors and the wire format of replies."""

import json

from . import xmlns

BLOCK = 1 << 20  # bodies move in blocks of this size, never whole
MAX_SMALL_BODY = 1 << 20   # PROPFIND, PROPPATCH and control bodies
DRAIN_LIMIT = 1 << 16      # unread body bytes still read to keep a connection alive


class HttpError(Exception):
    """Ends a request with an error reply."""

    def __init__(self, status, message="", headers=None):
        super().__init__(message)
        self.status = status
        self.message = message
        self.headers = headers or []


class ClientGone(Exception):
    """The client closed the connection before its request body was complete."""


class BodyReader:
    """Reads a request body given by Content-Length or chunked transfer coding."""

    MAX_CHUNK_LINE = 4096

    def __init__(self, rfile, headers, capture_limit=0):
        self.rfile = rfile
        self.capture_limit = capture_limit  # keep up to this many body bytes for the request log
        self.captured = bytearray()
        self.chunked = False
        self.length = 0
        self.done = False
        self.received = 0
        self._chunk_left = 0
        te = headers.get("Transfer-Encoding")
        cl = headers.get("Content-Length")
        if te is not None and te.strip().lower() != "identity":
            if te.split(",")[-1].strip().lower() != "chunked":
                raise HttpError(501, "Transfer coding not supported")
            if cl is not None:
                raise HttpError(400, "Both Content-Length and Transfer-Encoding given")
            self.chunked = True
            self.length = None
        elif cl is not None:
            cl = cl.strip()
            if not cl.isdigit() or len(cl) > 18:
                raise HttpError(400, "Bad Content-Length")
            self.length = int(cl)
        self.remaining = self.length
        if self.length == 0:
            self.done = True

    @property
    def present(self):
        return self.chunked or self.length > 0

    def read(self, n=BLOCK):
        """Up to n bytes of the body; b"" at its end. Raises ClientGone on a cut body."""
        data = self._read(n)
        room = self.capture_limit - len(self.captured)
        if room > 0 and data:
            self.captured += data[:room]
        return data

    def _read(self, n):
        if self.done:
            return b""
        if not self.chunked:
            data = self.rfile.read(min(n, self.remaining))
            if not data:
                raise ClientGone()
            self.remaining -= len(data)
            self.received += len(data)
            if self.remaining == 0:
                self.done = True
            return data
        if self._chunk_left == 0:
            line = self.rfile.readline(self.MAX_CHUNK_LINE)
            if not line.endswith(b"\n"):
                raise ClientGone()
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise HttpError(400, "Bad chunk size")
            if size == 0:
                while True:  # trailers
                    t = self.rfile.readline(self.MAX_CHUNK_LINE)
                    if not t.endswith(b"\n"):
                        raise ClientGone()
                    if t in (b"\r\n", b"\n"):
                        break
                self.done = True
                return b""
            self._chunk_left = size
        data = self.rfile.read(min(n, self._chunk_left))
        if not data:
            raise ClientGone()
        self._chunk_left -= len(data)
        self.received += len(data)
        if self._chunk_left == 0 and self.rfile.readline(self.MAX_CHUNK_LINE) not in (b"\r\n", b"\n"):
            raise HttpError(400, "Bad chunk end")
        return data

    def read_all(self, limit):
        """The whole body, refused with 413 when larger than limit."""
        parts = []
        total = 0
        while True:
            data = self.read()
            if not data:
                return b"".join(parts)
            total += len(data)
            if total > limit:
                raise HttpError(413, "Request body too large")
            parts.append(data)

    def drain(self, limit):
        """Reads and drops what is left, up to limit bytes; True when the body is consumed."""
        try:
            total = 0
            while not self.done:
                data = self.read(min(BLOCK, limit - total + 1))
                total += len(data)
                if total > limit:
                    return False
            return True
        except (ClientGone, HttpError, OSError):
            return False


EXCEPTIONS = {400: "BadRequest", 401: "NotAuthenticated", 403: "Forbidden", 404: "NotFound",
              405: "MethodNotAllowed", 409: "Conflict", 411: "LengthRequired", 412: "PreconditionFailed",
              413: "RequestEntityTooLarge", 414: "RequestUriTooLong", 415: "UnsupportedMediaType",
              416: "RequestedRangeNotSatisfiable", 423: "Locked", 500: "ServerError",
              501: "NotImplemented", 502: "BadGateway", 503: "ServiceUnavailable",
              507: "InsufficientStorage"}


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def dav_error_body(status, message):
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<d:error xmlns:d="DAV:" xmlns:kz="%s">\n'
            '  <kz:exception>%s</kz:exception>\n'
            '  <kz:message>%s</kz:message>\n'
            '</d:error>\n' % (xmlns.KZ, EXCEPTIONS.get(status, "Error"), xml_escape(message))).encode("utf-8")


def compact_json(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def header_value(value):
    """Header values go out as Latin-1; other text is sent as its UTF-8 bytes."""
    value = str(value).replace("\r", " ").replace("\n", " ")
    try:
        value.encode("latin-1")
        return value
    except UnicodeEncodeError:
        return value.encode("utf-8").decode("latin-1")


def request_header_text(value):
    """Undoes the Latin-1 reading of raw UTF-8 bytes in a request header."""
    if value is None:
        return None
    try:
        return value.encode("latin-1").decode("utf-8")
    except (UnicodeEncodeError, UnicodeDecodeError):
        return value
