#!/usr/bin/env bash
# Mounts a local nginx with dravik and prints, beside the same work done
# directly against nginx with curl: sequential read throughput, random 4 KiB
# reads per second, find over 10,000 files, ls -l of 10,000 files, and the
# resident memory per known file at 100,000 files. Prints; asserts nothing.
# Needs root (drops the page cache, mounts). Usage: bench/fs_bench.sh [build-dir]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
dravik="$build/dravik"
[ -x "$dravik" ] || { echo "build dravik first (cmake --build build)" >&2; exit 1; }

work="$(mktemp -d /tmp/dravik-bench.XXXXXX)"
tree="$work/tree"
mnt="$work/mnt"
mkdir -p "$tree" "$mnt" "$work/nginx/logs" "$work/nginx/tmp"
dravik_pid=""
cleanup() {
  [ -n "$dravik_pid" ] && kill "$dravik_pid" 2>/dev/null && wait "$dravik_pid" 2>/dev/null || true
  fusermount3 -u -q -z -- "$mnt" 2>/dev/null || true
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "Preparing the tree (1 GiB file, 10,000-file tree, 10,000-file directory, 100,000 files)..." >&2
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$tree/big.bin"
python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(100):                       # find: 100 directories of 100 files
    p = os.path.join(root, "tree", f"d{d:03}")
    os.makedirs(p)
    for f in range(100):
        open(os.path.join(p, f"file-{f:03}.dat"), "w").close()
os.makedirs(os.path.join(root, "flat"))    # ls -l: one directory of 10,000 files
for f in range(10000):
    open(os.path.join(root, "flat", f"file-{f:05}.dat"), "w").close()
for d in range(10):                         # memory: 100,000 files
    p = os.path.join(root, "mem", f"m{d}")
    os.makedirs(p)
    for f in range(10000):
        open(os.path.join(p, f"entry-{f:05}.dat"), "w").close()
PY

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat > "$work/nginx/nginx.conf" <<CONF
user root;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    root $tree;
    location / { autoindex on; autoindex_format json; }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf"
url="http://127.0.0.1:$port"

mount_dravik() {
  printf 'server = "%s"\nmountpoint = "%s"\n' "$url" "$mnt" > "$work/dravik.toml"
  DRAVIK_LOG=error "$dravik" -c "$work/dravik.toml" 2>"$work/dravik.log" &
  dravik_pid=$!
  for _ in $(seq 1 200); do
    grep -qs " $mnt " /proc/self/mounts && return 0
    sleep 0.05
  done
  echo "mount did not appear" >&2; cat "$work/dravik.log" >&2; exit 1
}
unmount_dravik() {
  kill "$dravik_pid"; wait "$dravik_pid" 2>/dev/null || true; dravik_pid=""
}
now() { date +%s.%N; }
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }

printf '%-44s %14s %14s %8s\n' "figure" "dravik" "direct" "ratio"
line() { printf '%-44s %14s %14s %8s\n' "$1" "$2" "$3" "$(ratio "$4" "$5")"; }

# Sequential read of 1 GiB.
mount_dravik
drop_caches
t0=$(now); cat "$mnt/big.bin" > /dev/null; t1=$(now)
fs_rate=$(python3 -c "print(1024 / ($t1 - $t0))")
t0=$(now); curl -s -o /dev/null "$url/big.bin"; t1=$(now)
direct_rate=$(python3 -c "print(1024 / ($t1 - $t0))")
line "sequential read 1 GiB (MiB/s)" "$(printf %.0f "$fs_rate")" "$(printf %.0f "$direct_rate")" "$fs_rate" "$direct_rate"
# The kernel sends reads of its readahead size (128 KiB by default): one
# request in flight at a time makes the rate a matter of round trips. The
# same read with the mount's readahead raised to 1 MiB (the largest read the
# kernel sends with 256 pages):
bdi="/sys/class/bdi/$(mountpoint -d "$mnt")/read_ahead_kb"
if [ -w "$bdi" ]; then
  default_ra=$(cat "$bdi")
  echo 1024 > "$bdi"
  drop_caches
  t0=$(now); cat "$mnt/big.bin" > /dev/null; t1=$(now)
  fs_rate_ra=$(python3 -c "print(1024 / ($t1 - $t0))")
  line "  ... with read_ahead_kb 1024 (MiB/s)" "$(printf %.0f "$fs_rate_ra")" "$(printf %.0f "$direct_rate")" "$fs_rate_ra" "$direct_rate"
  echo "$default_ra" > "$bdi"
fi

# Random 4 KiB reads with 8 readers.
random_reads() {  # mode path_or_url seconds readers
python3 - "$@" <<'PY'
import os, sys, time, random, http.client, multiprocessing
mode, target, seconds, readers = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
size = 1024 * 1024 * 1024
def worker(seed, out):
    rng = random.Random(seed); n = 0; deadline = time.time() + seconds
    if mode == "fs":
        fd = os.open(target, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_RANDOM)
        while time.time() < deadline:
            off = rng.randrange(0, size // 4096) * 4096
            assert len(os.pread(fd, 4096, off)) == 4096
            n += 1
    else:
        host, port = target.split(":")
        c = http.client.HTTPConnection(host, int(port))
        while time.time() < deadline:
            off = rng.randrange(0, size // 4096) * 4096
            c.request("GET", "/big.bin", headers={"Range": f"bytes={off}-{off + 4095}"})
            r = c.getresponse(); assert len(r.read()) == 4096
            n += 1
    out.put(n)
q = multiprocessing.Queue()
ps = [multiprocessing.Process(target=worker, args=(i, q)) for i in range(readers)]
[p.start() for p in ps]; total = sum(q.get() for _ in ps); [p.join() for p in ps]
print(total / seconds)
PY
}
drop_caches
fs_random=$(random_reads fs "$mnt/big.bin" 5 8)
direct_random=$(random_reads http "127.0.0.1:$port" 5 8)
line "random 4 KiB reads, 8 readers (reads/s)" "$(printf %.0f "$fs_random")" "$(printf %.0f "$direct_random")" "$fs_random" "$direct_random"
unmount_dravik

# find over 10,000 files, cold mount.
mount_dravik
t0=$(now); count=$(find "$mnt/tree" | wc -l); t1=$(now)
fs_find=$(python3 -c "print($t1 - $t0)")
# One curl, one connection, every listing that find needs.
urls=("$url/tree/" -o /dev/null)
for d in $(seq -f 'd%03g' 0 99); do urls+=("$url/tree/$d/" -o /dev/null); done
t0=$(now); curl -s "${urls[@]}"; t1=$(now)
direct_find=$(python3 -c "print($t1 - $t0)")
line "find over 10,000 files, $count entries (s)" "$(printf %.3f "$fs_find")" "$(printf %.3f "$direct_find")" "$fs_find" "$direct_find"
unmount_dravik

# ls -l of one directory of 10,000 files, cold mount.
mount_dravik
t0=$(now); ls -l "$mnt/flat" > /dev/null; t1=$(now)
fs_ls=$(python3 -c "print($t1 - $t0)")
t0=$(now); curl -s "$url/flat/" -o /dev/null; t1=$(now)
direct_ls=$(python3 -c "print($t1 - $t0)")
line "ls -l of 10,000 files (s)" "$(printf %.3f "$fs_ls")" "$(printf %.3f "$direct_ls")" "$fs_ls" "$direct_ls"
unmount_dravik

# Resident memory per known file at 100,000 files.
mount_dravik
base=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status)
find "$mnt/mem" > /dev/null
rss=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status)
hwm=$(awk '/VmHWM/ {print $2}' /proc/$dravik_pid/status)
per_file=$(python3 -c "print(($rss - $base) * 1024 / 100000)")
printf '%-44s %14s\n' "memory: RSS before / after / peak (KiB)" "$base / $rss / $hwm"
printf '%-44s %14.0f\n' "memory per known file (bytes, RSS growth)" "$per_file"
unmount_dravik
