"""WebDAV on the users' files: PROPFIND, GET/HEAD, PUT, MKCOL, DELETE, MOVE, COPY, PROPPATCH."""

import email.utils
import mimetypes
import re
import urllib.parse
import xml.etree.ElementTree as ET

from . import e2ee, paths, upload, xmlns
from .httpcore import MAX_SMALL_BODY, HttpError, request_header_text, xml_escape

DAV, KZ, CB, OCS = xmlns.DAV, xmlns.KZ, xmlns.CB, xmlns.OCS

ALLPROP = [(DAV, "resourcetype"), (DAV, "getetag"), (DAV, "getlastmodified"), (DAV, "getcontentlength"),
           (DAV, "getcontenttype"), (DAV, "quota-available-bytes"), (DAV, "quota-used-bytes"),
           (KZ, "id"), (KZ, "fileid"), (KZ, "permissions"), (KZ, "size")]
ALLOW = "OPTIONS, GET, HEAD, PUT, DELETE, PROPFIND, PROPPATCH, MKCOL, MOVE, COPY"


def parse_target(segs):
    """Maps the segments of a remote.php path to its namespace.

    ("files", user or None for the plain webdav path, href prefix, relative path),
    ("uploads", user, upload id or None, remaining segments), ("avatars", user, size),
    ("poll", job id), or None.
    """
    if segs[:2] == ["remote.php", "webdav"]:
        return ("files", None, segs[:2], paths.join(segs[2:]))
    if segs[:2] != ["remote.php", "dav"] or len(segs) < 4:
        return ("poll", segs[2]) if segs[:2] == ["remote.php", "poll"] and len(segs) == 3 else None
    if segs[2] == "files":
        return ("files", segs[3], segs[:4], paths.join(segs[4:]))
    if segs[2] == "uploads":
        return ("uploads", segs[3], segs[4] if len(segs) > 4 else None, segs[5:])
    if segs[2] == "avatars" and len(segs) == 5:
        return ("avatars", segs[3], segs[4])
    return None


def handle(h, user, prefix, rel):
    method = h.command
    if method in ("GET", "HEAD"):
        return get(h, user, rel)
    if method == "PROPFIND":
        return propfind(h, user, prefix, rel)
    if method == "PUT":
        return upload.put(h, user, rel)
    if method == "MKCOL":
        return mkcol(h, user, rel)
    if method == "DELETE":
        return delete(h, user, rel)
    if method in ("MOVE", "COPY"):
        return move_or_copy(h, user, rel)
    if method == "PROPPATCH":
        return proppatch(h, user, prefix, rel)
    if method == "OPTIONS":
        return h.send(200, headers=[("DAV", "1, 3"), ("Allow", ALLOW)])
    raise HttpError(405, "Method not allowed", [("Allow", ALLOW)])


# ---- conditions ------------------------------------------------------------------

def parse_etags(value):
    tags = []
    for part in value.split(","):
        part = part.strip()
        if part.startswith("W/"):
            part = part[2:]
        if len(part) >= 2 and part[0] == part[-1] == '"':
            part = part[1:-1]
        if part:
            tags.append(part)
    return tags


def check_preconditions(h, entry):
    """If-Match and If-None-Match against the current entry (None when absent)."""
    im = h.headers.get("If-Match")
    if im is not None:
        if im.strip() == "*":
            if entry is None:
                raise HttpError(412, "The resource does not exist")
        elif entry is None or entry.etag not in parse_etags(im):
            raise HttpError(412, "An If-Match header was specified, but none of the ETags matched")
    inm = h.headers.get("If-None-Match")
    if inm is not None and entry is not None and h.command not in ("GET", "HEAD"):
        if inm.strip() == "*" or entry.etag in parse_etags(inm):
            raise HttpError(412, "An If-None-Match header was specified and the resource exists")


_IF_RESOURCE = re.compile(r"\s*<(.*?)>\s*(?=\()", re.S)


def check_if_header(h, user, default_rel):
    """Evaluates a WebDAV "If:" header; only ETag conditions can hold (no locks)."""
    value = request_header_text(h.headers.get("If"))
    if value is None:
        return
    pos, resource, any_list, ok = 0, default_rel, False, False
    while pos < len(value):
        m = _IF_RESOURCE.match(value, pos)
        if m:
            resource = resolve_resource_tag(h, user, m.group(1))
            pos = m.end()
            continue
        while pos < len(value) and value[pos].isspace():
            pos += 1
        if pos >= len(value):
            break
        if value[pos] != "(":
            raise HttpError(400, "Malformed If header")
        end = value.find(")", pos)
        if end < 0:
            raise HttpError(400, "Malformed If header")
        any_list = True
        ok |= _if_list_holds(h, user, resource, value[pos + 1:end])
        pos = end + 1
    if any_list and not ok:
        raise HttpError(412, "The If header condition failed")


def _if_list_holds(h, user, resource, text):
    entry = h.server.store.entry(user, resource) if resource is not None else None
    holds, negate = True, False
    for tok in re.findall(r'Not|\[[^\]]*\]|<[^>]*>', text):
        if tok == "Not":
            negate = True
            continue
        if tok.startswith("["):
            cond = entry is not None and entry.etag in parse_etags(tok[1:-1])
        else:
            cond = False  # lock tokens: this server holds no locks
        holds &= (not cond) if negate else cond
        negate = False
    return holds


def resolve_resource_tag(h, user, text):
    """The relative path an If-header resource names, or None when it is not one of ours.

    The client sends the path unencoded; other clients percent-encode it. The unencoded
    reading wins when something exists there.
    """
    candidates = []
    path, _ = paths.split_url(text)
    raw = [s for s in path.split("/") if s]
    if not any(s in (".", "..") or "\x00" in s for s in raw):
        candidates.append(raw)
    try:
        candidates.append(paths.decode_segments(path))
    except paths.BadPath:
        pass
    found = []
    for segs in candidates:
        t = parse_target(segs)
        if t and t[0] == "files" and (t[1] is None or t[1] == user):
            found.append(t[3])
    for rel in found:
        if h.server.store.entry(user, rel) is not None:
            return rel
    return found[0] if found else None


def destination(h, user):
    """(relative path) that the Destination header names in the same user's files."""
    value = request_header_text(h.headers.get("Destination"))
    if not value:
        raise HttpError(400, "Destination header missing")
    if value.startswith(("http://", "https://")):
        parts = urllib.parse.urlsplit(value)
        try:
            port = parts.port
        except ValueError:
            raise HttpError(400, "Malformed Destination")
        if parts.hostname not in ("127.0.0.1", "localhost", "::1") or port != h.server.server_address[1]:
            raise HttpError(502, "Destination is on another server")
    path, _ = paths.split_url(value)
    t = parse_target(paths.decode_segments(path))
    if t is None or t[0] != "files" or (t[1] is not None and t[1] != user):
        raise HttpError(403, "Destination is outside the user's files")
    return t[3]


# ---- GET / HEAD --------------------------------------------------------------------

def file_headers(entry):
    headers = [("ETag", '"%s"' % entry.etag), ("KZ-ETag", '"%s"' % entry.etag),
               ("KZ-FileID", entry.kz_id),
               ("Last-Modified", email.utils.formatdate(entry.mtime, usegmt=True))]
    if entry.checksum:
        headers.append(("KZ-Checksum", entry.checksum))
    conflict = entry.props.get("conflict")
    if isinstance(conflict, dict):
        headers.append(("KZ-Conflict", "1"))
        for key, name in (("base_fileid", "KZ-ConflictBaseFileId"), ("base_mtime", "KZ-ConflictBaseMtime"),
                          ("base_etag", "KZ-ConflictBaseEtag")):
            if conflict.get(key):
                headers.append((name, str(conflict[key])))
    return headers


def parse_range(value, size):
    """(start, end inclusive) of a single byte range; None to ignore; "bad" when unsatisfiable."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value or "")
    if not m or (not m.group(1) and not m.group(2)):
        return None
    if m.group(1):
        start = int(m.group(1))
        if start >= size:
            return "bad"
        end = int(m.group(2)) if m.group(2) else size - 1
        if end < start:
            return None
        return start, min(end, size - 1)
    suffix = int(m.group(2))
    if suffix == 0:
        return "bad"
    return max(0, size - suffix), size - 1


def get(h, user, rel):
    entry, f = h.server.store.open_file(user, rel)
    if f is None:
        return h.send(200, headers=[("Content-Type", "text/plain; charset=utf-8"),
                                    ("ETag", '"%s"' % entry.etag)],
                      body=b"This is the WebDAV interface. It can only be accessed by WebDAV clients.\n")
    try:
        headers = file_headers(entry)
        headers.append(("Accept-Ranges", "bytes"))
        inm = h.headers.get("If-None-Match")
        if inm is not None and (inm.strip() == "*" or entry.etag in parse_etags(inm)):
            return h.send(304, headers=headers)
        headers.append(("Content-Type", mimetypes.guess_type(entry.name)[0] or "application/octet-stream"))
        rng = None
        if h.headers.get("Range") and not (h.fault is not None and h.fault.ignore_range):
            if_range = h.headers.get("If-Range")
            if if_range is None or entry.etag in parse_etags(if_range):
                rng = parse_range(h.headers.get("Range"), entry.size)
        if rng == "bad":
            return h.send(416, headers=[("Content-Range", "bytes */%d" % entry.size)] + headers[:3])
        if rng is None:
            return h.send(200, headers=headers, file=f, offset=0, length=entry.size)
        start, end = rng
        headers.append(("Content-Range", "bytes %d-%d/%d" % (start, end, entry.size)))
        return h.send(206, headers=headers, file=f, offset=start, length=end - start + 1)
    finally:
        f.close()


# ---- PROPFIND ------------------------------------------------------------------------

def parse_propfind(body):
    """The requested properties as (namespace, name) pairs, or None for allprop."""
    if not body.strip():
        return None
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise HttpError(400, "Malformed PROPFIND body: %s" % e)
    if root.tag != "{DAV:}propfind":
        raise HttpError(400, "PROPFIND body must be a DAV:propfind element")
    for child in root:
        if child.tag == "{DAV:}prop":
            return [_split_tag(p.tag) for p in child if isinstance(p.tag, str)]
        if child.tag in ("{DAV:}allprop", "{DAV:}propname"):
            return None
    raise HttpError(400, "PROPFIND body names no properties")


def _split_tag(tag):
    if tag.startswith("{"):
        ns, _, name = tag[1:].partition("}")
        return ns, name
    return "", tag


def _qname(ns, name):
    prefix = xmlns.PREFIXES.get(ns)
    if prefix:
        return "%s:%s" % (prefix, name), ""
    return "x:%s" % name, ' xmlns:x="%s"' % xml_escape(ns)


def element(ns, name, inner=""):
    q, decl = _qname(ns, name)
    if inner == "":
        return "<%s%s/>" % (q, decl)
    return "<%s%s>%s</%s>" % (q, decl, inner, q)


def _text(value):
    return xml_escape(str(value)).replace("&quot;", '"')


def share_permissions(entry):
    letters = entry.permissions
    perm = 1
    if "W" in letters:
        perm |= 2
    if entry.is_dir and ("C" in letters or "K" in letters):
        perm |= 4
    if "D" in letters:
        perm |= 8
    if "R" in letters:
        perm |= 16
    return perm


class PropContext:
    """What property values of one request need beyond the entry itself."""

    def __init__(self, h, user):
        self.h = h
        self.store = h.server.store
        self.user = user
        self.account = h.server.accounts.get(user)
        self._used = None

    def used_total(self):
        if self._used is None:
            self._used = self.store.tree_size(self.user, "")
        return self._used

    def available(self):
        quota = self.account.quota if self.account is not None else -3
        if quota < 0:
            return quota
        return max(0, quota - self.used_total())


def prop_value(ctx, entry, ns, name):
    """Inner XML of one property, or None when the entry does not have it."""
    is_dir = entry.is_dir
    if ns == DAV:
        if name == "resourcetype":
            return "<d:collection/>" if is_dir else ""
        if name == "getetag":
            return _text('"%s"' % entry.etag)
        if name == "getlastmodified":
            return email.utils.formatdate(entry.mtime, usegmt=True)
        if name == "getcontentlength":
            return None if is_dir else str(entry.size)
        if name == "getcontenttype":
            return None if is_dir else _text(mimetypes.guess_type(entry.name)[0] or "application/octet-stream")
        if name == "quota-available-bytes":
            return str(ctx.available()) if is_dir else None
        if name == "quota-used-bytes":
            return str(ctx.store.tree_size(ctx.user, entry.path)) if is_dir else None
        return None
    props = entry.props
    if ns == KZ:
        if name == "id":
            return entry.kz_id
        if name == "fileid":
            return str(entry.fileid)
        if name == "permissions":
            return _text(entry.permissions)
        if name == "size":
            return str(ctx.store.tree_size(ctx.user, entry.path) if is_dir else entry.size)
        if name == "checksums":
            return "<kz:checksum>%s</kz:checksum>" % _text(entry.checksum) if entry.checksum else None
        if name == "data-fingerprint":
            return _text(props.get("data-fingerprint", "")) if is_dir else None
        if name == "share-types":
            return "".join("<kz:share-type>%d</kz:share-type>" % int(t) for t in props.get("share-types", []))
        if name in ("downloadURL", "dDC"):
            return _text(props[name]) if props.get(name) else None
        if name == "privatelink":
            return _text("%sindex.php/f/%d" % (ctx.h.server.base_url, entry.fileid))
        if name == "getowner":
            return _text(props.get("owner", ctx.user))
        return None
    if ns == CB and name == "is-encrypted":
        return ("1" if props.get("is-encrypted") else "0") if is_dir else None
    if ns == OCS and name == "share-permissions":
        return str(props.get("share-permissions", share_permissions(entry)))
    return None


def response_xml(href, found, missing):
    parts = ["<d:response><d:href>%s</d:href>" % xml_escape(href)]
    if found:
        parts.append("<d:propstat><d:prop>%s</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                     % "".join(found))
    if missing:
        parts.append("<d:propstat><d:prop>%s</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
                     % "".join(missing))
    parts.append("</d:response>\n")
    return "".join(parts)


def multistatus(responses):
    return ('<?xml version="1.0" encoding="utf-8"?>\n<d:multistatus %s>\n%s</d:multistatus>\n'
            % (xmlns.declarations(), "".join(responses))).encode("utf-8")


def send_multistatus(h, responses):
    h.send(207, headers=[("Content-Type", "application/xml; charset=utf-8")], body=multistatus(responses))


def entry_response(ctx, prefix, entry, wanted):
    found, missing = [], []
    names = ALLPROP if wanted is None else wanted
    for ns, name in names:
        value = prop_value(ctx, entry, ns, name)
        if value is not None:
            found.append(element(ns, name, value))
        elif wanted is not None:
            missing.append(element(ns, name))
    asked = set(names)
    # Reported unasked: the owner, and a folder's used bytes along with its size.
    if (KZ, "getowner") not in asked:
        found.append(element(KZ, "getowner", prop_value(ctx, entry, KZ, "getowner")))
    if entry.is_dir and (KZ, "size") in asked and (DAV, "quota-used-bytes") not in asked:
        found.append(element(DAV, "quota-used-bytes", prop_value(ctx, entry, DAV, "quota-used-bytes")))
    return response_xml(paths.href(prefix, entry.path, entry.is_dir), found, missing)


def depth_of(h):
    depth = (h.headers.get("Depth") or "1").strip().lower()
    if depth not in ("0", "1", "infinity"):
        raise HttpError(400, "Depth must be 0, 1 or infinity")
    return 0 if depth == "0" else 1  # infinity is served as 1


def propfind(h, user, prefix, rel):
    wanted = parse_propfind(h.body.read_all(MAX_SMALL_BODY))
    depth = depth_of(h)
    store = h.server.store
    if depth == 0:
        entry, children = store.entry(user, rel), []
    else:
        entry, children = store.listing(user, rel)
    if entry is None:
        raise HttpError(404, "File with name %s could not be located" % (rel or "/"))
    ctx = PropContext(h, user)
    responses = [entry_response(ctx, prefix, entry, wanted)]
    responses.extend(entry_response(ctx, prefix, c, wanted) for c in children)
    send_multistatus(h, responses)


def proppatch(h, user, prefix, rel):
    body = h.body.read_all(MAX_SMALL_BODY)
    try:
        root = ET.fromstring(body)
    except ET.ParseError as e:
        raise HttpError(400, "Malformed PROPPATCH body: %s" % e)
    if root.tag != "{DAV:}propertyupdate":
        raise HttpError(400, "PROPPATCH body must be a DAV:propertyupdate element")
    entry = h.server.store.entry(user, rel)
    if entry is None:
        raise HttpError(404, "Not found")
    names = [_split_tag(p.tag) for op in root if op.tag in ("{DAV:}set", "{DAV:}remove")
             for prop in op if prop.tag == "{DAV:}prop" for p in prop if isinstance(p.tag, str)]
    # This server keeps no dead properties: every change is refused, atomically.
    missing = [element(ns, name) for ns, name in names]
    body = response_xml(paths.href(prefix, entry.path, entry.is_dir), [], [])
    if missing:
        body = body.replace("</d:response>", "<d:propstat><d:prop>%s</d:prop>"
                            "<d:status>HTTP/1.1 403 Forbidden</d:status></d:propstat></d:response>"
                            % "".join(missing))
    send_multistatus(h, [body])


# ---- MKCOL, DELETE, MOVE, COPY ----------------------------------------------------------

def _require(entry, letter, what):
    if entry is not None and not entry.may(letter):
        raise HttpError(403, "Permission denied: %s" % what)


def mkcol(h, user, rel):
    if h.body.present:
        raise HttpError(415, "MKCOL with a body is not supported")
    store = h.server.store
    with store.lock:
        if store.entry(user, rel) is not None:
            raise HttpError(405, "The resource you tried to create already exists")
        parent = store.entry(user, paths.parent_of(rel))
        if parent is None or not parent.is_dir:
            raise HttpError(409, "Parent node does not exist")
        _require(parent, "K", "may not add folders here")
        e2ee.check_write(h, user, rel)
        entry = store.mkdir(user, rel)
    h.send(201, headers=[("KZ-FileID", entry.kz_id), ("ETag", '"%s"' % entry.etag)])


def delete(h, user, rel):
    store = h.server.store
    with store.lock:
        entry = store.entry(user, rel)
        if entry is None:
            raise HttpError(404, "File with name %s could not be located" % rel)
        check_preconditions(h, entry)
        check_if_header(h, user, rel)
        _require(entry, "D", "may not delete")
        e2ee.check_write(h, user, rel)
        store.delete(user, rel)
    h.send(204)


def move_or_copy(h, user, rel):
    moving = h.command == "MOVE"
    dst = destination(h, user)
    overwrite = (h.headers.get("Overwrite") or "T").strip().upper() != "F"
    if rel == "" or dst == "":
        raise HttpError(403, "The root folder cannot be moved or replaced")
    if dst == rel:
        raise HttpError(403, "Source and destination are the same")
    if paths.is_within(dst, rel):
        raise HttpError(409, "A folder cannot be moved or copied into itself")
    if paths.is_within(rel, dst):
        raise HttpError(409, "The destination contains the source")
    store = h.server.store
    with store.lock:
        src = store.entry(user, rel)
        if src is None:
            raise HttpError(404, "File with name %s could not be located" % rel)
        check_preconditions(h, src)
        check_if_header(h, user, rel)
        target = store.entry(user, dst)
        parent = store.entry(user, paths.parent_of(dst))
        if parent is None or not parent.is_dir:
            raise HttpError(409, "Destination folder does not exist")
        if target is not None and not overwrite:
            raise HttpError(412, "Destination exists and Overwrite is F")
        if moving:
            same_folder = paths.parent_of(dst) == paths.parent_of(rel)
            _require(src, "N" if same_folder else "V", "may not rename" if same_folder else "may not move")
        if not (moving and paths.parent_of(dst) == paths.parent_of(rel)):
            _require(parent, "K" if src.is_dir else "C", "may not add here")
        _require(target, "D", "may not replace the destination")
        e2ee.check_write(h, user, dst)
        if moving:
            e2ee.check_write(h, user, rel)
        if moving:
            created = store.move(user, rel, dst, overwrite)
        else:
            created = store.copy(user, rel, dst, overwrite)
        entry = store.entry(user, dst)
    h.send(201 if created else 204, headers=[("ETag", '"%s"' % entry.etag), ("KZ-ETag", '"%s"' % entry.etag),
                                             ("KZ-FileID", entry.kz_id)])

