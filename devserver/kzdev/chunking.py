"""Chunked uploads, both kinds, and the poll URLs of asynchronous uploads.

Fixed chunks: PUT "<name>-chunking-<transfer>-<count>-<index>" with "KZ-Chunked: 1"
into the target's folder; the file is assembled when every chunk is there.
Dynamic chunks: MKCOL remote.php/dav/uploads/<user>/<id>, PUT numbered chunks into it,
MOVE its ".file" to the destination, DELETE it to give up.
"""

import contextlib
import email.utils
import hashlib
import os
import re
import secrets
import shutil
import threading

from . import dav, paths, upload
from .checksums import BodyHasher
from .httpcore import BLOCK, MAX_SMALL_BODY, HttpError

V1_NAME = re.compile(r"^(.+)-chunking-(\d{1,10})-(\d{1,9})-(\d{1,9})$", re.S)
UPLOAD_NAME = re.compile(r"^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$")

_assembly_lock = threading.Lock()  # one assembly at a time; also guards "is every chunk there?"


def _assemble(parts, hasher, store):
    """Concatenates the part files into a new temporary file; returns (path, size)."""
    tmp = store.temp_path()
    size = 0
    try:
        with open(tmp, "wb") as out:
            for part in parts:
                with open(part, "rb") as f:
                    while True:
                        data = f.read(BLOCK)
                        if not data:
                            break
                        hasher.update(data)
                        out.write(data)
                        size += len(data)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    return tmp, size


# ---- fixed chunks ----------------------------------------------------------------------

def v1_dir(store, user, target_rel, transfer, count):
    key = hashlib.sha1(("%s\0%d\0%d" % (target_rel, transfer, count)).encode("utf-8")).hexdigest()
    return os.path.join(store.chunks_root, user, key)


def put_v1_chunk(h, user, rel, m):
    base, transfer, count, index = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4))
    if transfer > 0xFFFFFFFF or count < 1 or index >= count:
        raise HttpError(400, "Bad chunk numbers")
    target_rel = paths.join(paths.split(paths.parent_of(rel)) + [base])
    store = h.server.store
    mtime = upload.parse_mtime(h)
    with store.lock:
        target = upload.check_target(h, user, target_rel)
        upload.check_quota(h, user, target, upload.parse_length(h.headers.get("KZ-Total-Length"),
                                                                  "KZ-Total-Length"))
    cdir = v1_dir(store, user, target_rel, transfer, count)
    tmp, _ = upload.receive(h)
    try:
        os.makedirs(cdir, exist_ok=True)
        os.replace(tmp, os.path.join(cdir, str(index)))
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
    with _assembly_lock:
        parts = [os.path.join(cdir, str(i)) for i in range(count)]
        if not all(os.path.isfile(p) for p in parts):
            return h.send(201)  # no ETag: the file is not complete yet
        hasher = BodyHasher(h.headers.get("KZ-Checksum"))
        try:
            tmp, size = _assemble(parts, hasher, store)
        finally:
            shutil.rmtree(cdir, ignore_errors=True)
    handed_over = False
    try:
        upload.verify(hasher, size, upload.parse_length(h.headers.get("KZ-Total-Length"), "KZ-Total-Length"))
        if upload.wants_async(h):
            handed_over = True
            return upload.finish_async(h, user, target_rel, tmp, mtime, hasher, size)
        upload.reply_committed(h, upload.commit(h, user, target_rel, tmp, mtime, hasher, size))
    finally:
        if not handed_over:
            with contextlib.suppress(OSError):
                os.unlink(tmp)


# ---- dynamic chunks ----------------------------------------------------------------------

def _upload_dir(h, user, upload_id):
    if not UPLOAD_NAME.match(upload_id):
        raise HttpError(400, "Bad upload folder name")
    return os.path.join(h.server.store.uploads_root, user, upload_id)


def handle_uploads(h, user, upload_id, rest):
    method = h.command
    if upload_id is None:
        raise HttpError(405 if method == "MKCOL" else 404, "Uploads go into a folder of their own")
    udir = _upload_dir(h, user, upload_id)
    if len(rest) > 1:
        raise HttpError(404, "Not found")
    name = rest[0] if rest else None
    if name is not None and name != ".file" and not UPLOAD_NAME.match(name):
        raise HttpError(400, "Bad chunk name")
    if method == "MKCOL" and name is None:
        if h.body.present:
            raise HttpError(415, "MKCOL with a body is not supported")
        if os.path.isdir(udir):
            raise HttpError(405, "The upload folder already exists")
        os.makedirs(udir)
        h.server.store.set_upload(user, upload_id,
                                  upload.parse_length(h.headers.get("KZ-Total-Length"), "KZ-Total-Length"))
        return h.send(201)
    if not os.path.isdir(udir):
        raise HttpError(404, "Upload folder not found")
    if method == "PUT" and name is not None and name != ".file":
        tmp, _ = upload.receive(h)
        try:
            os.replace(tmp, os.path.join(udir, name))
        finally:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
        return h.send(201)
    if method == "PROPFIND":
        return _propfind_upload(h, user, upload_id, udir, name)
    if method == "DELETE":
        if name is None:
            shutil.rmtree(udir, ignore_errors=True)
            h.server.store.drop_upload(user, upload_id)
        else:
            try:
                os.unlink(os.path.join(udir, name))
            except FileNotFoundError:
                raise HttpError(404, "Chunk not found")
        return h.send(204)
    if method == "MOVE" and name == ".file":
        return _assemble_move(h, user, upload_id, udir)
    raise HttpError(405, "Method not allowed here")


def _chunk_files(udir):
    names = [n for n in os.listdir(udir) if UPLOAD_NAME.match(n) and os.path.isfile(os.path.join(udir, n))]
    names.sort(key=lambda n: (0, int(n), n) if n.isdigit() else (1, 0, n))
    return names


def _propfind_upload(h, user, upload_id, udir, name):
    wanted = dav.parse_propfind(h.body.read_all(MAX_SMALL_BODY))
    depth = dav.depth_of(h)
    prefix = ["remote.php", "dav", "uploads", user, upload_id]
    items = [("", udir)] if name is None else [(name, os.path.join(udir, name))]
    if name is None and depth == 1:
        items += [(n, os.path.join(udir, n)) for n in _chunk_files(udir)]
    responses = []
    for rel, p in items:
        try:
            st = os.stat(p)
        except OSError:
            raise HttpError(404, "Not found")
        is_dir = rel == ""
        values = {(dav.DAV, "resourcetype"): "<d:collection/>" if is_dir else "",
                  (dav.DAV, "getetag"): '"%x-%x"' % (st.st_mtime_ns, st.st_size),
                  (dav.DAV, "getlastmodified"): email.utils.formatdate(st.st_mtime, usegmt=True)}
        if not is_dir:
            values[(dav.DAV, "getcontentlength")] = str(st.st_size)
        names = wanted if wanted is not None else list(values)
        found = [dav.element(ns, n, values[(ns, n)]) for ns, n in names if (ns, n) in values]
        missing = [dav.element(ns, n) for ns, n in names if (ns, n) not in values] if wanted is not None else []
        responses.append(dav.response_xml(paths.href(prefix, rel, is_dir), found, missing))
    dav.send_multistatus(h, responses)


def _assemble_move(h, user, upload_id, udir):
    dst = dav.destination(h, user)
    store = h.server.store
    overwrite = (h.headers.get("Overwrite") or "T").strip().upper() != "F"
    expected = upload.parse_length(h.headers.get("KZ-Total-Length"), "KZ-Total-Length")
    if expected is None:
        expected = store.upload_total(user, upload_id)
    mtime = upload.parse_mtime(h)
    with store.lock:
        target = upload.check_target(h, user, dst)
        dav.check_if_header(h, user, dst)
        if target is not None and not overwrite:
            raise HttpError(412, "Destination exists and Overwrite is F")
        upload.check_quota(h, user, target, expected)
    hasher = BodyHasher(h.headers.get("KZ-Checksum"))
    with _assembly_lock:
        tmp, size = _assemble([os.path.join(udir, n) for n in _chunk_files(udir)], hasher, store)
    try:
        upload.verify(hasher, size, expected)
        result = upload.commit(h, user, dst, tmp, mtime, hasher, size, if_header=True)
    finally:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
    shutil.rmtree(udir, ignore_errors=True)
    store.drop_upload(user, upload_id)
    upload.reply_committed(h, result)


# ---- asynchronous uploads ----------------------------------------------------------------

class AsyncJobs:
    """Outcomes of uploads answered with 202; kept in memory for the poll URL."""

    def __init__(self):
        self._lock = threading.Lock()
        self._jobs = {}

    def create(self, user):
        job_id = secrets.token_hex(12)
        with self._lock:
            self._jobs[job_id] = {"user": user, "unfinished": True}
        return job_id

    def finish(self, job_id, error="", fileid="", etag=""):
        with self._lock:
            job = self._jobs.get(job_id)
            if job is not None:
                job.update(unfinished=False, error=error, fileid=fileid, etag=etag)

    def get(self, job_id):
        with self._lock:
            job = self._jobs.get(job_id)
            return dict(job) if job is not None else None


def poll(h, user, job_id):
    if h.command not in ("GET", "HEAD"):
        raise HttpError(405, "Method not allowed")
    job = h.server.async_jobs.get(job_id)
    if job is None or job["user"] != user:
        raise HttpError(404, "No such upload")
    if job["unfinished"]:
        return h.send_json({"unfinished": True})
    h.send_json({"unfinished": False, "error": job["error"], "fileid": job["fileid"], "etag": job["etag"]})
