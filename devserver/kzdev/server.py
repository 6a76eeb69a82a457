"""The HTTP server: one thread per connection, keep-alive, routing, auth, faults and the request log."""

import base64
import email.utils
import http.server
import select
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import urllib.parse
import zlib

from . import (activity, chunking, control, dav, e2ee, faults, loginflow, oauth, ocs, paths, ransomware, shares,
               updates, wipe)
from .accounts import AccountError
from .faults import FaultError
from .httpcore import (BLOCK, DRAIN_LIMIT, BodyReader, ClientGone, HttpError, compact_json,
                       dav_error_body, header_value)
from .settings import LOGGED_BODY_BYTES
from .store import StoreError

LOGGED_PIECE = 4096  # the pieces a body of a "log_sending" fault rule goes out in
GONE_CLIENTS_LIMIT_S = 30  # the longest wait for the requests of clients that went away
TCP_ESTABLISHED = 1
CROSSING_SAMPLE_MS = 5  # how often such an answer notes what the client took off the connection
CROSSING_LIMIT_S = 300  # and for how long at most
FLOOD_LIMIT_S = 60  # the longest an answer of a "flood" fault rule goes on
SMALL_FILE = 256 * 1024  # file bodies up to this size go out with the headers in one write



class DevServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port, store, accounts, settings, faults, request_log,
                 ssl_context=None, verbose=False):
        self.store = store
        e2ee.setup(store, settings.clock())
        self.accounts = accounts
        self.settings = settings
        self.faults = faults
        self.request_log = request_log
        self.ssl_context = ssl_context
        self.verbose = verbose
        self.async_jobs = chunking.AsyncJobs()
        self.oauth = oauth.OAuth(accounts)
        self.login_flows = loginflow.LoginFlows(accounts)
        self.wipes = wipe.Wipes(accounts)
        self.ransomware = ransomware.Ransomware()
        self.updates = updates.Updates()
        self.activity = activity.Activity()
        self.shares = shares.Shares(accounts)
        super().__init__(("127.0.0.1", port), Handler)
        scheme = "https" if ssl_context else "http"
        self.base_url = "%s://127.0.0.1:%d/" % (scheme, self.server_address[1])
        # The connections accepted and not yet closed, for wait_for_gone_clients().
        self._connections = set()
        self._connections_lock = threading.Lock()

    def handle_error(self, request, client_address):
        # Peers that vanish or fail the TLS handshake are routine, not server errors.
        if isinstance(sys.exc_info()[1], OSError) and not self.verbose:
            return
        super().handle_error(request, client_address)

    def get_request(self):
        # Accepted and counted in one step: wait_for_gone_clients() sees a connection either waiting to be
        # accepted or among the open ones.
        with self._connections_lock:
            sock, addr = super().get_request()
            # Replies go out as a header write and a body write; without this the second waits for the
            # client's delayed acknowledgement (about 40 ms a request on a kept-alive connection).
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.ssl_context is not None:
                # The handshake runs in the connection's own thread (Handler.setup).
                sock = self.ssl_context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            self._connections.add(sock)
        return sock, addr

    def shutdown_request(self, request):
        with self._connections_lock:
            self._connections.discard(request)
        super().shutdown_request(request)

    def wait_for_gone_clients(self, limit_s=GONE_CLIENTS_LIMIT_S):
        """Waits until every request of a client that went away (a killed process) has been handled. Its
        connections stay open here, their peer's end closed, until the requests they still bring are done;
        one it opened last may still wait to be accepted. False when that took longer than @limit_s."""
        deadline = time.monotonic() + limit_s
        while True:
            with self._connections_lock:
                pending = bool(select.select([self.socket], [], [], 0)[0])
                pending = pending or any(_peer_gone(sock) for sock in self._connections)
            if not pending:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.005)


def _peer_gone(sock):
    """Whether the other end of @sock closed or reset it (any TCP state but established)."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    except (OSError, ValueError):
        return False  # closed here already
    return struct.unpack_from("B", info)[0] != TCP_ESTABLISHED


def client_certificate_name(sock):
    """The common name of the certificate the client presented, or None."""
    try:
        cert = sock.getpeercert()
    except (ValueError, ssl.SSLError):
        return None
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


def redact_headers(headers):
    out = {}
    for k, v in headers.items():
        if k.lower() in ("authorization", "proxy-authorization", "cookie"):
            scheme = v.split(" ", 1)[0] if k.lower() != "cookie" else ""
            v = (scheme + " <redacted>").strip()
        out[k] = v if k not in out else out[k] + ", " + v
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KZDevServer/1.0"
    sys_version = ""
    timeout = 300
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
                raise ConnectionAbortedError("TLS handshake failed")

    def handle_one_request(self):
        # Acknowledge a request's headers at once: a client that writes its body separately holds the
        # body back until then (Nagle), which would cost a delayed acknowledgement per small upload.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except (OSError, AttributeError):
            pass
        super().handle_one_request()

    def handle(self):
        try:
            super().handle()
        except ConnectionAbortedError:
            pass

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("%s - %s\n" % (self.address_string(), fmt % args))

    def log_request(self, code="-", size="-"):
        if self.server.verbose:
            super().log_request(code, size)

    # Every method goes through dispatch().
    def do_GET(self): self.dispatch()
    def do_HEAD(self): self.dispatch()
    def do_PUT(self): self.dispatch()
    def do_POST(self): self.dispatch()
    def do_DELETE(self): self.dispatch()
    def do_PATCH(self): self.dispatch()
    def do_OPTIONS(self): self.dispatch()
    def do_PROPFIND(self): self.dispatch()
    def do_PROPPATCH(self): self.dispatch()
    def do_MKCOL(self): self.dispatch()
    def do_MOVE(self): self.dispatch()
    def do_COPY(self): self.dispatch()

    # ---- request life cycle ------------------------------------------------------

    def dispatch(self):
        srv = self.server
        self.fault = None
        self.kind = "plain"
        self.status_sent = None
        self.body = None
        self.user = None
        self.log_written = False
        self.loggable = True
        self.log_generation = srv.request_log.generation()
        try:
            enc_path, query = paths.split_url(self.path)
            self.query = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            match_path = urllib.parse.unquote(enc_path, errors="replace")
            if match_path == "/_control" or match_path.startswith("/_control/"):
                self.loggable = False
                self.body = self.body_reader()
                if not self.client_address[0].startswith("127."):
                    raise HttpError(403, "The control endpoint is for loopback clients only")
                control.handle(self, paths.decode_segments(enc_path)[1:])
                return
            self.fault = srv.faults.match(self.command, match_path)
            if self.fault is not None:
                if self.fault.delay_ms:
                    time.sleep(self.fault.delay_ms / 1000.0)
                if self.fault.hold:
                    srv.faults.wait_for_release(self.fault)
                if self.fault.close:
                    self.close_connection = True
                    self.status_sent = 0
                    self.write_log_entry(0)
                    return
                if self.fault.flood is not None:
                    self.body = self.body_reader()
                    self.body.drain(DRAIN_LIMIT)
                    self._send_flood(self.fault.flood)
                    return
                if self.fault.status is not None:
                    self.body = self.body_reader()
                    if not self.body.drain(DRAIN_LIMIT):
                        self.close_connection = True
                    body = self.fault.text_body(self.fault.body or "")
                    self.send(self.fault.status, body=body, reason=self.fault.reason,
                              headers=[("Content-Type", "text/plain; charset=utf-8")] if body else [])
                    return
            self.body = self.body_reader()
            self.route(paths.decode_segments(enc_path))
        except paths.BadPath as e:
            self.send_error_reply(e.status, str(e))
        except StoreError as e:
            self.send_error_reply(e.status, e.message)
        except HttpError as e:
            self.send_error_reply(e.status, e.message, e.headers)
        except (AccountError, FaultError, ValueError) as e:
            self.send_error_reply(400, str(e))
        except (ClientGone, ConnectionError, socket.timeout):
            self.close_connection = True
            if self.status_sent is None:
                self.status_sent = 0
        except Exception:
            traceback.print_exc(file=sys.stderr)
            self.send_error_reply(500, "Internal server error")
        finally:
            if self.body is not None and not self.body.done:
                if not self.body.drain(DRAIN_LIMIT):
                    self.close_connection = True
            elif self.body is None and (self.headers.get("Transfer-Encoding") is not None or
                                        self.headers.get("Content-Length", "0").strip() not in ("", "0")):
                self.close_connection = True
            if self.loggable and not self.log_written:
                self.write_log_entry(self.status_sent if self.status_sent is not None else 0)

    def body_reader(self):
        limit = LOGGED_BODY_BYTES if self.loggable and self.server.settings.log_bodies else 0
        return BodyReader(self.rfile, self.headers, capture_limit=limit)

    def write_log_entry(self, status):
        self.log_written = True
        entry = {"method": self.command, "path": self.path, "headers": redact_headers(self.headers),
                 "status": status, "fault": self.fault.id if self.fault is not None else None,
                 "time": time.time()}
        if self.body is not None and self.body.capture_limit:
            entry["body"] = base64.b64encode(oauth.redact_form(bytes(self.body.captured))).decode("ascii")
        if isinstance(self.connection, ssl.SSLSocket):
            entry["client_cert"] = client_certificate_name(self.connection)
        self.server.request_log.append(entry, self.log_generation)

    def route(self, segs):
        srv = self.server
        if segs == ["status.php"]:
            self.kind = "plain"
            return ocs.status(self)
        if srv.settings.maintenance:
            self.kind = "dav" if segs[:1] == ["remote.php"] else "plain"
            raise HttpError(503, "System in maintenance mode.")
        if len(segs) >= 2 and segs[0] == "ocs" and segs[1] in ("v1.php", "v2.php"):
            self.kind = "ocs1" if segs[1] == "v1.php" else "ocs2"
            return ocs.handle(self, segs[2:])
        if segs == oauth.TOKEN_PATH:
            return oauth.token(self)
        if segs == oauth.AUTHORIZE_PATH:
            return oauth.authorize(self)
        if segs == loginflow.START_PATH:
            return loginflow.start(self)
        if segs == loginflow.POLL_PATH:
            return loginflow.poll(self)
        if segs[:4] == loginflow.FLOW_PREFIX and len(segs) == 5:
            return loginflow.page(self, segs[4])
        if segs == loginflow.WEB_LOGIN_PATH:
            return loginflow.web_login(self)
        if segs[:3] == ["index.php", "core", "wipe"] and len(segs) == 4 and segs[3] in ("check", "success"):
            return wipe.handle(self, segs[3])
        if ransomware.is_path(segs):
            return ransomware.handle(self, segs[4])
        if activity.is_icon_path(segs):
            return activity.icon(self, segs[-1])
        if updates.is_path(segs):
            return updates.handle(self)
        if shares.is_thumbnail_path(segs):
            return shares.thumbnail(self, segs[len(shares.THUMBNAIL_PREFIX):])
        if segs[:2] == ["index.php", "avatar"] and len(segs) == 4:
            return ocs.avatar(self, segs[2], segs[3])
        if segs[:1] == ["remote.php"]:
            self.kind = "dav"
            target = dav.parse_target(segs)
            if target is None:
                raise HttpError(404, "No such WebDAV namespace")
            kind = target[0]
            if kind == "avatars":
                return ocs.avatar(self, target[1], target[2])
            user = self.require_user()
            if kind == "poll":
                return chunking.poll(self, user, target[1])
            if target[1] is not None and target[1] != user:
                raise HttpError(403, "Access to another user's files is not allowed")
            if kind == "uploads":
                return chunking.handle_uploads(self, user, target[2], target[3])
            return dav.handle(self, user, target[2], target[3])
        if not segs and self.command in ("GET", "HEAD"):
            return self.send(200, body=b"Tallowmere development server\n",
                             headers=[("Content-Type", "text/plain; charset=utf-8")])
        raise HttpError(404, "Not found")

    # ---- authentication ------------------------------------------------------------

    def require_user(self):
        """The authenticated user; anything else ends the request with 401."""
        if self.user is None:
            user = self.server.accounts.authenticate(self.headers.get("Authorization"))
            if user is None:
                raise HttpError(401, "No valid credentials were given",
                                [("WWW-Authenticate", self.server.accounts.www_authenticate())])
            self.user = user
        return self.user

    # ---- replies -------------------------------------------------------------------

    def send_error_reply(self, status, message, headers=None):
        if self.status_sent is not None:
            self.close_connection = True  # too late for another answer on this connection
            return
        headers = list(headers or [])
        if self.kind == "dav":
            body = dav_error_body(status, message)
            headers.append(("Content-Type", "application/xml; charset=utf-8"))
        elif self.kind in ("ocs1", "ocs2"):
            body, ctype = ocs.error_body(self, status, message)
            headers.append(("Content-Type", ctype))
        else:
            body = (message + "\n").encode("utf-8")
            headers.append(("Content-Type", "text/plain; charset=utf-8"))
        self.send(status, headers=headers, body=body)

    def send_json(self, obj, status=200, headers=()):
        self.send(status, headers=[("Content-Type", "application/json; charset=utf-8")] + list(headers),
                  body=compact_json(obj))

    def send(self, status, headers=(), body=b"", reason=None, file=None, offset=0, length=0):
        """Sends a reply, applying the request's fault rule; file bodies stream from disk."""
        fault = self.fault
        headers = list(headers)
        if fault is not None and fault.status is None:
            if fault.replace_body is not None or fault.malformed_body:
                body = fault.text_body(fault.replace_body) if fault.replace_body is not None \
                    else self._malformed(headers)
                file = None
            if fault.truncate_body is not None:
                if file is not None:
                    length = min(length, fault.truncate_body)
                else:
                    body = body[:fault.truncate_body]
            headers = [h for h in headers if h[0].lower() not in fault.omit_headers]
        if fault is not None and (fault.gzip or fault.gzip_padding):
            # Compressed whether the client asked for it or not, with padding that only inflating shows.
            if file is not None:
                file.seek(offset)
                body, file = file.read(length), None
            body = gzipped(body, fault.gzip_padding)
            headers = [h for h in headers if h[0].lower() != "content-encoding"] + [("Content-Encoding", "gzip")]
        if fault is not None:
            names = {k.lower() for k in fault.headers}
            headers = [h for h in headers if h[0].lower() not in names] + list(fault.headers.items())
        if self.body is not None and not self.body.done and not self.body.drain(DRAIN_LIMIT):
            self.close_connection = True  # the rest of the request body is never read
        size = length if file is not None else len(body)
        no_body = status in (204, 304) or status < 200
        self.status_sent = status
        if self.loggable and not self.log_written:
            # Logged before the reply leaves, so a client that has its answer also finds it in the log.
            self.write_log_entry(status)
        self.send_response_only(status, header_value(reason) if reason else None)
        self.send_header("Server", self.version_string())
        self.send_header("Date", email.utils.formatdate(usegmt=True))
        for k, v in headers:
            self.send_header(k, header_value(v))
        announced = size
        cut = None
        trickle_ms = extra = None
        if fault is not None:
            # How the body goes out shapes the real answer and a rule's own status answer alike.
            if fault.content_length is not None:
                announced = fault.content_length
                self.close_connection = True
            if fault.drop_after_bytes is not None:
                cut = fault.drop_after_bytes
                self.close_connection = True
            trickle_ms, extra = fault.trickle_ms, fault.extra_body_bytes
            if extra is not None:
                if fault.content_length is None:
                    announced = None  # the body ends where the connection does
                self.close_connection = True
        if announced is not None and (not no_body or announced != size):
            self.send_header("Content-Length", str(announced))
        if self.close_connection:
            self.send_header("Connection", "close")
        if cut is not None:
            length = min(length, cut)
            body = body[:cut]
        if self.command == "HEAD" or no_body:
            body, file = b"", None
        elif file is not None and length <= SMALL_FILE:
            file.seek(offset)
            body, file = file.read(length), None
            if len(body) != length:
                self.close_connection = True
        if trickle_ms or extra or (fault is not None and fault.body_delay_ms):
            self._send_hostile_body(body, file, offset, length, trickle_ms, extra,
                                    fault.body_delay_ms if fault is not None else 0)
            return
        if fault is not None and fault.log_sending:
            self._send_logged_body(fault, body, file, offset, length)
            return
        if file is None:
            # Headers and body in one write: no small trailing packet.
            self._headers_buffer.append(b"\r\n")
            self._headers_buffer.append(body)
            self.wfile.write(b"".join(self._headers_buffer))
            self._headers_buffer = []
            return
        self.end_headers()
        if not isinstance(self.connection, ssl.SSLSocket):
            self.connection.sendfile(file, offset, length)
            return
        file.seek(offset)
        left = length
        while left > 0:
            data = file.read(min(BLOCK, left))
            if not data:
                self.close_connection = True
                return
            self.wfile.write(data)
            left -= len(data)

    def _send_logged_body(self, fault, body, file, offset, length):
        """The body in small pieces, noting after each when the system took it (the rule's "sent"), and every
        few milliseconds how much of it the client took off the connection (its "crossings")."""
        self.end_headers()
        if file is not None:
            file.seek(offset)
            body = file.read(length)
        fault.sent = []
        fault.crossings = []
        fault.sending = self.connection
        started = time.monotonic()
        written = [0, False]  # bytes the system took, whether the writing ended
        sampler = threading.Thread(target=self._sample_crossings, args=(fault, self.connection, started, written),
                                   daemon=True)
        sampler.start()
        try:
            for at in range(0, len(body), LOGGED_PIECE):
                self.wfile.write(body[at:at + LOGGED_PIECE])
                self.wfile.flush()
                written[0] = min(len(body), at + LOGGED_PIECE)
                fault.sent.append([int((time.monotonic() - started) * 1000), written[0]])
        finally:
            written[1] = True
            sampler.join(CROSSING_LIMIT_S)

    @staticmethod
    def _sample_crossings(fault, sock, started, written):
        """[the server's monotonic clock in milliseconds, body bytes the client took so far], every
        CROSSING_SAMPLE_MS, until the client has them all or the connection is gone: one clock for all answers.
        A piece the system is taking counts once it took it."""
        deadline = started + CROSSING_LIMIT_S
        while time.monotonic() < deadline:
            taken, done = written[0], written[1]
            unsent = faults.unsent_bytes(sock)
            fault.crossings.append([int(time.monotonic() * 1000), max(0, taken - unsent)])
            if done and unsent == 0:
                return
            time.sleep(CROSSING_SAMPLE_MS / 1000.0)

    def _send_hostile_body(self, body, file, offset, length, trickle_ms, extra, body_delay_ms=0):
        """The head, body_delay_ms later the body, one byte at a time trickle_ms apart, then extra bytes the
        headers did not announce."""
        self.end_headers()
        if body_delay_ms:
            self.wfile.flush()
            time.sleep(body_delay_ms / 1000.0)
        if file is not None:
            file.seek(offset)
            body = file.read(length)
        if trickle_ms:
            # The unannounced bytes trickle as well: an answer that never ends.
            for i in range(len(body) + (extra or 0)):
                self.wfile.write(body[i:i + 1] if i < len(body) else b"x")
                self.wfile.flush()
                time.sleep(trickle_ms / 1000.0)
            return
        self.wfile.write(body)
        left = extra or 0
        while left > 0:
            n = min(BLOCK, left)
            self.wfile.write(b"x" * n)
            left -= n

    def _send_flood(self, kind):
        """An answer that never gets past its head (or its first chunk size), a line every flood_pause_ms (or
        as fast as the client takes it), until the client goes or FLOOD_LIMIT_S have passed."""
        self.close_connection = True
        self.status_sent = 100 if kind == "continue" else 200
        self.write_log_entry(self.status_sent)
        chunked = b"HTTP/1.1 200 OK\r\nContent-Type: application/xml; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
        first, line = {
            "head": (b"HTTP/1.1 200 OK\r\n", b"X-Flood: " + b"x" * 53 + b"\r\n"),
            "chunk-size": (chunked, b"f" * 64),
            "negative-chunk": (chunked, b"-1\r\n"),
            "continue": (b"", b"HTTP/1.1 100 Continue\r\n\r\n"),
        }[kind]
        deadline = time.monotonic() + FLOOD_LIMIT_S
        pause = self.fault.flood_pause_ms / 1000.0
        # Without a pause, as fast as the client takes it: lines go out a thousand at a time.
        if not pause:
            line *= 1000
        self.fault.flood_began()
        try:
            self.wfile.write(first)
            while time.monotonic() < deadline:
                self.wfile.write(line)
                self.wfile.flush()
                if pause:
                    time.sleep(pause)
        except OSError:
            pass  # the client went
        finally:
            self.fault.flood_ended()

    @staticmethod
    def _malformed(headers):
        ctype = next((v for k, v in headers if k.lower() == "content-type"), "")
        if "json" in ctype:
            return b'{"ocs":{"meta":{"statuscode":'
        if "xml" in ctype:
            return b'<?xml version="1.0" encoding="utf-8"?>\n<d:multistatus xmlns:d="DAV:"><d:response><d:href>'
        return b"\x00garbage\xff"


def gzipped(body, padding=0):
    """@p body and @p padding zero bytes, gzip-compressed piece by piece."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    out = [packer.compress(body)]
    zeros = bytes(min(padding, BLOCK * 16))
    left = padding
    while left > 0:
        n = min(len(zeros), left)
        out.append(packer.compress(zeros[:n]))
        left -= n
    out.append(packer.flush())
    return b"".join(out)


def serve_in_thread(server):
    t = threading.Thread(target=server.serve_forever, name="devserver", daemon=True)
    t.start()
    return t
