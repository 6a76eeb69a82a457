"""Plain uploads (one PUT per file) and the steps every upload kind shares."""

import contextlib
import math
import os
import threading
import time

from . import chunking, dav, e2ee, paths
from .checksums import BodyHasher
from .httpcore import HttpError
from .store import MTIME_NS_MAX


# The furthest from 1970 a time may be, in seconds, that the store can keep (in ns, as a 64-bit integer).
MTIME_LIMIT = MTIME_NS_MAX // 10 ** 9


def parse_mtime(h):
    """Seconds from X-KZ-Mtime, or None when absent or not a finite number; refused (400) when the store cannot
    keep it, before anything is written."""
    value = h.headers.get("X-KZ-Mtime")
    if value is None:
        return None
    try:
        mtime = float(value.strip())
    except ValueError:
        return None
    if not math.isfinite(mtime):
        return None
    if abs(mtime) > MTIME_LIMIT:
        raise HttpError(400, "X-KZ-Mtime is further from 1970 than this server can store (%d s)" % MTIME_LIMIT)
    return int(mtime)


def parse_length(value, what):
    if value is None:
        return None
    value = value.strip()
    if not value.isdigit() or len(value) > 18:
        raise HttpError(400, "Bad %s" % what)
    return int(value)


def check_target(h, user, rel, conditional=True):
    """The entry at rel (or None) after checking that a file may be written there."""
    store = h.server.store
    if rel == "":
        raise HttpError(405, "Cannot replace the root folder")
    target = store.entry(user, rel)
    if target is not None and target.is_dir:
        raise HttpError(405, "A folder with this name exists")
    parent = store.entry(user, paths.parent_of(rel))
    if parent is None or not parent.is_dir:
        raise HttpError(409, "Parent folder does not exist")
    if target is not None:
        if not target.may("W"):
            raise HttpError(403, "Permission denied: may not change this file")
    elif not parent.may("C"):
        raise HttpError(403, "Permission denied: may not add files here")
    e2ee.check_write(h, user, rel)
    if conditional:
        dav.check_preconditions(h, target)
    return target


def check_quota(h, user, target, size):
    account = h.server.accounts.get(user)
    if account is None or account.quota < 0 or size is None:
        return
    used = h.server.store.tree_size(user, "") - (target.size if target is not None else 0)
    if used + size > account.quota:
        raise HttpError(507, "Insufficient space in the user's storage")


def receive(h, hasher=None):
    """Streams the request body into a new temporary file; returns (path, size)."""
    if not h.body.chunked and h.headers.get("Content-Length") is None:
        raise HttpError(411, "Content-Length required")
    tmp = h.server.store.temp_path()
    size = 0
    try:
        with open(tmp, "wb") as f:
            while True:
                data = h.body.read()
                if not data:
                    break
                if hasher is not None:
                    hasher.update(data)
                f.write(data)
                size += len(data)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    return tmp, size


def verify(hasher, size, expected_size):
    if expected_size is not None and expected_size != size:
        raise HttpError(400, "Expected a file of %d bytes but received %d bytes" % (expected_size, size))
    if hasher.mismatch():
        raise HttpError(400, "The computed checksum does not match the one received from the client.")


def conflict_props(h):
    """Conflict-copy facts a client sends with "KZ-Conflict: 1"; cleared on any other upload."""
    if (h.headers.get("KZ-Conflict") or "").strip() != "1":
        return {"conflict": None}
    return {"conflict": {"base_fileid": h.headers.get("KZ-ConflictBaseFileId", ""),
                         "base_mtime": h.headers.get("KZ-ConflictBaseMtime", ""),
                         "base_etag": h.headers.get("KZ-ConflictBaseEtag", "")}}


def commit(h, user, rel, tmp, mtime, hasher, size, if_header=False):
    """Puts the finished body in place after checking the target again; (entry, created, mtime ok)."""
    store = h.server.store
    with store.lock:
        target = check_target(h, user, rel)
        if if_header:
            dav.check_if_header(h, user, rel)
        check_quota(h, user, target, size)
        return store.commit_file(user, rel, tmp, mtime, hasher.stored_text(), conflict_props(h))


def reply_committed(h, result):
    entry, created, mtime_ok = result
    headers = [("ETag", '"%s"' % entry.etag), ("KZ-ETag", '"%s"' % entry.etag), ("KZ-FileID", entry.kz_id)]
    if mtime_ok:
        headers.append(("X-KZ-MTime", "accepted"))
    h.send(201 if created else 204, headers=headers)


def wants_async(h):
    return h.server.settings.async_uploads and (h.headers.get("KZ-Async") or "").strip() == "1"


def finish_async(h, user, rel, tmp, mtime, hasher, size):
    """Answers 202 with a poll URL and puts the file in place later, in the background."""
    jobs = h.server.async_jobs
    job_id = jobs.create(user)
    settings = h.server.settings
    delay = settings.async_delay_ms / 1000.0
    error = settings.async_error

    def work():
        try:
            time.sleep(delay)
            settings.async_release.wait()
            if error:
                jobs.finish(job_id, error=error)
                return
            entry, _, _ = commit(h, user, rel, tmp, mtime, hasher, size)
            jobs.finish(job_id, fileid=entry.kz_id, etag='"%s"' % entry.etag)
        except HttpError as e:
            jobs.finish(job_id, error=e.message)
        except Exception as e:  # the poll must end, whatever happened
            jobs.finish(job_id, error="Assembly failed: %s" % e)
        finally:
            with contextlib.suppress(OSError):
                os.unlink(tmp)

    h.send(202, headers=[("KZ-Finish-Poll", "/remote.php/poll/" + job_id)])
    threading.Thread(target=work, name="async-upload", daemon=True).start()


def put(h, user, rel):
    if (h.headers.get("KZ-Chunked") or "").strip() == "1":
        m = chunking.V1_NAME.match(paths.name_of(rel))
        if m is None:
            raise HttpError(400, "Chunk name does not follow <name>-chunking-<id>-<count>-<index>")
        return chunking.put_v1_chunk(h, user, rel, m)
    store = h.server.store
    mtime = parse_mtime(h)
    expected = parse_length(h.headers.get("KZ-Total-Length"), "KZ-Total-Length")
    announced = expected if expected is not None else parse_length(h.headers.get("Content-Length"), "Content-Length")
    with store.lock:
        target = check_target(h, user, rel)
        check_quota(h, user, target, announced)
    hasher = BodyHasher(h.headers.get("KZ-Checksum"))
    tmp, size = receive(h, hasher)
    done = False
    try:
        verify(hasher, size, expected)
        if wants_async(h):
            done = True
            return finish_async(h, user, rel, tmp, mtime, hasher, size)
        result = commit(h, user, rel, tmp, mtime, hasher, size)
        done = True
        reply_committed(h, result)
    finally:
        if not done:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
