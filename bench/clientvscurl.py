#!/usr/bin/env python3
"""The sync client next to curl on the same files, against one development server over loopback.

Each row runs the client (build/bin/bench/benchclient: one sync run of a folder with the program's engine,
journal and default settings) and an anchor made of standard tools, back to back, --repeat times, and prints
min / median seconds of both and their ratio, with the client's peak resident memory:

  upload N MiB     client: a new local file in an empty synced folder
                   anchor: sha1sum of the file (the checksum the final MOVE carries), MKCOL of an upload folder,
                   one curl sending 10,000,000-byte chunks one after another on one connection, MOVE of
                   ".file" with KZ-Checksum, KZ-Total-Length and X-KZ-Mtime
  download N MiB   client: a new remote file into an empty local folder; anchor: curl GET into a file
  no-change run    client: a run over a synced tree where nothing changed (a full local walk, as after a
                   start); anchor: find stating every entry of the tree, then one PROPFIND of the folder
  download/upload 1,000 x 4 KiB
                   client: one run; anchor: curl -Z --parallel-max 8 with one URL per file

With --tls the server speaks HTTPS with its self-signed certificate, which curl takes as its CA and the client as
a certificate its user approved; the rows are the same.

The program timing the client measures its sync run only (the account is set up before); curl and find are
timed as whole processes. Speed belongs here, never in the tests. The activity-list program, when built, runs
last and prints its own figures.
"""

import argparse
import os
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
ROWS = ("upload", "download", "nochange", "smalldown", "smallup")


class Bench:
    def __init__(self, args):
        self.args = args
        build = args.build or os.path.join(ROOT, "build")
        self.client = os.path.join(build, "bin", "bench", "benchclient")
        self.activity = os.path.join(build, "bin", "bench", "benchactivitylist")
        self.work = tempfile.mkdtemp(prefix="clientvscurl-")
        self.server = None
        self.certificate = None
        self.serial = 0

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

    def run_client(self, command, local, remote):
        journal = os.path.join(os.path.dirname(local), os.path.basename(local) + ".db")
        cmd = [self.client, self.server.url, USER, PASSWORD, command, local, journal, remote]
        if self.certificate:
            cmd.append(self.certificate)
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        figures = dict(kv.split("=", 1) for kv in out.stdout.decode().split())
        if out.returncode != 0 or figures.get("success") != "1":
            raise RuntimeError("client %s of %s failed: %s %s" % (command, remote, out.stdout.decode(),
                                                                  out.stderr.decode()[-2000:]))
        return float(figures["seconds"]), int(figures["peak_rss_kb"]) / 1024.0, int(figures["items"])

    @staticmethod
    def timed(fn):
        start = time.monotonic()
        fn()
        return time.monotonic() - start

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
        client, anchor, rss = [], [], []
        for rep in range(self.args.repeat):
            local = self.fresh("up")
            os.link(big, os.path.join(local, "big.bin"))
            remote = "up-c%d" % rep
            assert self.dav("MKCOL", remote) == 201
            seconds, peak, _ = self.run_client("sync", local, remote)
            if os.path.getsize(self.server_file(remote + "/big.bin")) != size:
                raise RuntimeError("the client's upload has the wrong size")
            client.append(seconds)
            rss.append(peak)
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
        return "upload %d MiB" % self.args.size_mib, client, anchor, rss

    def row_download(self):
        big = self.big[0]
        size = os.path.getsize(big)
        os.makedirs(self.server_file("down"))
        shutil.copyfile(big, self.server_file("down/big.bin"))
        self.rescan()
        client, anchor, rss = [], [], []
        for _ in range(self.args.repeat):
            local = self.fresh("down")
            seconds, peak, _ = self.run_client("sync", local, "down")
            if os.path.getsize(os.path.join(local, "big.bin")) != size:
                raise RuntimeError("the client's download has the wrong size")
            client.append(seconds)
            rss.append(peak)
            shutil.rmtree(local)

            target = os.path.join(self.work, "curl-big.bin")
            anchor.append(self.timed(lambda: self.curl("-o", target, self.url(DAV + "down/big.bin"))))
            if os.path.getsize(target) != size:
                raise RuntimeError("curl's download has the wrong size")
            os.unlink(target)
        return "download %d MiB" % self.args.size_mib, client, anchor, rss

    def row_nochange(self):
        files = self.args.tree_files
        server_tree = self.server_file("tree")
        self.make_tree(server_tree, files)
        self.rescan()
        local = os.path.join(self.work, "tree")
        subprocess.run(["cp", "-a", server_tree, local], check=True)
        self.run_client("prime", local, "tree")
        _, _, items = self.run_client("sync", local, "tree")
        if items != 0:
            raise RuntimeError("the primed tree still has %d items to sync" % items)
        client, anchor, rss = [], [], []
        propfind = ["-X", "PROPFIND", "-H", "Depth: 0", "-o", "/dev/null", self.url(DAV + "tree")]
        for _ in range(self.args.repeat):
            seconds, peak, items = self.run_client("sync", local, "tree")
            client.append(seconds)
            rss.append(peak)

            def anchor_run():
                subprocess.run(["find", local, "-printf", "%s %T@\n"], check=True, stdout=subprocess.DEVNULL)
                self.curl(*propfind)

            anchor.append(self.timed(anchor_run))
        return "no-change run, %d files in 1,000 folders" % files, client, anchor, rss

    def row_smalldown(self):
        count = self.args.small_files
        self.make_small(self.server_file("small"), count)
        self.rescan()
        names = sorted(os.listdir(self.server_file("small")))
        client, anchor, rss = [], [], []
        for _ in range(self.args.repeat):
            local = self.fresh("smalldown")
            seconds, peak, items = self.run_client("sync", local, "small")
            if len(os.listdir(local)) != count:
                raise RuntimeError("the client downloaded %d of %d files" % (len(os.listdir(local)), count))
            client.append(seconds)
            rss.append(peak)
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
        return "download %d x 4 KiB" % count, client, anchor, rss

    def row_smallup(self):
        count = self.args.small_files
        source = os.path.join(self.work, "smallsource")
        self.make_small(source, count)
        names = sorted(os.listdir(source))
        client, anchor, rss = [], [], []
        for rep in range(self.args.repeat):
            local = self.fresh("smallup")
            for n in names:
                os.link(os.path.join(source, n), os.path.join(local, n))
            remote = "smallup-c%d" % rep
            assert self.dav("MKCOL", remote) == 201
            seconds, peak, _ = self.run_client("sync", local, remote)
            if len(os.listdir(self.server_file(remote))) != count:
                raise RuntimeError("the client uploaded %d of %d files" % (len(os.listdir(self.server_file(remote))), count))
            client.append(seconds)
            rss.append(peak)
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
        return "upload %d x 4 KiB" % count, client, anchor, rss

    # ---- the run --------------------------------------------------------------------------------

    def run(self):
        if not os.access(self.client, os.X_OK):
            sys.exit("%s is missing: build the project first (scripts/build)" % self.client)
        rows = [r for r in self.args.rows.split(",") if r]
        for r in rows:
            if r not in ROWS:
                sys.exit("unknown row %r (rows: %s)" % (r, ", ".join(ROWS)))
        print("load before: %s" % os.getloadavg().__repr__())
        sys.stdout.flush()
        with DevServerProcess(users=((USER, PASSWORD),), https=self.args.tls) as server:
            self.server = server
            if self.args.tls:
                self.certificate = os.path.join(server.data_dir, "cert.pem")
            print("server: %s" % server.url.split(":")[0])
            if "upload" in rows or "download" in rows:
                self.big = self.make_big()
            results = []
            for r in rows:
                results.append(getattr(self, "row_" + r)())
                print_row(*results[-1], header=len(results) == 1)
        print("load after: %s" % os.getloadavg().__repr__())
        if os.access(self.activity, os.X_OK):
            print("\nactivity list (%s):" % os.path.basename(self.activity))
            sys.stdout.flush()
            subprocess.run([self.activity], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))

    def cleanup(self):
        shutil.rmtree(self.work, ignore_errors=True)


def print_row(work, client, anchor, rss, header=False):
    if header:
        print("| work | client min / median | anchor min / median | ratio (min, median) | client peak memory |")
        print("|---|---|---|---|---|")
    cmin, cmed = min(client), statistics.median(client)
    amin, amed = min(anchor), statistics.median(anchor)
    print("| %s | %.2f / %.2f s | %.2f / %.2f s | %.2f×, %.2f× | %.0f MB |"
          % (work, cmin, cmed, amin, amed, cmin / amin, cmed / amed, max(rss)))
    sys.stdout.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--size-mib", type=int, default=1024, help="size of the large file (default 1024)")
    p.add_argument("--repeat", type=int, default=3, help="pairs per row (default 3)")
    p.add_argument("--tree-files", type=int, default=100000, help="files of the no-change tree (default 100000)")
    p.add_argument("--small-files", type=int, default=1000, help="files of the small-file rows (default 1000)")
    p.add_argument("--rows", default=",".join(ROWS), help="rows to run, of: " + ", ".join(ROWS))
    p.add_argument("--tls", action="store_true", help="serve HTTPS; the client and curl trust its certificate")
    p.add_argument("--build", help="build directory (default: build/ of the checkout)")
    bench = Bench(p.parse_args())
    try:
        bench.run()
    finally:
        bench.cleanup()


if __name__ == "__main__":
    main()
