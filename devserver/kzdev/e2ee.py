"""The end-to-end-encryption OCS API: keys, certificate signing, folder flags, locks and folder metadata.

Under ocs/v1.php and ocs/v2.php apps/end_to_end_encryption/api/v1/. The server never sees a plain key: it
stores the public certificate it signed, the mnemonic-protected private key and the encrypted metadata as
the client sends them. While a folder is locked, writes into it need the lock's token in "e2e-token". A lock
older than the settings' e2e_lock_lifetime counts as gone, as on servers that let a lost lock time out.
"""

import os
import re
import secrets
import subprocess
import tempfile
import threading
import urllib.parse

from . import paths
from .httpcore import MAX_SMALL_BODY, HttpError, compact_json

API = ["apps", "end_to_end_encryption", "api", "v1"]
MAX_TEXT = 4 << 20        # largest key or metadata text accepted
FILEID_RE = re.compile(r"^(\d{1,18})(?:[a-z]+)?$")
CSR_LIMIT = 64 << 10

SCHEMA = """
CREATE TABLE IF NOT EXISTS e2e_keys(user TEXT PRIMARY KEY, certificate TEXT, private_key TEXT);
CREATE TABLE IF NOT EXISTS e2e_metadata(user TEXT NOT NULL, fileid INTEGER NOT NULL, metadata TEXT NOT NULL,
    PRIMARY KEY(user, fileid));
CREATE TABLE IF NOT EXISTS e2e_locks(user TEXT NOT NULL, fileid INTEGER NOT NULL, token TEXT NOT NULL,
    taken REAL, PRIMARY KEY(user, fileid));
"""

_ca_lock = threading.Lock()


def setup(store, now):
    with store.lock:
        store.db.executescript(SCHEMA)
        columns = [row[1] for row in store.db.execute("PRAGMA table_info(e2e_locks)")]
        if "taken" not in columns:
            store.db.execute("ALTER TABLE e2e_locks ADD COLUMN taken REAL")
        # Locks from before lifetimes were kept start theirs now.
        store.db.execute("UPDATE e2e_locks SET taken=? WHERE taken IS NULL", (now,))
        store.db.commit()


def _reply(h, data, status=200, message="OK"):
    code = status if h.kind == "ocs2" else (100 if status == 200 else status)
    doc = {"ocs": {"meta": {"status": "ok" if status == 200 else "failure", "statuscode": code,
                            "message": message, "totalitems": "", "itemsperpage": ""}, "data": data}}
    h.send(status, headers=[("Content-Type", "application/json; charset=utf-8")], body=compact_json(doc))


def _fail(h, status, message):
    _reply(h, [], status, message)


def _form(h):
    body = h.body.read_all(MAX_TEXT)
    try:
        return urllib.parse.parse_qs(body.decode("utf-8"), keep_blank_values=True)
    except UnicodeDecodeError:
        raise HttpError(400, "The form is not UTF-8")


def _field(form, name):
    values = form.get(name)
    return values[0] if values else None


def _folder(h, user, fileid_text):
    """(numeric id, entry) of an existing folder of the user named by its file id."""
    m = FILEID_RE.match(fileid_text or "")
    if m is None:
        raise HttpError(400, "Malformed file id")
    fileid = int(m.group(1))
    store = h.server.store
    with store.lock:
        row = store.db.execute("SELECT path FROM entries WHERE user=? AND fileid=?", (user, fileid)).fetchone()
        entry = store.entry(user, row[0]) if row is not None else None
    if entry is None or entry.fileid != fileid:
        raise HttpError(404, "No folder with this id")
    if not entry.is_dir:
        raise HttpError(400, "Not a folder")
    return fileid, entry


def _db(h):
    return h.server.store.db


# ---- certificate authority (the openssl program, run without a shell) -------------------------------------

def _openssl(args, data=None):
    return subprocess.run(["openssl"] + args, input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60, check=False)


def _ca_files(store):
    ca_dir = os.path.join(store.data_dir, "e2e-ca")
    key, cert = os.path.join(ca_dir, "ca.key"), os.path.join(ca_dir, "ca.pem")
    with _ca_lock:
        if not (os.path.exists(key) and os.path.exists(cert)):
            os.makedirs(ca_dir, exist_ok=True)
            r = _openssl(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                          "-days", "3650", "-subj", "/O=Tallowmere development server/CN=End-to-end CA"])
            if r.returncode != 0:
                raise HttpError(500, "Cannot create the signing certificate")
    return key, cert


def sign_csr(store, user, csr_pem):
    """The PEM certificate for a request whose signature holds and whose common name is the user."""
    if not csr_pem or len(csr_pem) > CSR_LIMIT or "-----BEGIN CERTIFICATE REQUEST-----" not in csr_pem:
        raise HttpError(400, "No certificate request")
    check = _openssl(["req", "-noout", "-verify", "-subject", "-nameopt", "RFC2253"], csr_pem.encode("utf-8"))
    if check.returncode != 0:
        raise HttpError(400, "The certificate request is not valid")
    subject = check.stdout.decode("utf-8", "replace").strip()
    cn = None
    for part in subject.partition("=")[2].split(","):
        if part.startswith("CN="):
            cn = part[3:].replace("\\", "")
    if cn != user:
        raise HttpError(400, "Common name (CN) does not match the current user")
    key, cert = _ca_files(store)
    with tempfile.TemporaryDirectory(dir=store.tmp_root) as tmp:
        csr_file = os.path.join(tmp, "req.pem")
        with open(csr_file, "w", encoding="utf-8") as f:
            f.write(csr_pem)
        r = _openssl(["x509", "-req", "-in", csr_file, "-CA", cert, "-CAkey", key, "-set_serial",
                      str(secrets.randbits(62)), "-days", "365", "-sha256"])
    if r.returncode != 0:
        raise HttpError(400, "The certificate request could not be signed")
    return r.stdout.decode("ascii")


# ---- locks -------------------------------------------------------------------------------------------------

def lock_token(store, settings, user, fileid):
    """The token of the folder's lock while it lives, else None; call with the store's lock held."""
    row = store.db.execute("SELECT token, taken FROM e2e_locks WHERE user=? AND fileid=?",
                           (user, fileid)).fetchone()
    if row is None or settings.clock() - row[1] >= settings.e2e_lock_lifetime:
        return None
    return row[0]


def take_lock(store, settings, user, fileid):
    """A new token for the folder's lock, or None while another lock lives."""
    with store._tx():
        if lock_token(store, settings, user, fileid) is not None:
            return None
        token = secrets.token_hex(16)
        store.db.execute("INSERT OR REPLACE INTO e2e_locks VALUES(?, ?, ?, ?)",
                         (user, fileid, token, settings.clock()))
    return token


def live_locks(store, settings):
    """[{"user", "fileid", "path" (None when the folder is gone), "age"}] of the locks that live."""
    now = settings.clock()
    with store.lock:
        rows = store.db.execute("SELECT l.user, l.fileid, e.path, l.taken FROM e2e_locks l LEFT JOIN entries e "
                                "ON e.user=l.user AND e.fileid=l.fileid WHERE ?-l.taken < ? "
                                "ORDER BY l.user, l.fileid", (now, settings.e2e_lock_lifetime)).fetchall()
    return [{"user": u, "fileid": f, "path": p, "age": now - t} for u, f, p, t in rows]


def age_locks(store, settings, seconds):
    """Lets @seconds pass for every lock; returns how many of them outlived their lifetime by it."""
    before = len(live_locks(store, settings))
    with store._tx():
        store.db.execute("UPDATE e2e_locks SET taken=taken-?", (seconds,))
        store.db.execute("DELETE FROM e2e_locks WHERE ?-taken >= ?", (settings.clock(), settings.e2e_lock_lifetime))
    return before - len(live_locks(store, settings))


def check_write(h, user, rel):
    """Refuses (423) a write directly inside a locked encrypted folder without the lock's token."""
    if rel == "":
        return
    store = h.server.store
    with store.lock:
        parent = store.entry(user, paths.parent_of(rel))
        if parent is None or not parent.props.get("is-encrypted"):
            return
        token = lock_token(store, h.server.settings, user, parent.fileid)
    if token is not None and (h.headers.get("e2e-token") or "") != token:
        raise HttpError(423, "The end-to-end encrypted folder is locked")


# ---- routing -----------------------------------------------------------------------------------------------

def handle(h, segs):
    """segs: the path after ocs/vN.php/apps/end_to_end_encryption/api/v1/."""
    user = h.require_user()
    store = h.server.store
    method = h.command
    route = segs[0] if segs else ""
    arg = segs[1] if len(segs) == 2 else None
    if len(segs) > 2 or (arg is None and route in ("meta-data", "lock", "encrypted")):
        raise HttpError(404, "Unknown end-to-end encryption endpoint")

    if route == "public-key" and len(segs) == 1:
        if method == "GET":
            row = _db(h).execute("SELECT certificate FROM e2e_keys WHERE user=?", (user,)).fetchone()
            if row is None or not row[0]:
                return _fail(h, 404, "No public key found")
            return _reply(h, {"public-keys": {user: row[0]}})
        if method == "POST":
            csr = _field(_form(h), "csr")
            with store.lock:
                row = _db(h).execute("SELECT certificate FROM e2e_keys WHERE user=?", (user,)).fetchone()
                if row is not None and row[0]:
                    return _fail(h, 409, "A public key already exists")
            cert = sign_csr(store, user, csr)
            with store._tx():
                _db(h).execute("INSERT INTO e2e_keys(user, certificate) VALUES(?, ?) "
                               "ON CONFLICT(user) DO UPDATE SET certificate=excluded.certificate", (user, cert))
            return _reply(h, {"public-key": cert})
        if method == "DELETE":
            with store._tx():
                _db(h).execute("UPDATE e2e_keys SET certificate=NULL WHERE user=?", (user,))
            return _reply(h, [])
    elif route == "private-key" and len(segs) == 1:
        if method == "GET":
            row = _db(h).execute("SELECT private_key FROM e2e_keys WHERE user=?", (user,)).fetchone()
            if row is None or not row[0]:
                return _fail(h, 404, "No private key found")
            return _reply(h, {"private-key": row[0]})
        if method == "POST":
            key = _field(_form(h), "privateKey")
            if not key:
                return _fail(h, 400, "No private key")
            with store._tx():
                row = _db(h).execute("SELECT private_key FROM e2e_keys WHERE user=?", (user,)).fetchone()
                if row is not None and row[0]:
                    return _fail(h, 409, "A private key already exists")
                _db(h).execute("INSERT INTO e2e_keys(user, private_key) VALUES(?, ?) "
                               "ON CONFLICT(user) DO UPDATE SET private_key=excluded.private_key", (user, key))
            return _reply(h, {"private-key": key})
        if method == "DELETE":
            with store._tx():
                _db(h).execute("UPDATE e2e_keys SET private_key=NULL WHERE user=?", (user,))
            return _reply(h, [])
    elif route == "encrypted":
        fileid, entry = _folder(h, user, arg)
        if method == "PUT":
            store.set_props(user, entry.path, {"is-encrypted": True})
            return _reply(h, [])
        if method == "DELETE":
            store.set_props(user, entry.path, {"is-encrypted": None})
            return _reply(h, [])
    elif route == "lock":
        fileid, entry = _folder(h, user, arg)
        if not entry.props.get("is-encrypted"):
            return _fail(h, 403, "The folder is not end-to-end encrypted")
        if method == "POST":
            token = take_lock(store, h.server.settings, user, fileid)
            if token is None:
                return _fail(h, 403, "The folder is locked")
            return _reply(h, {"token": token})
        if method == "DELETE":
            with store._tx():
                token = lock_token(store, h.server.settings, user, fileid)
                if token is None:
                    return _fail(h, 404, "The folder is not locked")
                if (h.headers.get("token") or "") != token:
                    return _fail(h, 403, "Wrong lock token")
                _db(h).execute("DELETE FROM e2e_locks WHERE user=? AND fileid=?", (user, fileid))
            return _reply(h, [])
    elif route == "meta-data":
        fileid, entry = _folder(h, user, arg)
        if method == "GET":
            row = _db(h).execute("SELECT metadata FROM e2e_metadata WHERE user=? AND fileid=?",
                                 (user, fileid)).fetchone()
            if row is None:
                return _fail(h, 404, "No metadata for this folder")
            return _reply(h, {"meta-data": row[0]})
        if method in ("POST", "PUT"):
            if not entry.props.get("is-encrypted"):
                return _fail(h, 403, "The folder is not end-to-end encrypted")
            form = _form(h)
            metadata = _field(form, "metaData")
            if not metadata:
                return _fail(h, 400, "No metadata")
            with store._tx():
                exists = _db(h).execute("SELECT 1 FROM e2e_metadata WHERE user=? AND fileid=?",
                                        (user, fileid)).fetchone() is not None
                token = lock_token(store, h.server.settings, user, fileid)
                if method == "POST":
                    if exists:
                        return _fail(h, 409, "Metadata exists already")
                    if token is not None and _field(form, "token") not in (None, token):
                        return _fail(h, 403, "Wrong lock token")
                else:
                    sent = h.query.get("token") or _field(form, "token")
                    if token is None or sent != token:
                        return _fail(h, 403, "The folder is not locked with this token")
                    if not exists:
                        return _fail(h, 404, "No metadata for this folder")
                _db(h).execute("INSERT OR REPLACE INTO e2e_metadata VALUES(?, ?, ?)", (user, fileid, metadata))
            return _reply(h, {"meta-data": metadata})
        if method == "DELETE":
            with store._tx():
                cur = _db(h).execute("DELETE FROM e2e_metadata WHERE user=? AND fileid=?", (user, fileid))
                if cur.rowcount == 0:
                    return _fail(h, 404, "No metadata for this folder")
            return _reply(h, [])
    else:
        raise HttpError(404, "Unknown end-to-end encryption endpoint")
    raise HttpError(405, "Method not allowed")
