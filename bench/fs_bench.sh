#!/usr/bin/env bash
# Mounts a local nginx with dravik and prints, beside the same work done
# directly against nginx in the same run (curl for whole files, keep-alive
# clients for ranges): sequential read throughput on loopback, over https and
# through a proxy that adds a 20 ms round trip; random 4 KiB reads with 1, 8
# and 16 jobs (and the busy threads during the 8-job run); 64 parallel
# readers of different 1 MiB files; find over 10,000 files; ls -l of 10,000
# files; resident memory after the reads and per known file at 100,000
# files; find and ls -l run twice on one mount 3 s apart, with
# metadata_ttl = 1 (the second run lists again) and with the default;
# reading 1,000 small files (an open, a read and a release each); memory
# per known file after listing the 100,000 files again and again; and, on
# loopback and through a 20 ms round trip, each on a fresh mount of a tree
# of 20,040 files in 129 directories, ls -l of a directory of 100
# subdirectories and 20 files, find -type f over the whole tree and ls -l
# of its 10,000-file directory, with the listing requests each made (from
# nginx's access log), beside one listing and a crawl of every listing one
# after another on one connection.
# The metadata figures are printed beside the libfuse floor (a minimal libfuse
# server answering the same requests from memory) and the io_uring proof
# server (shared/bench/fuse-uring/ufs.c, the kernel's own best over the
# ring), measured in the same run.
# Every figure is taken BENCH_PASSES times (default 2), the transports by
# turns, and a summary at the end gives each figure's values over the ring
# and through the device with their spread, which transport did better,
# and the ring's metadata times over the proof server's.
# Prints; asserts nothing.
# The sequential, 8-job random and 64-reader figures are also taken against
# a second server of the same nginx with tcp_nopush on (with sendfile, as
# Debian's and Ubuntu's nginx.conf ship it), which corks its answers; each
# sequential read also prints dravik's CPU time and the TCP segments its
# connections sent (requests and acknowledgements).
# Needs root (drops the page cache, mounts). Usage: bench/fs_bench.sh [build-dir]
# BENCH_READAHEAD="128 1024 4096" adds sequential reads with the mount's
# read_ahead_kb set to each value (loopback and 20 ms round trip).
# BENCH_ONLY="seq random parallel meta tree memory small floor" measures only the
# groups named (default: all); BENCH_TRANSPORTS="ring" or "device" only that
# transport.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
# The shared benchmark helpers: beside the repository (../shared), or beside
# the directory of worktrees it is one of.
shared="${BENCH_SHARED:-}"
for candidate in "$repo/../shared" "$repo/../../shared"; do
  [ -z "$shared" ] && [ -d "$candidate/bench" ] && shared="$(cd "$candidate" && pwd)"
done
build="${1:-$repo/build}"
dravik="$build/dravik"
[ -x "$dravik" ] || { echo "build dravik first (cmake --build build)" >&2; exit 1; }
"$repo/scripts/deps"  # fio, nginx, curl, openssl

work="$(mktemp -d /tmp/dravik-bench.XXXXXX)"
tree="$work/tree"
mnt="$work/mnt"
mkdir -p "$tree" "$mnt" "$work/nginx/logs" "$work/nginx/tmp"
dravik_pid=""
cleanup() {
  [ -n "${uring_lock_fd:-}" ] && echo "$uring_held" > /sys/module/fuse/parameters/enable_uring 2>/dev/null || true
  [ -n "$dravik_pid" ] && kill "$dravik_pid" 2>/dev/null && wait "$dravik_pid" 2>/dev/null || true
  [ -n "${floor_pid:-}" ] && kill "$floor_pid" 2>/dev/null || true
  fusermount3 -u -q -z -- "$work/floor" 2>/dev/null || true
  grep -qs " $work/proof " /proc/self/mounts && umount -l "$work/proof" 2>/dev/null || true
  [ -n "${proof_pid:-}" ] && kill "$proof_pid" 2>/dev/null || true
  fusermount3 -u -q -z -- "$mnt" 2>/dev/null || true
  [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -n "${meta_proxy_pid:-}" ] && kill "$meta_proxy_pid" 2>/dev/null || true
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
os.makedirs(os.path.join(root, "small"))   # 1,000 small files, each opened and read
for f in range(1000):
    with open(os.path.join(root, "small", f"s{f:04}.txt"), "wb") as out:
        out.write(os.urandom(4096))
os.makedirs(os.path.join(root, "par"))     # 64 parallel readers
for f in range(64):
    with open(os.path.join(root, "par", f"p{f:02}.bin"), "wb") as out:
        out.write(os.urandom(1024 * 1024))
for d in range(10):                         # memory: 100,000 files
    p = os.path.join(root, "mem", f"m{d}")
    os.makedirs(p)
    for f in range(10000):
        open(os.path.join(p, f"entry-{f:05}.dat"), "w").close()
# The metadata tree, served by a server of its own: 20,040 files in 129
# directories, four levels deep.
meta = os.path.join(root, "meta")
os.makedirs(os.path.join(meta, "flat"))      # 10,000 files
for f in range(10000):
    open(os.path.join(meta, "flat", f"file-{f:05}.dat"), "w").close()
for d in range(100):                          # wide/: 100 subdirectories of 99 files, and 20 files
    p = os.path.join(meta, "wide", f"w{d:03}")
    os.makedirs(p)
    for f in range(99):
        open(os.path.join(p, f"f{f:03}.dat"), "w").close()
for f in range(20):
    open(os.path.join(meta, "wide", f"file-{f:02}.dat"), "w").close()
for x in range(5):                            # deep/: 5 of 4 directories of 6 files
    for y in range(4):
        p = os.path.join(meta, "deep", f"x{x}", f"y{y}")
        os.makedirs(p)
        for f in range(6):
            open(os.path.join(p, f"g{f}.dat"), "w").close()
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port="$(free_port)"
tls_port="$(free_port)"
wan_port="$(free_port)"
nopush_port="$(free_port)"
meta_port="$(free_port)"
meta_wan_port="$(free_port)"
# A self-signed certificate for 127.0.0.1, trusted through SSL_CERT_FILE.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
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
  server {
    listen 127.0.0.1:$nopush_port;
    tcp_nopush on;
    root $tree;
    location / { autoindex on; autoindex_format json; }
  }
  server {
    listen 127.0.0.1:$meta_port;
    access_log $work/nginx/logs/meta.log;
    root $tree/meta;
    location / { autoindex on; autoindex_format json; }
  }
  server {
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    root $tree;
    location / { autoindex on; autoindex_format json; }
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf"
url="http://127.0.0.1:$port"
tls_url="https://127.0.0.1:$tls_port"
wan_url="http://127.0.0.1:$wan_port"
nopush_url="http://127.0.0.1:$nopush_port"
export SSL_CERT_FILE="$work/nginx/cert.pem"
python3 "$repo/bench/delay_proxy.py" "$wan_port" "$port" 10 2>/dev/null &
proxy_pid=$!
meta_url="http://127.0.0.1:$meta_port"
meta_wan_url="http://127.0.0.1:$meta_wan_port"
python3 "$repo/bench/delay_proxy.py" "$meta_wan_port" "$meta_port" 10 2>/dev/null &
meta_proxy_pid=$!

# Whether BENCH_ONLY asks for a group of figures.
want() { [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $1 "* ]]; }

# Each figure is measured for each transport in BENCH_TRANSPORTS (default:
# "ring device"): requests over io_uring, for which the kernel's
# enable_uring is turned on just while the mount starts (a mount keeps the
# ring it started with) and put back as found, and through /dev/fuse.
uring_parameter=/sys/module/fuse/parameters/enable_uring
uring_found="$(cat "$uring_parameter" 2>/dev/null || true)"
transport=device
transport_config() { [ "$transport" = ring ] && echo 'transport = "ring"' || echo 'transport = "device"'; }
# The tests take the same lock while they change the parameter
# (tests/support/uring_parameter.hpp); held while a ring mount starts.
uring_lock=/tmp/dravik-enable_uring.lock
uring_for_mount() {
  [ "$transport" = ring ] || return 0
  exec {uring_lock_fd}>>"$uring_lock"
  flock -w 300 "$uring_lock_fd" || true
  # A value kept there is that of a holder that died: put it back first.
  local left; left="$(cat "$uring_lock")"
  [ -n "$left" ] && echo "$left" > "$uring_parameter" && : > "$uring_lock"
  uring_held="$(cat "$uring_parameter")"
  echo Y > "$uring_parameter"
}
# dravik in the background, without the lock's descriptor: a mount (and the
# mount helper's watcher it starts) would otherwise hold the lock for as
# long as it lives, and every other ring mount on the machine would wait.
start_dravik() {
  ( [ -n "${uring_lock_fd:-}" ] && eval "exec ${uring_lock_fd}>&-"
    DRAVIK_LOG=info exec "$dravik" -c "$work/dravik.toml" 2>"$work/dravik.log" ) &
  dravik_pid=$!
}
uring_put_back() {
  [ -n "${uring_lock_fd:-}" ] || return 0
  echo "$uring_held" > "$uring_parameter"
  exec {uring_lock_fd}>&-
  uring_lock_fd=""
}
# A build from before the ring says nothing of its transport: it serves
# through the device.
transport_check() {
  for _ in $(seq 1 100); do grep -qs "Serving requests" "$work/dravik.log" && break; sleep 0.05; done
  if [ "$transport" = ring ] && ! grep -qs "Serving requests over io_uring" "$work/dravik.log"; then
    echo "the ring does not serve:" >&2; cat "$work/dravik.log" >&2; exit 1
  fi
}
# Whether this build serves over the ring when the kernel offers it.
ring_served() {
  local saved="$transport"
  transport=ring; mount_extra=""
  printf 'server = "%s"\nmountpoint = "%s"\n%s\n' "$url" "$mnt" "$(transport_config)" > "$work/dravik.toml"
  uring_for_mount
  start_dravik
  for _ in $(seq 1 200); do grep -qs " $mnt " /proc/self/mounts && stat "$mnt" > /dev/null 2>&1 && break; sleep 0.05; done
  uring_put_back
  sleep 0.2
  local served=1
  grep -qs "Serving requests over io_uring" "$work/dravik.log" && served=0
  unmount_dravik
  transport="$saved"
  return $served
}

mount_dravik() {
  printf 'server = "%s"\nmountpoint = "%s"\n%s%s' "${url_for_mount:-$url}" "$mnt" "${mount_extra:-}" \
    "$(transport_config)" > "$work/dravik.toml"
  uring_for_mount
  start_dravik
  for _ in $(seq 1 200); do
    if grep -qs " $mnt " /proc/self/mounts && stat "$mnt" > /dev/null 2>&1; then
      uring_put_back
      transport_check
      return 0
    fi
    sleep 0.05
  done
  uring_put_back
  echo "mount did not appear" >&2; cat "$work/dravik.log" >&2; exit 1
}
# The server URL of the next mount (http on loopback by default).
mount_url() { url_for_mount="$1"; }
unmount_dravik() {
  kill "$dravik_pid"; wait "$dravik_pid" 2>/dev/null || true; dravik_pid=""
}
now() { date +%s.%N; }
ratio() { python3 -c "import sys; a, b = float(sys.argv[1]), float(sys.argv[2]); print(f'{a / b:.2f}' if b else 'n/a')" "$1" "$2"; }
drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches; }

# Every figure is also kept for the summary: transport, pass, figure, value.
results="$work/results"
: > "$results"
record() { printf '%s\t%s\t%s\t%s\n' "$transport" "$pass" "$1" "$2" >> "$results"; }
printf '%-48s %14s %14s %8s\n' "figure" "dravik" "direct" "ratio"
line() { printf '%-48s %14s %14s %8s\n' "$1" "$2" "$3" "$(ratio "$4" "$5")"; record "$1" "$4"; }
rss_line() {  # label
  want memory || return 0
  local rss hwm
  rss=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status); hwm=$(awk '/VmHWM/ {print $2}' /proc/$dravik_pid/status)
  printf '%-48s %14s\n' "$1: RSS / peak (KiB)" "$rss / $hwm"
  record "$1: RSS (KiB)" "$rss"
}
mib_per_s() { python3 -c "print($1 / ($3 - $2))"; }
bdi() { echo "/sys/class/bdi/$(mountpoint -d "$mnt")/read_ahead_kb"; }

# CPU seconds dravik has used, and the TCP segments sent so far by its open
# connections to the port.
cpu_seconds() { awk -v tick="$(getconf CLK_TCK)" '{print ($14 + $15) / tick}' "/proc/$dravik_pid/stat"; }
segments_sent() {  # port
  ss -tinH state established "( dport = :$1 )" | grep -o 'segs_out:[0-9]*' | cut -d: -f2 | awk '{n += $1} END {print n + 0}'
}
# Sequential read of MIB MiB of big.bin through the mount beside one curl
# stream of the same bytes from the same server URL.
sequential() {  # label server_url mib
  want seq || return 0
  local label="$1" server="$2" mib="$3" t0 t1 fs direct cpu0 cpu1 seg0 seg1 port
  port="${server##*:}"
  drop_caches
  # The server reads the file from memory for both, as it would for a file
  # it serves often: the first reader would otherwise also time the disk.
  head -c "$((mib * 1024 * 1024))" "$tree/big.bin" > /dev/null
  cpu0=$(cpu_seconds); seg0=$(segments_sent "$port")
  t0=$(now); dd if="$mnt/big.bin" of=/dev/null bs=1M count="$mib" status=none; t1=$(now)
  cpu1=$(cpu_seconds); seg1=$(segments_sent "$port")
  fs=$(mib_per_s "$mib" "$t0" "$t1")
  t0=$(now); curl -s --cacert "$SSL_CERT_FILE" -o /dev/null -r "0-$((mib * 1024 * 1024 - 1))" "$server/big.bin"; t1=$(now)
  direct=$(mib_per_s "$mib" "$t0" "$t1")
  line "$label (MiB/s)" "$(printf %.0f "$fs")" "$(printf %.0f "$direct")" "$fs" "$direct"
  printf '%-48s %14s\n' "  dravik CPU (s) / segments sent" "$(python3 -c "print(f'{$cpu1 - $cpu0:.2f}')") / $((seg1 - seg0))"
  record "$label: dravik CPU (s)" "$(python3 -c "print($cpu1 - $cpu0)")"
}
readahead_sweep() {  # server_url mib label
  want seq || return 0
  local values="${BENCH_READAHEAD:-}" b default_ra
  [ -n "$values" ] || return 0
  b=$(bdi); [ -w "$b" ] || return 0
  default_ra=$(cat "$b")
  for ra in $values; do
    echo "$ra" > "$b"
    sequential "  $3 read_ahead_kb $ra" "$1" "$2"
  done
  echo "$default_ra" > "$b"
}

# Random 4 KiB reads of big.bin: fio psync jobs through the mount, beside
# the same number of keep-alive clients sending Range requests. The jobs
# read with O_DIRECT, so that every read is one the mount answers: through
# the page cache, 16 jobs came back to ranges read before often enough in
# 5 s to count several times the server's rate, while the clients, which
# keep nothing, asked the server for every one.
fio_random() {  # jobs
  fio --name=random --filename="$mnt/big.bin" --rw=randread --bs=4k --ioengine=psync --numjobs="$1" \
    --direct=1 --time_based --runtime=5 --fadvise_hint=1 --group_reporting --output-format=json 2>/dev/null |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["jobs"][0]["read"]["iops"])'
}
direct_random() {  # server_url clients
python3 - "$@" <<'PY'
import sys, time, random, http.client, ssl, multiprocessing, urllib.parse
target, readers, seconds = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2]), 5.0
size = 1024 * 1024 * 1024
def worker(seed, out):
    rng = random.Random(seed); n = 0; deadline = time.time() + seconds
    if target.scheme == "https":
        c = http.client.HTTPSConnection(target.hostname, target.port, context=ssl.create_default_context())
    else:
        c = http.client.HTTPConnection(target.hostname, target.port)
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
# CPU seconds of each of the process's threads.
thread_times() { for t in /proc/$dravik_pid/task/*; do awk '{print FILENAME, $14 + $15}' "$t/stat"; done; }
# The server reads big.bin from memory for both, as for the sequential
# figure. From disk each 4 KiB range costs it a read of tens of
# microseconds between the head and the body of its answer, which the
# Python client spends parsing the head while libcurl (one easy handle as
# much as the mount) waits for the body: a cold file timed that difference
# rather than the reads.
warm_server_file() { cat "$tree/big.bin" > /dev/null; }
random_line() {  # jobs server_url label
  want random || return 0
  local fs direct
  drop_caches
  warm_server_file
  fs=$(fio_random "$1")
  direct=$(direct_random "$2" "$1")
  line "$3 random 4 KiB reads, $1 jobs (reads/s)" "$(printf %.0f "$fs")" "$(printf %.0f "$direct")" "$fs" "$direct"
}
busy_threads() {  # jobs: busy threads (over 20% of a CPU) during a 5 s run
  want random || return 0
  local before after
  drop_caches
  warm_server_file
  before=$(thread_times)
  fio_random "$1" > /dev/null
  after=$(thread_times)
  python3 - "$before" "$after" "$(getconf CLK_TCK)" <<'PY'
import sys
parse = lambda text: {k: int(v) for k, v in (l.split() for l in text.splitlines() if l.strip())}
before, after, tick = parse(sys.argv[1]), parse(sys.argv[2]), int(sys.argv[3])
shares = sorted(((after[k] - before.get(k, 0)) / tick / 5.0 for k in after), reverse=True)
busy = [s for s in shares if s > 0.2]
print(f"{len(busy)} of {len(shares)} (busiest: {', '.join(f'{s:.0%}' for s in shares[:4])})")
PY
}

# 64 readers, each cat of its own 1 MiB file, beside 64 curl processes.
parallel_files() {  # [server_url [label prefix]]
  want parallel || return 0
  local server="${1:-$url}" prefix="${2:-}" t0 t1 fs direct
  drop_caches
  t0=$(now)
  for f in $(seq -f 'p%02g' 0 63); do cat "$mnt/par/$f.bin" > /dev/null & done
  wait_children
  t1=$(now); fs=$(mib_per_s 64 "$t0" "$t1")
  t0=$(now)
  for f in $(seq -f 'p%02g' 0 63); do curl -s -o /dev/null "$server/par/$f.bin" & done
  wait_children
  t1=$(now); direct=$(mib_per_s 64 "$t0" "$t1")
  line "${prefix}64 parallel readers of 1 MiB files (MiB/s)" "$(printf %.0f "$fs")" "$(printf %.0f "$direct")" "$fs" "$direct"
}
# Waits for the background jobs of this shell except the long-lived ones.
wait_children() {
  for job in $(jobs -p); do
    [ "$job" = "$dravik_pid" ] || [ "$job" = "$proxy_pid" ] || [ "$job" = "$meta_proxy_pid" ] || wait "$job"
  done
}

# The metadata tree's figures against one of its servers: each on a fresh
# mount, its time and the listing requests it made (nginx's log of the
# tree's server), beside the same listings fetched directly. The mount
# lists the root before it is timed; the crawl fetches the root's listing
# too.
meta_log="$work/nginx/logs/meta.log"
meta_directories=()
while IFS= read -r d; do meta_directories+=("$d"); done < <(cd "$tree/meta" && find . -type d | sed 's|^\.||; s|$|/|')
timed_requests() {  # command...: "SECONDS REQUESTS" of running it
  local t0 t1
  : > "$meta_log"
  t0=$(now); "$@" > /dev/null; t1=$(now)
  echo "$(python3 -c "print(f'{$t1 - $t0:.3f}')") $(wc -l < "$meta_log")"
}
crawl() {  # server: every listing of the tree, one after another on one connection
  local urls=()
  for d in "${meta_directories[@]}"; do urls+=("$1$d" -o /dev/null); done
  curl -s "${urls[@]}"
}
tree_line() {  # label server "direct command" dravik command...
  local label="$1" server="$2" direct="$3" fs fs_n direct_s direct_n
  shift 3
  mount_url "$server"; mount_dravik
  read -r fs fs_n < <(timed_requests "$@")
  unmount_dravik
  read -r direct_s direct_n < <(timed_requests $direct)
  line "$label (s, req)" "$fs / $fs_n" "$direct_s / $direct_n" "$fs" "$direct_s"
}
tree_figures() {  # server label
  local server="$1" label="$2"
  tree_line "$label: ls -l of 100 dirs + 20 files" "$server" "curl -s $server/wide/ -o /dev/null" ls -l "$mnt/wide"
  tree_line "$label: find -type f, 20,040 files" "$server" "crawl $server" find "$mnt" -type f
  tree_line "$label: ls -l of 10,000 files" "$server" "curl -s $server/flat/ -o /dev/null" ls -l "$mnt/flat"
}

# Every figure of dravik, for the transport of this pass.
figures() {
# Loopback: reads and their memory.
mount_dravik
sequential "sequential read 1 GiB" "$url" 1024
readahead_sweep "$url" 1024 "sequential 1 GiB,"
rss_line "memory after the sequential read"
random_line 1 "$url" ""
random_line 8 "$url" ""
random_line 16 "$url" ""
want random && printf '%-48s %14s\n' "busy threads during 8 random jobs" "$(busy_threads 8)"
parallel_files
rss_line "memory after the parallel reads"
unmount_dravik

# The same nginx as distributions ship it: sendfile and tcp_nopush.
mount_url "$nopush_url"; mount_dravik
sequential "tcp_nopush: sequential read 1 GiB" "$nopush_url" 1024
readahead_sweep "$nopush_url" 1024 "tcp_nopush 1 GiB,"
random_line 8 "$nopush_url" "tcp_nopush:"
parallel_files "$nopush_url" "tcp_nopush: "
unmount_dravik

# https of the same nginx.
mount_url "$tls_url"; mount_dravik
sequential "https: sequential read 1 GiB" "$tls_url" 1024
random_line 8 "$tls_url" "https:"
unmount_dravik

# Through the proxy: a 20 ms round trip.
mount_url "$wan_url"; mount_dravik
sequential "20 ms RTT: sequential read 1 GiB" "$wan_url" 1024
readahead_sweep "$wan_url" 1024 "20 ms RTT 1 GiB,"
unmount_dravik
mount_url "$url"

if want meta; then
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

fi

if want tree; then
tree_figures "$meta_url" "loopback"
tree_figures "$meta_wan_url" "20 ms RTT"
mount_url "$url"
fi

if want memory; then
# Resident memory per known file at 100,000 files.
mount_dravik
base=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status)
find "$mnt/mem" > /dev/null
rss=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status)
hwm=$(awk '/VmHWM/ {print $2}' /proc/$dravik_pid/status)
per_file=$(python3 -c "print(($rss - $base) * 1024 / 100000)")
printf '%-48s %14s\n' "memory: RSS before / after / peak (KiB)" "$base / $rss / $hwm"
printf '%-48s %14.0f\n' "memory per known file (bytes, RSS growth)" "$per_file"
record "memory per known file (bytes, RSS growth)" "$per_file"
unmount_dravik
fi

if want meta; then
# find and ls -l twice on one mount, 3 s apart: with metadata_ttl = 1 the
# second run lists every directory again; with the default it answers from
# the listings of the first.
twice() {  # label command...
  local label="$1" t0 t1 first second
  shift
  t0=$(now); "$@" > /dev/null; t1=$(now); first=$(python3 -c "print($t1 - $t0)")
  sleep 3
  t0=$(now); "$@" > /dev/null; t1=$(now); second=$(python3 -c "print($t1 - $t0)")
  printf '%-48s %14s\n' "$label, first / second (s)" "$(printf '%.3f / %.3f' "$first" "$second")"
  record "$label, first (s)" "$first"
  record "$label, second (s)" "$second"
}
for extra in "" "metadata_ttl = 1"; do
  mount_extra="${extra:+$extra$'\n'}"
  shown="${extra:-default validity}"
  mount_dravik
  twice "find over 10,000 files ($shown)" find "$mnt/tree"
  twice "ls -l of 10,000 files ($shown)" ls -l "$mnt/flat"
  unmount_dravik
done
mount_extra=""
fi

if want small; then
# 1,000 small files, each opened, read whole and closed by one process (an
# OPEN, a READ and a RELEASE each), beside one curl fetching the same files
# on one connection.
mount_dravik
ls "$mnt/small" > /dev/null
drop_caches
fs_small=$(python3 - "$mnt/small" <<'PY'
import os, sys, time
names = sorted(os.listdir(sys.argv[1]))
start = time.time()
for name in names:
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        f.read()
print(time.time() - start)
PY
)
urls=()
for f in $(seq -f 's%04g' 0 999); do urls+=("$url/small/$f.txt" -o /dev/null); done
t0=$(now); curl -s "${urls[@]}"; t1=$(now)
direct_small=$(python3 -c "print($t1 - $t0)")
line "1,000 small files read whole (s)" "$(printf %.3f "$fs_small")" "$(printf %.3f "$direct_small")" "$fs_small" "$direct_small"
unmount_dravik
fi

if want memory; then
# Memory per known file once the 100,000 files have been listed again ten
# times with nothing changed (metadata_ttl = 1): an unchanged listing keeps
# the directory's snapshot, so the figure stays what it was after the first.
mount_extra=$'metadata_ttl = 1\n'
mount_dravik
base=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status)
find "$mnt/mem" > /dev/null
once=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status)
for _ in $(seq 1 10); do sleep 1.1; find "$mnt/mem" > /dev/null; done
again=$(awk '/VmRSS/ {print $2}' /proc/$dravik_pid/status)
printf '%-48s %14s\n' "memory per known file, listed once / 11 times" \
  "$(python3 -c "print(f'{($once - $base) * 1024 / 100000:.0f} / {($again - $base) * 1024 / 100000:.0f}')")"
record "memory per known file, listed 11 times (bytes)" "$(python3 -c "print(($again - $base) * 1024 / 100000)")"
unmount_dravik
mount_extra=""
fi
}

# The libfuse floor: a minimal libfuse server answering the same requests
# from memory with the same validities (shared/bench/fuse-floor): a
# lookup's attributes kept as long as its name, and readdir with real
# types. It has no READDIRPLUS, so its ls -l still looks up every name.
floor_figures() {
  want floor || return 0
  local source="$shared/bench/fuse-floor/floorfs.c" t0 t1 what
  [ -f "$source" ] || { echo "no libfuse floor at $source" >&2; return 0; }
  [ -x "$work/floorfs" ] || gcc -O2 -o "$work/floorfs" "$source" $(pkg-config --cflags --libs fuse3) || return 0
  mkdir -p "$work/floor"
  for what in "ls -l" "find -type f"; do
    FLOOR_ATTR=1 FLOOR_DTYPE=1 "$work/floorfs" -f -o ro "$work/floor" 2>/dev/null &
    floor_pid=$!
    for _ in $(seq 1 200); do grep -qs " $work/floor " /proc/self/mounts && break; sleep 0.05; done
    t0=$(now)
    if [ "$what" = "ls -l" ]; then ls -l "$work/floor/wide" > /dev/null; else find "$work/floor/wide" -type f > /dev/null; fi
    t1=$(now)
    fusermount3 -u -q -z -- "$work/floor"; wait "$floor_pid" 2>/dev/null || true; floor_pid=""
    printf '%-48s %14.3f\n' "libfuse floor: $what of 10,000 files (s)" "$(python3 -c "print($t1 - $t0)")"
    record "$what of 10,000 files (s)" "$(python3 -c "print($t1 - $t0)")"
  done
}

# The io_uring proof server (shared/bench/fuse-uring/ufs.c): the same 10,000
# names answered from memory over the ring by a loop of a few lines per
# request, one pinned thread per queue, with dravik's validities. It needs
# the ring offered, which the kernel's parameter allows only while the
# mount starts, under the tests' lock.
proof_figures() {
  want floor || return 0
  local source="$shared/bench/fuse-uring/ufs.c" t0 t1 what log="$work/proof.log"
  [ -f "$source" ] || { echo "no io_uring proof server at $source" >&2; return 0; }
  [ -n "$uring_found" ] || return 0
  [ -x "$work/ufs" ] || gcc -O2 -o "$work/ufs" "$source" -luring -lpthread || return 0
  mkdir -p "$work/proof"
  for what in "ls -l" "find -type f"; do
    transport=ring uring_for_mount
    ( [ -n "${uring_lock_fd:-}" ] && eval "exec ${uring_lock_fd}>&-"; exec "$work/ufs" --files=10000 "$work/proof" 2>"$log" ) &
    proof_pid=$!
    for _ in $(seq 1 250); do grep -qs READY "$log" && break; sleep 0.02; done
    uring_put_back
    sleep 0.2
    t0=$(now)
    if [ "$what" = "ls -l" ]; then ls -l "$work/proof" > /dev/null; else find "$work/proof" -type f > /dev/null; fi
    t1=$(now)
    timeout 10 umount -c "$work/proof" || true; wait "$proof_pid" 2>/dev/null || true; proof_pid=""
    printf '%-48s %14.3f\n' "io_uring proof server: $what of 10,000 files (s)" "$(python3 -c "print($t1 - $t0)")"
    record "$what of 10,000 files (s)" "$(python3 -c "print($t1 - $t0)")"
  done
}

# find -type f and ls -l of one directory of 10,000 files, cold mount: the
# floor's work, for the ratio to it.
floor_work() {
  want floor || return 0
  local t0 t1
  mount_dravik
  t0=$(now); find "$mnt/flat" -type f > /dev/null; t1=$(now)
  printf '%-48s %14.3f\n' "find -type f of 10,000 files (s)" "$(python3 -c "print($t1 - $t0)")"
  record "find -type f of 10,000 files (s)" "$(python3 -c "print($t1 - $t0)")"
  unmount_dravik
}

passes="${BENCH_PASSES:-2}"
for pass in $(seq 1 "$passes"); do
  for transport in ${BENCH_TRANSPORTS:-ring device}; do
    if [ "$transport" = ring ] && { [ -z "$uring_found" ] || ! ring_served; }; then
      echo "== no ring: the kernel has no enable_uring parameter, or this build does not take the ring"; continue
    fi
    echo "== pass $pass: dravik over the $transport"
    floor_work
    figures
  done
  transport=floor
  echo "== pass $pass: floor"
  floor_figures
  transport=proof
  echo "== pass $pass: io_uring proof server"
  proof_figures
done

# The summary: each figure over the ring and through the device, its
# value in each pass and the spread ((largest - smallest) / mean), which
# transport did better on average (larger is better for rates, smaller
# for times, CPU and memory), and the ring's metadata times against the
# proof server's.
python3 - "$results" <<'PY'
import sys, collections
values = collections.defaultdict(lambda: collections.defaultdict(list))
order = []
for line in open(sys.argv[1]):
    transport, _, figure, value = line.rstrip("\n").split("\t")
    if figure not in order: order.append(figure)
    values[figure][transport].append(float(value))
def cell(v):
    if not v: return "-"
    shown = " ".join(f"{x:.3f}" if x < 10 else f"{x:.0f}" for x in v)
    mean = sum(v) / len(v)
    return shown + (f" ({(max(v) - min(v)) / mean:.0%})" if len(v) > 1 and mean else "")
def higher_is_better(figure):
    return "/s)" in figure
print(f"\n== summary over {max((len(t) for f in values.values() for t in f.values()), default=0)} passes "
      "(each value, then the spread)")
print(f"{'figure':<58} {'ring':>22} {'device':>22} {'better':>7}")
for figure in order:
    ring, device = values[figure].get("ring", []), values[figure].get("device", [])
    if not ring and not device: continue
    better = "-"
    if ring and device:
        r, d = sum(ring) / len(ring), sum(device) / len(device)
        better = "ring" if (r >= d if higher_is_better(figure) else r <= d) else "device"
    print(f"{figure:<58} {cell(ring):>22} {cell(device):>22} {better:>7}")
for what in ("ls -l", "find -type f"):
    figure = f"{what} of 10,000 files (s)"
    floor, proof = values[figure].get("floor", []), values[figure].get("proof", [])
    ring, device = values[figure].get("ring", []), values[figure].get("device", [])
    print(f"{'libfuse floor: ' + figure:<58} {cell(floor):>22}")
    print(f"{'io_uring proof server: ' + figure:<58} {cell(proof):>22}")
    if proof and ring:
        print(f"{'  over the ring / proof server (target 1.3)':<58} "
              f"{' '.join(f'{r / p:.2f}' for r, p in zip(ring, proof)):>22}")
    if floor and device:
        print(f"{'  through the device / floor':<58} "
              f"{' '.join(f'{d / f:.2f}' for d, f in zip(device, floor)):>22}")
PY
