#!/usr/bin/env python3
"""What a mount keeps in memory for a large tree, served by a generating
server of its own and read through a real mount. Prints; asserts nothing.

The server lists a root of D directories, each of 10,000 files; every
file's name carries the server's generation, which GET /__next moves on,
so that every name changes at once (a build server's dated artefacts,
rotated logs). For each size (1,000,000 and 10,000,000 names by default):

  once      resident memory at mount and after one traversal (find -type f),
            and the memory per listed file it comes to
  again     the time of a second traversal, listings still good
  unbounded the same two with max_metadata_mb = 0 (no budget)
  changed   resident memory after each of ten traversals with every name
            changed between them (metadata_ttl = 1), and the last against
            the first
  budget    with max_metadata_mb = 256: resident memory after a traversal,
            the names it found, and the sizes of a sample of files (stat)
            against the server's

and (--endless) a tree without end, whose every directory lists 4
subdirectories and 1,000 files, below /e: resident memory while find goes
down it (--seconds, 60 by default), with max_metadata_mb = 64, and the
depth it reached.

Every mount serves through /dev/fuse, or with --transport ring over
io_uring (the kernel's enable_uring is turned on while the mount starts,
under the lock the tests take, and put back as found).

Needs root (mounts). Usage:
  bench/metadata_memory.py [build-dir] [--sizes 1000000,10000000] [--cases once,again,changed,budget]
  bench/metadata_memory.py [build-dir] --usr-lib   (find over nginx serving /usr/lib)
"""

import argparse
import fcntl
import http.server
import json
import os
import random
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FILES = 10000
MTIME = "Tue, 02 Jun 2020 14:05:59 GMT"


def endless_listing(depth):
    """A directory of the tree without end: four below it, and files whose
    names tell the level (a level listing what the one above does would be
    a link back to it)."""
    return json.dumps([{"name": "s%d" % i, "type": "directory", "mtime": MTIME} for i in range(4)] +
                      [{"name": "f%d-%04d" % (depth, i), "type": "file", "mtime": MTIME, "size": i}
                       for i in range(1000)], separators=(",", ":")).encode()


def name_of(generation, i):
    return "g%d-file-%05d.dat" % (generation, i)


def size_of(i):
    return (i * 7919) % 100000


class Tree:
    """The generated tree: its directories, and the listing every one of
    them gives for the current generation (made once per generation)."""

    def __init__(self, directories, endless=False):
        self.directories = directories
        self.generation = 0
        self.lock = threading.Lock()
        self.bodies = {}
        names = ["e"] if endless else ["d%04d" % d for d in range(directories)]
        self.root = self.encode([{"name": name, "type": "directory", "mtime": MTIME} for name in names])

    @staticmethod
    def encode(entries):
        return json.dumps(entries, separators=(",", ":")).encode()

    def listing(self):
        with self.lock:
            generation = self.generation
            body = self.bodies.get(generation)
            if body is None:
                body = self.encode([{"name": name_of(generation, i), "type": "file", "mtime": MTIME,
                                     "size": size_of(i)} for i in range(FILES)])
                self.bodies = {generation: body}
            return body

    def next_generation(self):
        with self.lock:
            self.generation += 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        tree = self.server.tree
        path = self.path.strip("/")
        if path == "__next":
            tree.next_generation()
            body = b"next\n"
        elif path == "":
            body = tree.root
        elif path.startswith("d") and "/" not in path and int(path[1:]) < tree.directories:
            body = tree.listing()
        elif path == "e" or path.startswith("e/"):
            body = endless_listing(path.count("/"))
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


URING_PARAMETER = "/sys/module/fuse/parameters/enable_uring"
URING_LOCK = "/tmp/dravik-enable_uring.lock"


class UringOn:
    """enable_uring at Y while a ring mount starts (a mount keeps the ring it
    started with), under the tests' lock, held alone; the value found is
    kept in the lock file meanwhile, for the next holder should this one
    die, and put back after."""

    def __enter__(self):
        self.fd = os.open(URING_LOCK, os.O_RDWR | os.O_CREAT, 0o644)
        deadline = time.monotonic() + 300
        while True:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    sys.exit("the enable_uring lock was held for 5 minutes")
                time.sleep(0.05)
        kept = os.pread(self.fd, 1, 0)
        if kept in (b"Y", b"N"):
            self.write(kept.decode())
        with open(URING_PARAMETER) as f:
            self.found = f.read().strip()
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, self.found[:1].encode(), 0)
        self.write("Y")
        return self

    @staticmethod
    def write(value):
        with open(URING_PARAMETER, "w") as f:
            f.write(value + "\n")

    def __exit__(self, *exc):
        self.write(self.found)
        os.ftruncate(self.fd, 0)
        os.close(self.fd)  # and with it the lock


def mounted(mnt):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == mnt for line in f)


class Mount:
    transport = "device"

    def __init__(self, dravik, url, extra=""):
        self.work = tempfile.mkdtemp(prefix="dravik-metadata-")
        self.mnt = os.path.join(self.work, "mnt")
        os.mkdir(self.mnt)
        conf = os.path.join(self.work, "dravik.toml")
        with open(conf, "w") as f:
            f.write('server = "%s"\nmountpoint = "%s"\ntransport = "%s"\n%s' % (url, self.mnt, self.transport, extra))
        self.log = open(os.path.join(self.work, "dravik.log"), "w")
        env = dict(os.environ, DRAVIK_LOG="info", DRAVIK_LOG_STYLE="never")
        if self.transport == "ring":
            with UringOn():
                self.start(dravik, conf, env)
        else:
            self.start(dravik, conf, env)

    def start(self, dravik, conf, env):
        self.process = subprocess.Popen([dravik, "-c", conf], env=env, stderr=self.log)
        deadline = time.monotonic() + 60
        while not (mounted(self.mnt) and subprocess.run(["stat", self.mnt], capture_output=True).returncode == 0):
            if self.process.poll() is not None or time.monotonic() > deadline:
                sys.exit("the mount did not come up; see %s" % self.log.name)
            time.sleep(0.05)

    def serving(self):
        """The line saying which transport serves the mount."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for text in self.log_text().splitlines():
                if "Serving requests" in text:
                    return text[text.index("Serving requests"):]
            time.sleep(0.05)
        return "(no line says how requests are served)"

    def rss_mib(self):
        return status_kib(self.process.pid, "VmRSS") / 1024

    def peak_mib(self):
        return status_kib(self.process.pid, "VmHWM") / 1024

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
        if mounted(self.mnt):
            subprocess.run(["fusermount3", "-u", "-q", "-z", "--", self.mnt])
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)


def traverse(mnt):
    """find -type f over the mount: (seconds, names found)."""
    started = time.monotonic()
    out = subprocess.run(["find", mnt, "-type", "f"], capture_output=True, text=True, check=False).stdout
    return time.monotonic() - started, out.count("\n")


def line(label, value):
    print("%-62s %s" % (label, value), flush=True)


def serve(directories, endless=False):
    server = Server(("127.0.0.1", 0), Handler)
    server.tree = Tree(directories, endless)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


def next_generation(url):
    subprocess.run(["curl", "-s", "-o", "/dev/null", url + "/__next"], check=True)


def run_size(dravik, names, cases):
    directories = names // FILES
    server, url = serve(directories)
    label = "%s names (%d directories of %d)" % (format(names, ","), directories, FILES)
    print("== %s, over the %s" % (label, Mount.transport), flush=True)
    try:
        for budget in [""] * ("once" in cases or "again" in cases) + ["max_metadata_mb = 0\n"] * ("unbounded" in cases):
            mount = Mount(dravik, url, budget)
            if not budget:
                line(mount.serving(), "")
            if budget:
                line("max_metadata_mb = 0:", "")
            try:
                base = mount.rss_mib()
                seconds, found = traverse(mount.mnt)
                after = mount.rss_mib()
                line("RSS at mount / after one traversal (MiB)", "%.0f / %.0f (%d names, %.1f s)" %
                     (base, after, found, seconds))
                line("memory per listed file (bytes, RSS growth)", "%.0f" % ((after - base) * 2**20 / names))
                if "budget reached" in mount.log_text():
                    line("  (the default budget was reached: listings were dropped)", "")
                if "again" in cases or budget:
                    seconds, found = traverse(mount.mnt)
                    line("second traversal, listings still good (s)", "%.1f (%d names)" % (seconds, found))
            finally:
                mount.close()
        if "changed" in cases:
            mount = Mount(dravik, url, "metadata_ttl = 1\n")
            try:
                base = mount.rss_mib()
                figures = []
                for _ in range(10):
                    traverse(mount.mnt)
                    figures.append(mount.rss_mib())
                    next_generation(url)
                    time.sleep(1.1)
                line("RSS after each of 10 traversals, every name changed (MiB)",
                     " ".join("%.0f" % f for f in figures))
                line("  last / first (growth above the RSS at mount)", "%.2f (%.2f)" %
                     (figures[-1] / figures[0], (figures[-1] - base) / max(figures[0] - base, 1e-9)))
            finally:
                mount.close()
        if "budget" in cases:
            mount = Mount(dravik, url, "max_metadata_mb = 256\n")
            try:
                base = mount.rss_mib()
                seconds, found = traverse(mount.mnt)
                after = mount.rss_mib()
                line("max_metadata_mb = 256: RSS at mount / after / peak (MiB)", "%.0f / %.0f / %.0f (%.1f s)" %
                     (base, after, mount.peak_mib(), seconds))
                line("  names found / expected", "%d / %d" % (found, names))
                generation = server.tree.generation
                rng = random.Random(7)
                wrong = 0
                sample = 2000
                for _ in range(sample):
                    d, i = rng.randrange(directories), rng.randrange(FILES)
                    path = os.path.join(mount.mnt, "d%04d" % d, name_of(generation, i))
                    try:
                        if os.stat(path).st_size != size_of(i):
                            wrong += 1
                    except OSError:
                        wrong += 1
                line("  sizes of %d sampled files (stat) wrong or missing" % sample, "%d" % wrong)
                line("  RSS after the sample (MiB)", "%.0f" % mount.rss_mib())
                dropped = "budget reached" in mount.log_text()
                line("  budget INFO line", "yes" if dropped else "no")
            finally:
                mount.close()
    finally:
        server.shutdown()


def usr_lib(dravik, timeout):
    """nginx serving /usr/lib (it follows symbolic links) and find through the mount."""
    work = tempfile.mkdtemp(prefix="dravik-usrlib-")
    try:
        port = __import__("socket").socket()
        port.bind(("127.0.0.1", 0))
        number = port.getsockname()[1]
        port.close()
        os.makedirs(os.path.join(work, "logs"))
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write("""daemon off; master_process off; pid %(w)s/nginx.pid; error_log %(w)s/logs/error.log;
events {}
http { access_log off; client_body_temp_path %(w)s/body; proxy_temp_path %(w)s/proxy;
  fastcgi_temp_path %(w)s/fastcgi; uwsgi_temp_path %(w)s/uwsgi; scgi_temp_path %(w)s/scgi;
  server { listen 127.0.0.1:%(p)d; root /usr/lib; index .dravik-no-index;
    location / { autoindex on; autoindex_format json; } } }
""" % {"w": work, "p": number})
        nginx = subprocess.Popen(["nginx", "-p", work, "-c", os.path.join(work, "nginx.conf")])
        time.sleep(0.5)
        mount = Mount(dravik, "http://127.0.0.1:%d" % number)
        try:
            started = time.monotonic()
            peak = 0
            finder = subprocess.Popen(["find", mount.mnt, "-type", "f"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            out, err = "", ""
            try:
                out, err = finder.communicate(timeout=timeout)
                ended = "ended, status %d" % finder.returncode
            except subprocess.TimeoutExpired:
                finder.kill()
                out, err = finder.communicate()
                ended = "stopped after %d s" % timeout
            seconds = time.monotonic() - started
            peak = mount.peak_mib()
            loops = sum(1 for l in err.splitlines() if "Too many levels of symbolic links" in l)
            deepest = max((l.count("/") for l in out.splitlines()), default=0) - mount.mnt.count("/")
            line("/usr/lib: find -type f", "%s in %.1f s" % (ended, seconds))
            line("  files found / deepest level / loops reported / other errors", "%d / %d / %d / %d" %
                 (out.count("\n"), deepest, loops, len(err.splitlines()) - loops))
            line("  dravik RSS / peak (MiB)", "%.0f / %.0f" % (mount.rss_mib(), peak))
            local = subprocess.run(["find", "-L", "/usr/lib", "-type", "f"], capture_output=True, text=True)
            # nginx lists no name that starts with a dot.
            line("  find -L /usr/lib -type f: files (not below a dot) / loops reported", "%d / %d" % (
                sum(1 for l in local.stdout.splitlines() if "/." not in l),
                sum(1 for l in local.stderr.splitlines() if "loop" in l)))
        finally:
            mount.close()
            nginx.terminate()
            nginx.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def endless(dravik, seconds):
    server, url = serve(0, endless=True)
    mount = Mount(dravik, url, "max_metadata_mb = 64\n")
    try:
        finder = subprocess.Popen(["find", os.path.join(mount.mnt, "e"), "-type", "d"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        deepest = [0]

        def read_on():
            for found in finder.stdout:
                deepest[0] = max(deepest[0], found.count("/s"))

        reader = threading.Thread(target=read_on, daemon=True)
        reader.start()
        figures = []
        for _ in range(seconds // 10):
            time.sleep(10)
            figures.append(mount.rss_mib())
        finder.kill()
        finder.wait()
        reader.join(timeout=10)
        line("tree without end, max_metadata_mb = 64: RSS every 10 s (MiB)", " ".join("%.0f" % f for f in figures))
        line("  peak (MiB) / depth reached", "%.0f / %d" % (mount.peak_mib(), deepest[0]))
    finally:
        mount.close()
        server.shutdown()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(REPO, "build"))
    parser.add_argument("--sizes", default="1000000,10000000")
    parser.add_argument("--cases", default="once,again,unbounded,changed,budget")
    parser.add_argument("--usr-lib", action="store_true")
    parser.add_argument("--endless", action="store_true")
    parser.add_argument("--seconds", type=int, default=60, help="how long find goes down the tree without end")
    parser.add_argument("--timeout", type=int, default=600, help="seconds find may take over /usr/lib")
    parser.add_argument("--transport", choices=["device", "ring"], default="device")
    args = parser.parse_args()
    Mount.transport = args.transport
    dravik = os.path.join(args.build, "dravik")
    if not os.access(dravik, os.X_OK):
        sys.exit("build dravik first (cmake --build build)")
    if args.usr_lib:
        usr_lib(dravik, args.timeout)
        return
    if args.endless:
        endless(dravik, args.seconds)
        return
    cases = set(args.cases.split(","))
    for names in (int(n) for n in args.sizes.split(",")):
        run_size(dravik, names, cases)


if __name__ == "__main__":
    main()
