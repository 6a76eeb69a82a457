"""Request paths: decoding, validation and href building.

Every path that reaches the store passes through here first. A path is kept as a list
of segments; a segment is never ".", "..", empty, or holds a NUL byte, so joining
segments under a user's root can never climb out of it.
"""

import urllib.parse

MAX_SEGMENT_BYTES = 255
MAX_PATH_BYTES = 4096


class BadPath(Exception):
    """A request path or destination that must not be served."""

    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


def split_url(raw):
    """Splits a request target (path or absolute URL) into (path, query), both still encoded."""
    if raw.startswith(("http://", "https://")):
        parts = urllib.parse.urlsplit(raw)
        return parts.path or "/", parts.query
    path, _, query = raw.partition("?")
    path = path.split("#", 1)[0]
    return path, query


def decode_segments(encoded_path):
    """Percent-decodes an encoded path and returns its segments.

    Raises BadPath for invalid UTF-8, NUL bytes, "." or ".." segments and over-long names.
    Decoding happens before splitting, so an encoded "%2f" separates segments like "/"
    and an encoded "%2e%2e" is refused like "..".
    """
    if len(encoded_path.encode("utf-8", "surrogatepass")) > 3 * MAX_PATH_BYTES:
        raise BadPath("Path too long", 414)
    try:
        decoded = urllib.parse.unquote(encoded_path, encoding="utf-8", errors="strict")
    except UnicodeDecodeError:
        raise BadPath("Path is not valid UTF-8")
    if len(decoded.encode("utf-8", "surrogatepass")) > MAX_PATH_BYTES:
        raise BadPath("Path too long", 414)
    segments = []
    for seg in decoded.split("/"):
        if seg == "":
            continue
        if seg in (".", ".."):
            raise BadPath("Path segment '%s' is not allowed" % seg)
        if "\x00" in seg:
            raise BadPath("Path contains a NUL byte")
        if len(seg.encode("utf-8", "surrogatepass")) > MAX_SEGMENT_BYTES:
            raise BadPath("File name too long")
        segments.append(seg)
    return segments


def join(segments):
    """Relative store path of segments: "" for the root, "a/b" below it."""
    return "/".join(segments)


def split(rel):
    return [s for s in rel.split("/") if s]


def parent_of(rel):
    return rel.rpartition("/")[0]


def name_of(rel):
    return rel.rpartition("/")[2]


def ancestors(rel):
    """Every ancestor of rel, nearest first, ending with the root ""."""
    out = []
    while rel:
        rel = parent_of(rel)
        out.append(rel)
    return out


def is_within(rel, base):
    """True when rel is base or lies below it."""
    return base == "" or rel == base or rel.startswith(base + "/")


def href(prefix_segments, rel, collection):
    """Absolute, percent-encoded href; collections end in "/"."""
    segs = list(prefix_segments) + split(rel)
    text = "/" + "/".join(urllib.parse.quote(s, safe="") for s in segs)
    if collection and not text.endswith("/"):
        text += "/"
    return text


def plain_segments(text):
    """Segments of an unencoded path given in control JSON; same rules as request paths."""
    if not isinstance(text, str):
        raise BadPath("path must be a string")
    segments = [s for s in text.split("/") if s]
    for seg in segments:
        if seg in (".", "..") or "\x00" in seg:
            raise BadPath("Path segment '%s' is not allowed" % seg)
    return segments
