"""File storage: one directory tree per user on disk plus an SQLite table of metadata.

The disk decides what exists; the table keeps what the disk cannot: file ids (stable
across moves), ETags, stored checksums, permission and property overrides. Files
changed behind the server's back (tests writing into the data directory) are noticed
when they are next looked at, or by rescan(), and get new ETags.

Every operation takes the store lock, so metadata and disk change together. Bodies are
streamed into temporary files outside the lock and moved into place under it.
"""

import contextlib
import json
import os
import secrets
import shutil
import sqlite3
import stat as statmod
import sys
import threading

from . import paths

DEFAULT_FILE_PERMISSIONS = "WDNVR"
DEFAULT_DIR_PERMISSIONS = "WDNVCKR"
INSTANCE_SUFFIX = "kzdev"
ROOT_PARENT = "/"  # parent column of a user's root row; no real parent looks like this

PROP_KEYS = ("share-types", "owner", "is-encrypted", "downloadURL", "dDC",
             "share-permissions", "data-fingerprint", "conflict")

SCHEMA = """
CREATE TABLE IF NOT EXISTS entries(
    user TEXT NOT NULL,
    path TEXT NOT NULL,
    parent TEXT NOT NULL,
    is_dir INTEGER NOT NULL,
    fileid INTEGER NOT NULL,
    etag TEXT NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    mtime_ns INTEGER NOT NULL DEFAULT 0,
    checksum TEXT NOT NULL DEFAULT '',
    permissions TEXT,
    props TEXT,
    PRIMARY KEY(user, path));
CREATE INDEX IF NOT EXISTS entries_parent ON entries(user, parent);
CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
    user TEXT NOT NULL, id TEXT NOT NULL, total_length INTEGER,
    PRIMARY KEY(user, id));
"""

_COLS = "path, is_dir, fileid, etag, size, mtime_ns, checksum, permissions, props"


class StoreError(Exception):
    """An operation the store refuses; status is the HTTP status to answer with."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Entry:
    """A snapshot of one file or folder."""

    __slots__ = ("user", "path", "is_dir", "fileid", "etag", "size", "mtime",
                 "checksum", "permissions", "props")

    def __init__(self, user, row, st):
        (self.path, is_dir, self.fileid, self.etag, size, _mtime_ns, self.checksum,
         perms, props) = row
        self.user = user
        self.is_dir = bool(is_dir)
        self.size = 0 if self.is_dir else size
        self.mtime = int(st.st_mtime)
        if perms is None:
            perms = DEFAULT_DIR_PERMISSIONS if self.is_dir else DEFAULT_FILE_PERMISSIONS
        self.permissions = perms
        self.props = json.loads(props) if props else {}

    @property
    def name(self):
        return paths.name_of(self.path)

    @property
    def kz_id(self):
        return "%08d%s" % (self.fileid, INSTANCE_SUFFIX)

    def may(self, letter):
        return letter in self.permissions


def _lstat(p):
    """Stat without following links; links and special files count as absent."""
    try:
        st = os.lstat(p)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        raise StoreError(500, "Cannot stat: %s" % e.strerror)
    if statmod.S_ISDIR(st.st_mode) or statmod.S_ISREG(st.st_mode):
        return st
    return None


# The table keeps modification times in ns as 64-bit integers; times beyond them (a file put on disk with a
# far-off date) are kept as the nearest it can hold, compared the same way, so they never break a listing.
MTIME_NS_MAX = 2 ** 63 - 1
MTIME_NS_MIN = -2 ** 63


def _mtime_ns(st):
    return min(max(st.st_mtime_ns, MTIME_NS_MIN), MTIME_NS_MAX)


def _storable(name, path):
    """Whether a name found on disk can be a path of the store, which are text; logs one that cannot."""
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        sys.stderr.write("kzdev: left out %r: the name is not UTF-8\n" % os.fsencode(path))
        return False
    return True


def _subtree(rel):
    """SQL condition (and arguments) for every row strictly below rel."""
    if rel == "":
        return "path != ''", ()
    return "path >= ? AND path < ?", (rel + "/", rel + "0")


def new_etag():
    return secrets.token_hex(8)


class Store:
    def __init__(self, data_dir):
        self.data_dir = os.path.abspath(data_dir)
        self.files_root = os.path.join(self.data_dir, "files")
        self.tmp_root = os.path.join(self.data_dir, "tmp")
        self.chunks_root = os.path.join(self.data_dir, "chunks")
        self.uploads_root = os.path.join(self.data_dir, "uploads")
        for d in (self.files_root, self.tmp_root, self.chunks_root, self.uploads_root):
            os.makedirs(d, exist_ok=True)
        for name in os.listdir(self.tmp_root):  # bodies of requests that never finished
            with contextlib.suppress(OSError):
                os.unlink(os.path.join(self.tmp_root, name))
        self.lock = threading.RLock()
        self._tx_depth = 0
        self.db = sqlite3.connect(os.path.join(self.data_dir, "meta.sqlite"),
                                  check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(SCHEMA)
        self.db.execute("INSERT OR IGNORE INTO counters VALUES('fileid', 0)")

    def close(self):
        with self.lock:
            self.db.close()

    # ---- transactions and rows -------------------------------------------------

    @contextlib.contextmanager
    def _tx(self):
        with self.lock:
            if self._tx_depth == 0:
                self.db.execute("BEGIN IMMEDIATE")
            self._tx_depth += 1
            try:
                yield
            except BaseException:
                self._tx_depth -= 1
                if self._tx_depth == 0:
                    self.db.execute("ROLLBACK")
                raise
            self._tx_depth -= 1
            if self._tx_depth == 0:
                self.db.execute("COMMIT")

    def _row(self, user, rel):
        return self.db.execute("SELECT %s FROM entries WHERE user=? AND path=?" % _COLS,
                               (user, rel)).fetchone()

    def _next_fileid(self):
        self.db.execute("UPDATE counters SET value = value + 1 WHERE name='fileid'")
        return self.db.execute("SELECT value FROM counters WHERE name='fileid'").fetchone()[0]

    def _insert(self, user, rel, st, checksum="", props=None):
        is_dir = statmod.S_ISDIR(st.st_mode)
        parent = ROOT_PARENT if rel == "" else paths.parent_of(rel)
        row = (rel, int(is_dir), self._next_fileid(), new_etag(),
               0 if is_dir else st.st_size, 0 if is_dir else _mtime_ns(st), checksum, None,
               json.dumps(props) if props else None)
        self.db.execute("INSERT OR REPLACE INTO entries(user, parent, %s) VALUES(?,?,?,?,?,?,?,?,?,?,?)"
                        % _COLS, (user, parent) + row)
        return row

    def _delete_rows(self, user, rel, include_self=True):
        cond, args = _subtree(rel)
        self.db.execute("DELETE FROM entries WHERE user=? AND " + cond, (user,) + args)
        if include_self and rel != "":
            self.db.execute("DELETE FROM entries WHERE user=? AND path=?", (user, rel))

    def _touch(self, user, rels):
        """New ETags for the given folders: something below them changed."""
        for rel in rels:
            self.db.execute("UPDATE entries SET etag=? WHERE user=? AND path=?", (new_etag(), user, rel))

    def _ensure_ancestors(self, user, rel):
        missing = []
        for anc in paths.ancestors(rel):
            if self._row(user, anc) is not None:
                break
            missing.append(anc)
        for anc in reversed(missing):
            st = _lstat(self.abs_path(user, anc))
            if st is None or not statmod.S_ISDIR(st.st_mode):
                raise StoreError(409, "Parent folder does not exist")
            self._insert(user, anc, st)

    def _reconcile(self, user, rel, st, row):
        """Brings one row in line with the disk; returns (row, changed)."""
        is_dir = statmod.S_ISDIR(st.st_mode)
        if row is None:
            self._ensure_ancestors(user, rel)
            return self._insert(user, rel, st), True
        if bool(row[1]) != is_dir:
            self._delete_rows(user, rel)
            return self._insert(user, rel, st), True
        if not is_dir and (row[4] != st.st_size or row[5] != _mtime_ns(st)):
            etag = new_etag()
            self.db.execute("UPDATE entries SET etag=?, size=?, mtime_ns=?, checksum='' "
                            "WHERE user=? AND path=?", (etag, st.st_size, _mtime_ns(st), user, rel))
            return (rel, 0, row[2], etag, st.st_size, _mtime_ns(st), "", row[7], row[8]), True
        return row, False

    # ---- users and paths ---------------------------------------------------------

    def user_root(self, user):
        return os.path.join(self.files_root, user)

    def ensure_user(self, user):
        root = self.user_root(user)
        os.makedirs(root, exist_ok=True)
        self.entry(user, "")

    def abs_path(self, user, rel):
        """Absolute path of rel; refused when a folder on the way is a link.

        Segments are already clean, so only links could lead out of the user's tree. A
        link as the last segment is harmless: it counts as absent and is never followed.
        """
        root = self.user_root(user)
        segs = paths.split(rel)
        p = root
        for seg in segs[:-1]:
            p = os.path.join(p, seg)
            try:
                if statmod.S_ISLNK(os.lstat(p).st_mode):
                    raise StoreError(403, "Path leaves the user's storage")
            except (FileNotFoundError, NotADirectoryError):
                break
        return os.path.join(root, *segs) if segs else root

    def temp_path(self):
        return os.path.join(self.tmp_root, secrets.token_hex(12))

    # ---- reading -------------------------------------------------------------------

    def entry(self, user, rel):
        """The entry at rel, or None when nothing is there."""
        with self.lock:
            p = self.abs_path(user, rel)
            st = _lstat(p)
            row = self._row(user, rel)
            if st is None:
                if row is not None and rel != "":
                    with self._tx():
                        self._delete_rows(user, rel)
                        self._touch(user, paths.ancestors(rel))
                return None
            if row is None or bool(row[1]) != statmod.S_ISDIR(st.st_mode) or \
                    (not row[1] and (row[4] != st.st_size or row[5] != _mtime_ns(st))):
                with self._tx():
                    row, changed = self._reconcile(user, rel, st, row)
                    if changed:
                        self._touch(user, paths.ancestors(rel))
            return Entry(user, row, st)

    def listing(self, user, rel):
        """(entry, children sorted by name) of a folder; children empty for a file."""
        with self.lock:
            entry = self.entry(user, rel)
            if entry is None or not entry.is_dir:
                return entry, []
            p = self.abs_path(user, rel)
            found = []
            try:
                with os.scandir(p) as it:
                    for de in it:
                        st = _lstat(de.path)
                        if st is not None and _storable(de.name, de.path):
                            found.append((de.name, st))
            except OSError as e:
                raise StoreError(500, "Cannot list folder: %s" % e.strerror)
            found.sort(key=lambda x: x[0])
            rows = {r[0]: r for r in self.db.execute(
                "SELECT %s FROM entries WHERE user=? AND parent=? AND path != ''" % _COLS, (user, rel))}
            children = []
            changed = False
            with self._tx():
                for name, st in found:
                    child = rel + "/" + name if rel else name
                    row, ch = self._reconcile(user, child, st, rows.pop(child, None))
                    changed |= ch
                    children.append((row, st))
                for gone in rows:
                    self._delete_rows(user, gone)
                    changed = True
                if changed:
                    self._touch(user, [rel] + paths.ancestors(rel))
            if changed:
                entry = self.entry(user, rel)
            return entry, [Entry(user, row, st) for row, st in children]

    def tree_size(self, user, rel):
        with self.lock:
            cond, args = _subtree(rel)
            return self.db.execute("SELECT COALESCE(SUM(size), 0) FROM entries WHERE user=? AND is_dir=0 AND "
                                   + cond, (user,) + args).fetchone()[0]

    def open_file(self, user, rel):
        """(entry, open binary file) of a file, taken together so they match."""
        with self.lock:
            entry = self.entry(user, rel)
            if entry is None:
                raise StoreError(404, "File not found")
            if entry.is_dir:
                return entry, None
            try:
                return entry, open(self.abs_path(user, rel), "rb")
            except OSError as e:
                raise StoreError(500, "Cannot open file: %s" % e.strerror)

    def rescan(self, user):
        """Walks the whole tree of a user and takes over every change made on disk."""
        with self.lock:
            todo = [""]
            while todo:
                rel = todo.pop()
                entry, children = self.listing(user, rel)
                todo.extend(c.path for c in children if c.is_dir)

    # ---- writing -------------------------------------------------------------------

    def commit_file(self, user, rel, src, mtime=None, checksum="", props_update=None):
        """Moves the finished body src into place at rel.

        Returns (entry, created, mtime_applied).
        """
        with self.lock:
            p = self.abs_path(user, rel)
            old = _lstat(p)
            if old is not None and statmod.S_ISDIR(old.st_mode):
                raise StoreError(409, "A folder exists at this path")
            parent = self.entry(user, paths.parent_of(rel))
            if parent is None or not parent.is_dir:
                raise StoreError(409, "Parent folder does not exist")
            os.replace(src, p)
            if mtime is not None:
                try:
                    os.utime(p, (mtime, mtime))
                except (OverflowError, OSError, ValueError):
                    mtime = None
            st = os.lstat(p)
            with self._tx():
                row = self._row(user, rel)
                props = json.loads(row[8]) if row is not None and row[8] else {}
                if props_update is not None:
                    props.update(props_update)
                    props = {k: v for k, v in props.items() if v is not None}
                if row is not None and not row[1]:
                    self.db.execute("UPDATE entries SET etag=?, size=?, mtime_ns=?, checksum=?, props=? "
                                    "WHERE user=? AND path=?",
                                    (new_etag(), st.st_size, _mtime_ns(st), checksum,
                                     json.dumps(props) if props else None, user, rel))
                else:
                    self._delete_rows(user, rel)
                    self._ensure_ancestors(user, rel)
                    self._insert(user, rel, st, checksum, props)
                self._touch(user, paths.ancestors(rel))
                row = self._row(user, rel)
            return Entry(user, row, st), old is None, mtime is not None

    def mkdir(self, user, rel):
        with self.lock:
            p = self.abs_path(user, rel)
            if _lstat(p) is not None:
                raise StoreError(405, "The resource already exists")
            parent = self.entry(user, paths.parent_of(rel))
            if parent is None or not parent.is_dir:
                raise StoreError(409, "Parent folder does not exist")
            try:
                os.mkdir(p)
            except OSError as e:
                raise StoreError(409 if e.errno in (2, 20) else 500, "Cannot create folder: %s" % e.strerror)
            with self._tx():
                self._delete_rows(user, rel)
                self._insert(user, rel, os.lstat(p))
                self._touch(user, paths.ancestors(rel))
            return self.entry(user, rel)

    def _remove_disk(self, p, st):
        if statmod.S_ISDIR(st.st_mode):
            shutil.rmtree(p)
        else:
            os.unlink(p)

    def delete(self, user, rel):
        with self.lock:
            if rel == "":
                raise StoreError(403, "The root folder cannot be deleted")
            p = self.abs_path(user, rel)
            st = _lstat(p)
            if st is None:
                raise StoreError(404, "Not found")
            try:
                self._remove_disk(p, st)
            finally:
                with self._tx():
                    if _lstat(p) is None:
                        self._delete_rows(user, rel)
                    self._touch(user, paths.ancestors(rel))

    def move(self, user, src, dst, overwrite=True):
        """Renames src to dst keeping file ids; returns True when dst did not exist."""
        with self.lock:
            ps, pd = self.abs_path(user, src), self.abs_path(user, dst)
            if self.entry(user, src) is None:
                raise StoreError(404, "Source not found")
            parent = self.entry(user, paths.parent_of(dst))
            if parent is None or not parent.is_dir:
                raise StoreError(409, "Destination folder does not exist")
            old = _lstat(pd)
            if old is not None:
                if not overwrite:
                    raise StoreError(412, "Destination exists and overwriting is not allowed")
                self._remove_disk(pd, old)
            os.rename(ps, pd)
            with self._tx():
                self._delete_rows(user, dst)
                self.db.execute("UPDATE entries SET path=?, parent=? WHERE user=? AND path=?",
                                (dst, paths.parent_of(dst), user, src))
                cond, args = _subtree(src)
                n = len(src) + 1
                self.db.execute("UPDATE entries SET path = ? || substr(path, ?), parent = ? || substr(parent, ?) "
                                "WHERE user=? AND " + cond, (dst, n, dst, n, user) + args)
                self._touch(user, sorted(set(paths.ancestors(src)) | set(paths.ancestors(dst)), reverse=True))
            return old is None

    def copy(self, user, src, dst, overwrite=True):
        """Copies src to dst; copies get new file ids. Returns True when dst did not exist."""
        with self.lock:
            ps, pd = self.abs_path(user, src), self.abs_path(user, dst)
            source, _ = self.listing(user, src)
            if source is None:
                raise StoreError(404, "Source not found")
            if source.is_dir:
                self.rescan_below(user, src)
            parent = self.entry(user, paths.parent_of(dst))
            if parent is None or not parent.is_dir:
                raise StoreError(409, "Destination folder does not exist")
            old = _lstat(pd)
            if old is not None:
                if not overwrite:
                    raise StoreError(412, "Destination exists and overwriting is not allowed")
                self._remove_disk(pd, old)
            cond, args = _subtree(src)
            checksums = {src: source.checksum}
            checksums.update(self.db.execute("SELECT path, checksum FROM entries WHERE user=? AND " + cond,
                                             (user,) + args).fetchall())
            if source.is_dir:
                shutil.copytree(ps, pd, symlinks=True,
                                ignore=lambda d, names: [n for n in names if os.path.islink(os.path.join(d, n))])
            else:
                shutil.copy2(ps, pd)
            with self._tx():
                self._delete_rows(user, dst)
                if not source.is_dir:
                    self._insert(user, dst, os.lstat(pd), source.checksum)
                else:
                    for dirpath, dirnames, filenames in os.walk(pd):
                        rel_dir = dst
                        if dirpath != pd:
                            rel_dir += "/" + os.path.relpath(dirpath, pd).replace(os.sep, "/")
                        self._insert(user, rel_dir, os.lstat(dirpath))
                        dirnames[:] = [n for n in dirnames if _storable(n, os.path.join(dirpath, n))]
                        for name in filenames:
                            st = _lstat(os.path.join(dirpath, name))
                            if st is not None and _storable(name, os.path.join(dirpath, name)):
                                rel = rel_dir + "/" + name
                                self._insert(user, rel, st, checksums.get(src + rel[len(dst):], ""))
                self._touch(user, paths.ancestors(dst))
            return old is None

    def rescan_below(self, user, rel):
        todo = [rel]
        while todo:
            _, children = self.listing(user, todo.pop())
            todo.extend(c.path for c in children if c.is_dir)

    def set_permissions(self, user, rel, permissions):
        """Overrides (or with None restores) the permission letters of rel."""
        with self.lock:
            if self.entry(user, rel) is None:
                raise StoreError(404, "Not found")
            with self._tx():
                self.db.execute("UPDATE entries SET permissions=? WHERE user=? AND path=?",
                                (permissions, user, rel))
                # The parent listing changes, so clients look at it again.
                self._touch(user, paths.ancestors(rel) or [""])

    def set_props(self, user, rel, updates):
        """Merges property overrides into rel; a value of None removes that key."""
        with self.lock:
            entry = self.entry(user, rel)
            if entry is None:
                raise StoreError(404, "Not found")
            props = dict(entry.props)
            for k, v in updates.items():
                if k not in PROP_KEYS:
                    raise StoreError(400, "Unknown property override: %s" % k)
                if v is None:
                    props.pop(k, None)
                else:
                    props[k] = v
            with self._tx():
                self.db.execute("UPDATE entries SET props=? WHERE user=? AND path=?",
                                (json.dumps(props) if props else None, user, rel))
                self._touch(user, paths.ancestors(rel) or [""])

    # ---- dynamic chunked uploads ----------------------------------------------------

    def set_upload(self, user, upload_id, total_length):
        with self._tx():
            self.db.execute("INSERT OR REPLACE INTO uploads VALUES(?,?,?)", (user, upload_id, total_length))

    def upload_total(self, user, upload_id):
        with self.lock:
            row = self.db.execute("SELECT total_length FROM uploads WHERE user=? AND id=?",
                                  (user, upload_id)).fetchone()
            return row[0] if row else None

    def drop_upload(self, user, upload_id):
        with self._tx():
            self.db.execute("DELETE FROM uploads WHERE user=? AND id=?", (user, upload_id))
