#!/usr/bin/env python3
"""Memory and time of large and hostile listings, served by the tests'
scripted server and read through a real mount. Prints; asserts nothing.

For each case: the mount time (start of the program to the mount serving a
stat), and the program's peak resident memory (VmHWM) and resident memory
(VmRSS) once the listing has been read.

  million   a root listing of 1,000,000 one-byte files
  endless   a subdirectory whose listing never ends (stops at max_listing_mb)
  long      a subdirectory listing one file with a 500 MB name
  root      an endless root listing: the program ends with status 5 (peak
            as GNU time reports it)

Needs root (mounts) and /usr/bin/time. Usage: bench/listing_memory.py [build-dir]
"""

import json
import os
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build")
DRAVIK = os.path.join(BUILD, "dravik")
SERVER = os.path.join(REPO, "tests", "support", "scripted_server.py")
ENDLESS = {"head": "[", "item": '{"name": "again", "type": "file", "size": 1},'}
SUB = '[{"name": "sub", "type": "directory"}]'


def start_server(work, routes):
    path = os.path.join(work, "scenario.json")
    with open(path, "w") as f:
        json.dump({"routes": routes}, f)
    server = subprocess.Popen([sys.executable, SERVER, path], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline().split()[1])
    return server, "http://127.0.0.1:%d" % port


def memory(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                values[key] = int(rest.split()[0]) // 1024
    return values


def mounted(mnt):
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == mnt for line in f)


def run_case(name, routes, command=None):
    with tempfile.TemporaryDirectory(prefix="dravik-listing-") as work:
        server, url = start_server(work, routes)
        mnt = os.path.join(work, "mnt")
        os.mkdir(mnt)
        conf = os.path.join(work, "dravik.toml")
        with open(conf, "w") as f:
            f.write('server = "%s"\nmountpoint = "%s"\n' % (url, mnt))
        env = dict(os.environ, DRAVIK_LOG="warn", DRAVIK_LOG_STYLE="never")
        try:
            if command is None:
                # The program ends by itself: GNU time reports its peak.
                started = time.monotonic()
                result = subprocess.run(["/usr/bin/time", "-f", "%M", DRAVIK, "-c", conf], env=env,
                                        capture_output=True, text=True, timeout=600)
                peak = int(result.stderr.strip().splitlines()[-1]) // 1024
                print("%-8s status %d after %.1f s, peak %d MiB" % (
                    name, result.returncode, time.monotonic() - started, peak))
                return
            started = time.monotonic()
            dravik = subprocess.Popen([DRAVIK, "-c", conf], env=env, stderr=subprocess.DEVNULL)
            while not (mounted(mnt) and subprocess.run(["stat", mnt], capture_output=True).returncode == 0):
                if dravik.poll() is not None:
                    print("%-8s the program ended with status %d" % (name, dravik.returncode))
                    return
                time.sleep(0.02)
            mount_time = time.monotonic() - started
            at_mount = memory(dravik.pid)
            outcome = ""
            if command:
                done = subprocess.run(command(mnt), capture_output=True, text=True, timeout=600)
                outcome = ", %s: status %d" % (" ".join(command("MNT")), done.returncode)
            # The kernel releases a directory ls has closed in the
            # background; its snapshot goes with that release.
            time.sleep(2)
            after = memory(dravik.pid)
            print("%-8s mounted in %.2f s (peak %d MiB)%s; peak %d MiB, resident %d MiB" % (
                name, mount_time, at_mount["VmHWM"], outcome, after["VmHWM"], after["VmRSS"]))
            dravik.terminate()
            dravik.wait(timeout=30)
        finally:
            if mounted(mnt):
                subprocess.run(["fusermount3", "-u", "-q", "-z", "--", mnt])
            server.kill()
            server.wait()


def main():
    if not os.access(DRAVIK, os.X_OK):
        sys.exit("build dravik first (cmake --build build)")
    run_case("million", [{"path": "//", "listing_files": 1000000}], 
             command=lambda m: ["stat", "-c", "%s", m + "/f999999"])
    run_case("endless", [{"path": "//", "body": SUB}, {"path": "//sub/", "endless": ENDLESS}],
             command=lambda m: ["ls", m + "/sub"])
    run_case("long", [{"path": "//", "body": SUB}, {"path": "//sub/", "long_name": 500 * 1000 * 1000}],
             command=lambda m: ["ls", m + "/sub"])
    run_case("root", [{"path": "//", "endless": ENDLESS}])


if __name__ == "__main__":
    main()
