"""Run-time settings: status.php values, capabilities, authentication and upload switches."""

import copy
import threading
import time

DEFAULT_VERSION = "10.0.3"
# Version of the product's own server application; the client's setup refuses servers below 3.2.0.
DEFAULT_PRODUCT_VERSION = "3.4.0"
LOGGED_BODY_BYTES = 64 * 1024
PRODUCT_NAME = "Corbelle"
E2E_LOCK_LIFETIME_S = 30 * 60  # how long an encrypted folder's lock lives unless given back


def default_capabilities():
    return {
        "core": {"pollinterval": 60, "webdav-root": "remote.php/webdav"},
        "dav": {"chunking": "1.0"},
        "checksums": {"supportedTypes": ["SHA1", "MD5"], "preferredUploadType": "SHA1"},
        "files": {"bigfilechunking": True, "privateLinks": True},
        "files_sharing": {"api_enabled": False, "public": {"enabled": False}, "resharing": False},
    }


def deep_merge(base, update):
    """Merges update into a copy of base; a None value removes the key."""
    out = copy.deepcopy(base)
    for k, v in update.items():
        if v is None:
            out.pop(k, None)
        elif isinstance(v, dict) and isinstance(out.get(k), dict):
            out[k] = deep_merge(out[k], v)
        else:
            out[k] = copy.deepcopy(v)
    return out


class Settings:
    STATUS_KEYS = {"version": str, "versionstring": str, "productname": str, "edition": str,
                   "installed": bool, "maintenance": bool, "needsDbUpgrade": bool, "brn_version": str}
    # Keys that a null value removes from status.php.
    REMOVABLE_STATUS_KEYS = {"brn_version"}

    def __init__(self, clock=time.time):
        self.lock = threading.Lock()
        self.clock = clock           # seconds; tests put in their own
        self.e2e_lock_lifetime = E2E_LOCK_LIFETIME_S
        self.status = {"installed": True, "maintenance": False, "needsDbUpgrade": False,
                       "version": DEFAULT_VERSION, "versionstring": DEFAULT_VERSION,
                       "edition": "", "productname": PRODUCT_NAME,
                       "brn_version": DEFAULT_PRODUCT_VERSION}
        self._capabilities = default_capabilities()
        self.async_uploads = False   # answer "KZ-Async: 1" uploads with 202 and a poll URL
        self.async_delay_ms = 0      # how long an asynchronous upload stays unfinished
        self.async_error = ""        # when set, asynchronous uploads fail with this text
        self.async_release = threading.Event()  # cleared: asynchronous uploads wait ("async_hold")
        self.async_release.set()
        self.log_bodies = False      # the request log keeps the first LOGGED_BODY_BYTES of each body

    def set_version(self, version):
        with self.lock:
            self.status["version"] = version
            self.status["versionstring"] = version

    def update_status(self, values):
        if not isinstance(values, dict):
            raise ValueError("status must be an object")
        for k, v in values.items():
            t = self.STATUS_KEYS.get(k)
            if v is None and k in self.REMOVABLE_STATUS_KEYS:
                continue
            if t is None or not isinstance(v, t):
                raise ValueError("bad status key or value: %s" % k)
        with self.lock:
            if "version" in values and "versionstring" not in values:
                self.status["versionstring"] = values["version"]
            for k, v in values.items():
                if v is None:
                    self.status.pop(k, None)
                else:
                    self.status[k] = v

    def status_json(self):
        with self.lock:
            return dict(self.status)

    @property
    def maintenance(self):
        with self.lock:
            return bool(self.status["maintenance"])

    def set_capabilities(self, caps):
        if not isinstance(caps, dict):
            raise ValueError("capabilities must be an object")
        with self.lock:
            self._capabilities = copy.deepcopy(caps)

    def merge_capabilities(self, update):
        if not isinstance(update, dict):
            raise ValueError("capabilities must be an object")
        with self.lock:
            self._capabilities = deep_merge(self._capabilities, update)

    def reset_capabilities(self):
        with self.lock:
            self._capabilities = default_capabilities()

    def capabilities(self):
        """The capabilities object as served; core.status follows status.php unless set."""
        with self.lock:
            caps = copy.deepcopy(self._capabilities)
            status = dict(self.status)
        core = caps.get("core")
        if isinstance(core, dict) and "status" not in core:
            core["status"] = status
        return caps

    def version_object(self):
        with self.lock:
            version = self.status["version"]
            edition = self.status["edition"]
        nums = []
        for part in (version.split(".") + ["0", "0", "0"])[:3]:
            nums.append(int(part) if part.isdigit() else 0)
        return {"major": nums[0], "minor": nums[1], "micro": nums[2], "string": version, "edition": edition}
