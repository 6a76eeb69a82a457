#!/usr/bin/env python3
"""The sync client next to curl on the same files, against one development server over loopback.

Each row runs the client (build/bin/bench/benchclient: one sync run of a folder with the program's engine,
journal and default settings) and an anchor made of standard tools, back to back, --repeat times, and prints
min / median seconds of both and their ratio, the CPU seconds (user and system, all threads) of both, the
client's own run time (from the run's start to its end, inside the process) and its peak resident memory:

  upload N MiB     client: a new local file in an empty synced folder
                   anchor: sha1sum of the file (the checksum the final MOVE carries), MKCOL of an upload folder,
                   one curl sending 10,000,000-byte chunks one after another on one connection, MOVE of
                   ".file" with KZ-Checksum, KZ-Total-Length and X-KZ-Mtime
  download N MiB   client: a new remote file into an empty local folder; anchor: curl GET into a file
  no-change run    client: a run over a synced tree where nothing changed (a full local walk, as after a
                   start); anchor: find stating every entry of the tree, then one PROPFIND of the folder
  no-change run, busy machine
                   the same pairs while --busy CPU-bound processes (default: one per core) run beside them
  many no-change runs
                   client: --runs no-change runs of one engine in one process, one after the other, as a
                   folder of the program runs them over weeks; prints the median run, the peak memory after
                   the first run and after the last; no anchor
  download/upload 1,000 x 4 KiB
                   client: one run; anchor: curl -Z --parallel-max 8 with one URL per file
  first sync       client: a new local folder against a server tree of --first-files small files in 1,000
                   folders; anchor: curl -Z --parallel-max 8 --create-dirs with one URL per file

The download row also times a plain Qt GET (build/bin/bench/benchqtget: a QNetworkAccessManager writing the
body to a file under the read-buffer limit the client's download sets), beside curl: the part of the client's
time that Qt's own download takes, the floor under the client's.

rclone (the Debian package rclone, its WebDAV backend on the server's WebDAV folder, vendor "other") does the
same work beside curl in the upload, download, no-change and small-file rows, with --transfers 8 --checkers 8
where curl runs 8 in parallel:

  upload / download   rclone copyto of the one file
  no-change run       rclone copy of the server folder into its own local copy of the synced tree, where
                      nothing differs (it lists the server's folders and walks and compares the local tree)
  small files         rclone copy of the folder (or of the local folder up)

Without rclone installed (or with --no-rclone) its columns stay empty; a line says so.

With --tls the server speaks HTTPS with its self-signed certificate, which curl takes as its CA and the client as
a certificate its user approved; the rows are the same.

The client, curl, find and the plain Qt GET are all timed as whole processes, wall clock and CPU alike (the
CPU of the processes a timed step waited for), so that a ratio compares like with like; the client's own run
time is printed beside. Speed belongs here, never in the tests. The activity-list program, when built, runs
last and prints its own figures.
"""

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "devserver"))

from kzdev.harness import DevServerProcess  # noqa: E402

USER, PASSWORD = "bench", "bench"
DAV = "remote.php/dav/files/%s/" % USER
CHUNK = 10 * 1000 * 1000
OLD = time.time() - 3600  # old enough to be uploaded at once
ROWS = ("upload", "download", "nochange", "nochangebusy", "manyruns", "smalldown", "smallup", "firstsync")


class Bench:
    def __init__(self, args):
        self.args = args
        build = args.build or os.path.join(ROOT, "build")
        self.client = os.path.join(build, "bin", "bench", "benchclient")
        self.activity = os.path.join(build, "bin", "bench", "benchactivitylist")
        self.qtget = os.path.join(build, "bin", "bench", "benchqtget")
        self.tree = None
        self.work = tempfile.mkdtemp(prefix="clientvscurl-")
        self.server = None
        self.certificate = None
        self.serial = 0
        self.rclone_config = None
        self.rclone_tree = None

    # ---- helpers --------------------------------------------------------------------------------

    def url(self, path):
        return self.server.url + path

    def curl(self, *args, check=True):
        cmd = ["curl", "-s", "-S", "-u", "%s:%s" % (USER, PASSWORD)] + list(args)
        if self.certificate:
            cmd[1:1] = ["--cacert", self.certificate]
        return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def dav(self, method, path, *extra):
        out = self.curl("-X", method, "-o", "/dev/null", "-w", "%{http_code}", *extra, self.url(DAV + path))
        return int(out.stdout.decode() or 0)

    def fresh(self, name):
        self.serial += 1
        path = os.path.join(self.work, "%s-%d" % (name, self.serial))
        os.makedirs(path)
        return path

    def run_client(self, command, local, remote, runs=1):
        """One client process; its figures: wall and cpu (whole process), run (its own run time), rss, items."""
        journal = os.path.join(os.path.dirname(local), os.path.basename(local) + ".db")
        cmd = [self.client, self.server.url, USER, PASSWORD, command, local, journal, remote]
        if runs > 1:
            cmd.insert(1, "--runs=%d" % runs)
        if self.certificate:
            cmd.append(self.certificate)
        out = []
        wall, cpu = self.timed(lambda: out.append(subprocess.run(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))))
        out = out[0]
        figures = dict(kv.split("=", 1) for kv in out.stdout.decode().split())
        if out.returncode != 0 or figures.get("success") != "1":
            raise RuntimeError("client %s of %s failed: %s %s" % (command, remote, out.stdout.decode(),
                                                                  out.stderr.decode()[-2000:]))
        figures.update(wall=wall, cpu=cpu, run=float(figures["seconds"]),
                       rss=int(figures["peak_rss_kb"]) / 1024.0, items=int(figures["items"]))
        return figures

    @staticmethod
    def timed(fn):
        """Wall and CPU seconds of fn, the CPU of the child processes it waited for."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        fn()
        wall = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

    # ---- rclone ---------------------------------------------------------------------------------

    def has_rclone(self):
        return not self.args.no_rclone and shutil.which("rclone") is not None

    def rclone(self, *args):
        """One rclone process on the server's WebDAV folder (remote "kz:"); its stderr (with -v: what it did)."""
        if self.rclone_config is None:
            self.rclone_config = os.path.join(self.work, "rclone.conf")
            obscured = subprocess.run(["rclone", "obscure", PASSWORD], check=True, stdout=subprocess.PIPE)
            with open(self.rclone_config, "w") as f:
                f.write("[kz]\ntype = webdav\nurl = %s\nvendor = other\nuser = %s\npass = %s\n"
                        % (self.url(DAV), USER, obscured.stdout.decode().strip()))
        cmd = ["rclone", "--config", self.rclone_config, "-v", "--transfers", "8", "--checkers", "8"]
        if self.certificate:
            cmd += ["--ca-cert", self.certificate]
        out = subprocess.run(cmd + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return out.stderr.decode(errors="replace")

    def timed_rclone(self, *args):
        """Wall and CPU seconds of one rclone process, and what it logged."""
        log = []
        wall, cpu = self.timed(lambda: log.append(self.rclone(*args)))
        return (wall, cpu), log[0]

    def server_file(self, rel):
        return self.server.user_file(USER, rel)

    def rescan(self):
        self.server.control("POST", "rescan", {"user": USER})

    # ---- set-up ---------------------------------------------------------------------------------

    def make_big(self):
        path = os.path.join(self.work, "big.bin")
        block = os.urandom(1 << 20)
        with open(path, "wb") as f:
            for i in range(self.args.size_mib):
                f.write(block[i % 251:] + block[:i % 251])
        os.utime(path, (OLD, OLD))
        chunks = os.path.join(self.work, "chunks")
        os.makedirs(chunks)
        subprocess.run(["split", "-b", str(CHUNK), "-a", "8", "-d", path, chunks + "/"], check=True)
        return path, sorted(os.listdir(chunks)), chunks

    def make_small(self, folder, count):
        os.makedirs(folder, exist_ok=True)
        for i in range(count):
            p = os.path.join(folder, "s%04d.bin" % i)
            with open(p, "wb") as f:
                f.write(os.urandom(4096))
            os.utime(p, (OLD, OLD))

    def make_tree(self, root, files):
        per_folder = max(1, files // 1000)
        for t in range(100):
            for s in range(10):
                d = os.path.join(root, "top%d" % t, "sub%d" % s)
                os.makedirs(d)
                for f in range(per_folder):
                    p = os.path.join(d, "file-%d.txt" % f)
                    with open(p, "w") as out:
                        out.write(p[len(root):])
                    os.utime(p, (OLD, OLD))

    # ---- rows -----------------------------------------------------------------------------------

    def row_upload(self):
        big, chunk_names, chunk_dir = self.big
        size = os.path.getsize(big)
        client, anchor, rclone = [], [], []
        for rep in range(self.args.repeat):
            local = self.fresh("up")
            os.link(big, os.path.join(local, "big.bin"))
            remote = "up-c%d" % rep
            assert self.dav("MKCOL", remote) == 201
            client.append(self.run_client("sync", local, remote))
            if os.path.getsize(self.server_file(remote + "/big.bin")) != size:
                raise RuntimeError("the client's upload has the wrong size")
            self.dav("DELETE", remote)
            shutil.rmtree(local)

            folder = "up-a%d" % rep
            assert self.dav("MKCOL", folder) == 201
            upload = self.url("remote.php/dav/uploads/%s/%d" % (USER, 900000 + rep))

            def anchor_run():
                sha1 = subprocess.run(["sha1sum", big], check=True, stdout=subprocess.PIPE).stdout.split()[0]
                out = self.curl("-X", "MKCOL", "-H", "KZ-Total-Length: %d" % size, "-o", "/dev/null",
                                "-w", "%{http_code}", upload)
                assert out.stdout == b"201", out
                args = []
                for name in chunk_names:
                    args += ["-T", os.path.join(chunk_dir, name), "-o", "/dev/null", upload + "/" + name]
                self.curl(*args)
                out = self.curl("-X", "MOVE", "-o", "/dev/null", "-w", "%{http_code}",
                                "-H", "Destination: " + self.url(DAV + folder + "/big.bin"),
                                "-H", "KZ-Checksum: SHA1:" + sha1.decode(),
                                "-H", "KZ-Total-Length: %d" % size,
                                "-H", "X-KZ-Mtime: %d" % int(OLD), upload + "/.file")
                assert out.stdout in (b"201", b"204"), out

            anchor.append(self.timed(anchor_run))
            self.dav("DELETE", folder)

            if self.has_rclone():
                folder = "up-r%d" % rep
                rclone.append(self.timed_rclone("copyto", big, "kz:%s/big.bin" % folder)[0])
                if os.path.getsize(self.server_file(folder + "/big.bin")) != size:
                    raise RuntimeError("rclone's upload has the wrong size")
                self.dav("DELETE", folder)
        return Row("upload %d MiB" % self.args.size_mib, client, anchor, rclone=rclone)

    def row_download(self):
        big = self.big[0]
        size = os.path.getsize(big)
        os.makedirs(self.server_file("down"))
        shutil.copyfile(big, self.server_file("down/big.bin"))
        self.rescan()
        client, anchor, qt, rclone = [], [], [], []
        for _ in range(self.args.repeat):
            local = self.fresh("down")
            client.append(self.run_client("sync", local, "down"))
            if os.path.getsize(os.path.join(local, "big.bin")) != size:
                raise RuntimeError("the client's download has the wrong size")
            shutil.rmtree(local)

            target = os.path.join(self.work, "curl-big.bin")
            anchor.append(self.timed(lambda: self.curl("-o", target, self.url(DAV + "down/big.bin"))))
            if os.path.getsize(target) != size:
                raise RuntimeError("curl's download has the wrong size")
            os.unlink(target)

            if os.access(self.qtget, os.X_OK):
                cmd = [self.qtget, self.url(DAV + "down/big.bin"), USER, PASSWORD, target]
                if self.certificate:
                    cmd.append(self.certificate)
                qt.append(self.timed(lambda: subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)))
                if os.path.getsize(target) != size:
                    raise RuntimeError("the plain Qt GET has the wrong size")
                os.unlink(target)

            if self.has_rclone():
                rclone.append(self.timed_rclone("copyto", "kz:down/big.bin", target)[0])
                if os.path.getsize(target) != size:
                    raise RuntimeError("rclone's download has the wrong size")
                os.unlink(target)
        return Row("download %d MiB" % self.args.size_mib, client, anchor, rclone=rclone,
                   extra=[("plain Qt GET", qt)] if qt else [])

    def synced_tree(self):
        """The local folder of a synced tree of --tree-files files, made and primed on first use."""
        if self.tree is None:
            server_tree = self.server_file("tree")
            self.make_tree(server_tree, self.args.tree_files)
            self.rescan()
            local = os.path.join(self.work, "tree")
            subprocess.run(["cp", "-a", server_tree, local], check=True)
            self.run_client("prime", local, "tree")
            items = self.run_client("sync", local, "tree")["items"]
            if items != 0:
                raise RuntimeError("the primed tree still has %d items to sync" % items)
            self.tree = local
        return self.tree

    def rclone_synced_tree(self):
        """rclone's own copy of the synced tree, on which a first rclone run found nothing to do."""
        if self.rclone_tree is None:
            tree = os.path.join(self.work, "rclone-tree")
            subprocess.run(["cp", "-a", self.synced_tree(), tree], check=True)
            self.rclone("copy", "kz:tree", tree)
            self.rclone_tree = tree
        return self.rclone_tree

    def nochange_pairs(self, name):
        local = self.synced_tree()
        rclone_tree = self.rclone_synced_tree() if self.has_rclone() else None
        client, anchor, rclone = [], [], []
        propfind = ["-X", "PROPFIND", "-H", "Depth: 0", "-o", "/dev/null", self.url(DAV + "tree")]
        for _ in range(self.args.repeat):
            client.append(self.run_client("sync", local, "tree"))
            if client[-1]["items"] != 0:
                raise RuntimeError("a no-change run had %d items to sync" % client[-1]["items"])

            def anchor_run():
                subprocess.run(["find", local, "-printf", "%s %T@\n"], check=True, stdout=subprocess.DEVNULL)
                self.curl(*propfind)

            anchor.append(self.timed(anchor_run))

            if rclone_tree:
                times, log = self.timed_rclone("copy", "kz:tree", rclone_tree)
                if re.search(r": (Copied|Updated)", log):
                    raise RuntimeError("rclone's no-change run changed files:\n" + log[-2000:])
                rclone.append(times)
        return Row(name, client, anchor, rclone=rclone)

    def row_nochange(self):
        return self.nochange_pairs("no-change run, %d files in 1,000 folders" % self.args.tree_files)

    def row_nochangebusy(self):
        self.synced_tree()
        if self.has_rclone():
            self.rclone_synced_tree()
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(self.args.busy)]
        try:
            time.sleep(1)
            return self.nochange_pairs("no-change run, %d files, beside %d busy processes"
                                       % (self.args.tree_files, self.args.busy))
        finally:
            for p in busy:
                p.kill()
            for p in busy:
                p.wait()

    def row_manyruns(self):
        local = self.synced_tree()
        figures = self.run_client("sync", local, "tree", runs=self.args.runs)
        times = [float(t) for t in figures["run_seconds"].split(",")]
        if len(times) != self.args.runs:
            raise RuntimeError("the client made %d of %d runs" % (len(times), self.args.runs))
        return ManyRuns("%d no-change runs of %d files in one process" % (self.args.runs, self.args.tree_files),
                        figures, times)

    def row_smalldown(self):
        count = self.args.small_files
        self.make_small(self.server_file("small"), count)
        self.rescan()
        names = sorted(os.listdir(self.server_file("small")))
        client, anchor, rclone = [], [], []
        for _ in range(self.args.repeat):
            local = self.fresh("smalldown")
            client.append(self.run_client("sync", local, "small"))
            if len(os.listdir(local)) != count:
                raise RuntimeError("the client downloaded %d of %d files" % (len(os.listdir(local)), count))
            shutil.rmtree(local)

            target = self.fresh("curldown")
            config = os.path.join(self.work, "down.curlrc")
            with open(config, "w") as f:
                for n in names:
                    f.write('url = "%s"\noutput = "%s"\n' % (self.url(DAV + "small/" + n), os.path.join(target, n)))
            anchor.append(self.timed(lambda: self.curl("-Z", "--parallel-max", "8", "-K", config)))
            if len(os.listdir(target)) != count:
                raise RuntimeError("curl downloaded %d of %d files" % (len(os.listdir(target)), count))
            shutil.rmtree(target)

            if self.has_rclone():
                target = self.fresh("rclonedown")
                rclone.append(self.timed_rclone("copy", "kz:small", target)[0])
                if len(os.listdir(target)) != count:
                    raise RuntimeError("rclone downloaded %d of %d files" % (len(os.listdir(target)), count))
                shutil.rmtree(target)
        return Row("download %d x 4 KiB" % count, client, anchor, rclone=rclone)

    def row_smallup(self):
        count = self.args.small_files
        source = os.path.join(self.work, "smallsource")
        self.make_small(source, count)
        names = sorted(os.listdir(source))
        client, anchor, rclone = [], [], []
        for rep in range(self.args.repeat):
            local = self.fresh("smallup")
            for n in names:
                os.link(os.path.join(source, n), os.path.join(local, n))
            remote = "smallup-c%d" % rep
            assert self.dav("MKCOL", remote) == 201
            client.append(self.run_client("sync", local, remote))
            if len(os.listdir(self.server_file(remote))) != count:
                raise RuntimeError("the client uploaded %d of %d files" % (len(os.listdir(self.server_file(remote))), count))
            self.dav("DELETE", remote)
            shutil.rmtree(local)

            folder = "smallup-a%d" % rep
            assert self.dav("MKCOL", folder) == 201
            config = os.path.join(self.work, "up.curlrc")
            with open(config, "w") as f:
                for n in names:
                    f.write('upload-file = "%s"\nurl = "%s"\noutput = "/dev/null"\n'
                            % (os.path.join(source, n), self.url(DAV + folder + "/" + n)))
            anchor.append(self.timed(lambda: self.curl("-Z", "--parallel-max", "8", "-K", config)))
            if len(os.listdir(self.server_file(folder))) != count:
                raise RuntimeError("curl uploaded %d of %d files" % (len(os.listdir(self.server_file(folder))), count))
            self.dav("DELETE", folder)

            if self.has_rclone():
                folder = "smallup-r%d" % rep
                rclone.append(self.timed_rclone("copy", source, "kz:" + folder)[0])
                if len(os.listdir(self.server_file(folder))) != count:
                    raise RuntimeError("rclone uploaded %d of %d files" % (len(os.listdir(self.server_file(folder))), count))
                self.dav("DELETE", folder)
        return Row("upload %d x 4 KiB" % count, client, anchor, rclone=rclone)

    def row_firstsync(self):
        files = self.args.first_files
        server_tree = self.server_file("first")
        self.make_tree(server_tree, files)
        self.rescan()
        paths = sorted(os.path.relpath(os.path.join(d, f), server_tree)
                       for d, _, names in os.walk(server_tree) for f in names)
        config = os.path.join(self.work, "first.curlrc")
        client, anchor, rclone = [], [], []
        for _ in range(self.args.repeat):
            local = self.fresh("first")
            client.append(self.run_client("sync", local, "first"))
            got = sum(len(names) for _, _, names in os.walk(local))
            if got != len(paths):
                raise RuntimeError("the client downloaded %d of %d files" % (got, len(paths)))
            shutil.rmtree(local)

            target = self.fresh("curlfirst")
            with open(config, "w") as f:
                for p in paths:
                    f.write('url = "%s"\noutput = "%s"\n' % (self.url(DAV + "first/" + p), os.path.join(target, p)))
            anchor.append(self.timed(lambda: self.curl("-Z", "--parallel-max", "8", "--create-dirs", "-K", config)))
            got = sum(len(names) for _, _, names in os.walk(target))
            if got != len(paths):
                raise RuntimeError("curl downloaded %d of %d files" % (got, len(paths)))
            shutil.rmtree(target)

            if self.has_rclone():
                target = self.fresh("rclonefirst")
                rclone.append(self.timed_rclone("copy", "kz:first", target)[0])
                got = sum(len(names) for _, _, names in os.walk(target))
                if got != len(paths):
                    raise RuntimeError("rclone downloaded %d of %d files" % (got, len(paths)))
                shutil.rmtree(target)
        return Row("first sync, %d small files in 1,000 folders" % len(paths), client, anchor, rclone=rclone)

    # ---- the run --------------------------------------------------------------------------------

    def run(self):
        if not os.access(self.client, os.X_OK):
            sys.exit("%s is missing: build the project first (scripts/build)" % self.client)
        rows = [r for r in self.args.rows.split(",") if r]
        for r in rows:
            if r not in ROWS:
                sys.exit("unknown row %r (rows: %s)" % (r, ", ".join(ROWS)))
        if self.args.no_rclone:
            print("rclone: left out (--no-rclone); its columns stay empty")
        elif shutil.which("rclone") is None:
            print("rclone: not installed (Debian package rclone); its columns stay empty")
        else:
            version = subprocess.run(["rclone", "version"], stdout=subprocess.PIPE).stdout.decode().split("\n")[0]
            print("rclone: %s" % version)
        print("load before: %s" % os.getloadavg().__repr__())
        sys.stdout.flush()
        with DevServerProcess(users=((USER, PASSWORD),), https=self.args.tls) as server:
            self.server = server
            if self.args.tls:
                self.certificate = os.path.join(server.data_dir, "cert.pem")
            print("server: %s" % server.url.split(":")[0])
            if "upload" in rows or "download" in rows:
                self.big = self.make_big()
            print(Row.header)
            for r in rows:
                getattr(self, "row_" + r)().print()
                sys.stdout.flush()
        print("load after: %s" % os.getloadavg().__repr__())
        if os.access(self.activity, os.X_OK):
            print("\nactivity list (%s):" % os.path.basename(self.activity))
            sys.stdout.flush()
            subprocess.run([self.activity], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


class Row:
    """Pairs of one row: the client's figures (dicts of run_client), the anchor's (wall, cpu) pairs and rclone's
    (none when it did not run), with further (label, [(wall, cpu)]) rows compared to the same anchor."""

    header = ("| work | wall: client min / median | anchor min / median | client ÷ anchor (min, median) "
              "| rclone min / median | client ÷ rclone (min, median) | CPU (median): client / anchor / rclone "
              "| CPU ÷ anchor | client's own run (median) | client peak memory |\n"
              "|---|---|---|---|---|---|---|---|---|---|")

    def __init__(self, work, client, anchor, rclone=(), extra=()):
        self.work, self.client, self.anchor, self.rclone, self.extra = work, client, anchor, rclone, extra

    @staticmethod
    def spread(samples):
        return min(samples), statistics.median(samples)

    @classmethod
    def line(cls, work, wall, cpu, anchor, rclone, rest):
        cmin, cmed = cls.spread(wall)
        amin, amed = cls.spread([a[0] for a in anchor])
        ccpu, acpu = statistics.median(cpu), statistics.median([a[1] for a in anchor])
        if rclone:
            rmin, rmed = cls.spread([r[0] for r in rclone])
            rcols = "%.2f / %.2f s | %.2f×, %.2f×" % (rmin, rmed, cmin / rmin, cmed / rmed)
            rcpu = "%.2f s" % statistics.median([r[1] for r in rclone])
        else:
            rcols, rcpu = "— | —", "—"
        print("| %s | %.2f / %.2f s | %.2f / %.2f s | %.2f×, %.2f× | %s | %.2f / %.2f / %s | %.2f× | %s |"
              % (work, cmin, cmed, amin, amed, cmin / amin, cmed / amed, rcols, ccpu, acpu, rcpu, ccpu / acpu, rest))

    def print(self):
        self.line(self.work, [c["wall"] for c in self.client], [c["cpu"] for c in self.client], self.anchor,
                  self.rclone, "%.2f s | %.0f MB" % (statistics.median(c["run"] for c in self.client),
                                                     max(c["rss"] for c in self.client)))
        for label, samples in self.extra:
            self.line("%s: %s" % (self.work, label), [s[0] for s in samples], [s[1] for s in samples],
                      self.anchor, self.rclone, "— | —")


class ManyRuns:
    """Many runs in one client process: no anchor; the runs' times and the memory after the first and last."""

    def __init__(self, work, figures, times):
        self.work, self.figures, self.times = work, figures, times

    def print(self):
        f = self.figures
        print("| %s | %.2f s (process) | — | — | — | — | %.2f s per run | — | median %.2f s (first %.2f, last %.2f) "
              "| %.0f MB (after one run: %.0f MB) |"
              % (self.work, f["wall"], f["cpu"] / len(self.times), statistics.median(self.times), self.times[0],
                 self.times[-1], f["rss"], int(f["first_peak_rss_kb"]) / 1024.0))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=1024, help="size of the large file (default 1024)")
    p.add_argument("--repeat", type=int, default=3, help="pairs per row (default 3)")
    p.add_argument("--tree-files", type=int, default=100000, help="files of the no-change tree (default 100000)")
    p.add_argument("--small-files", type=int, default=1000, help="files of the small-file rows (default 1000)")
    p.add_argument("--first-files", type=int, default=100000,
                   help="files of the first-sync row, in 1,000 folders (default 100000)")
    p.add_argument("--runs", type=int, default=40, help="runs of the many-runs row (default 40)")
    p.add_argument("--busy", type=int, default=os.cpu_count(),
                   help="CPU-bound processes beside the busy no-change row (default: one per core)")
    p.add_argument("--rows", default=",".join(ROWS), help="rows to run, of: " + ", ".join(ROWS))
    p.add_argument("--tls", action="store_true", help="serve HTTPS; the client and curl trust its certificate")
    p.add_argument("--no-rclone", action="store_true", help="leave rclone out of the rows")
    p.add_argument("--build", help="build directory (default: build/ of the checkout)")
    bench = Bench(p.parse_args())
    try:
        bench.run()
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
