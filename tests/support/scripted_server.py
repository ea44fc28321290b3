#!/usr/bin/env python3
"""A scripted HTTP/1.1 server for tests (Python standard library only).

Usage: scripted_server.py SCENARIO.json

Listens on 127.0.0.1 at a free port (and at the same port on the loopback
addresses of the scenario's "also_listen"), prints "PORT <n>" on standard output,
and answers every request from the scenario (format documented in
scripted_server.hpp). Every request is recorded; GET /__requests returns the
records as JSON and GET /__clear forgets them (neither is recorded).
"""

import email.utils
import functools
import json
import resource
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024
PATTERN = bytes(i % 251 for i in range(CHUNK + 251))


def listing_of_files(count):
    """A listing of COUNT one-byte files named f0, f1, ..."""
    parts = ['{"name":"f%d","type":"file","mtime":"Tue, 02 Jun 2020 14:05:59 GMT","size":1}' % i
             for i in range(count)]
    return ("[" + ",".join(parts) + "]").encode()


@functools.lru_cache(maxsize=2)
def listing_of_directories(count):
    """A listing of COUNT directories named d0, d1, ... (made once: it can be large)."""
    parts = ['{"name":"d%d","type":"directory","mtime":"Tue, 02 Jun 2020 14:05:59 GMT"}' % i
             for i in range(count)]
    return ("[" + ",".join(parts) + "]").encode()


def generated(offset, size):
    """Bytes [offset, offset + size) of the generated body: byte i is i % 251."""
    out = bytearray()
    while size > 0:
        start = offset % 251
        n = min(size, CHUNK)
        out += PATTERN[start:start + n]
        offset += n
        size -= n
    return bytes(out)


RECORD = 16


@functools.lru_cache(maxsize=8)
def records(version, size):
    """A file of SIZE bytes made of 16-byte records: the record at offset o
    is o in 12 hexadecimal digits, the version in 3 decimal digits and a
    line feed, so that a copy shows which versions it holds and where."""
    count = (size + RECORD - 1) // RECORD
    whole = b"".join(b"%012x%03d\n" % (i * RECORD, version % 1000) for i in range(count))
    return whole[:size]


def http_date_seconds(text):
    """An HTTP date as seconds since the epoch, or None."""
    try:
        return email.utils.parsedate_to_datetime(text).timestamp()
    except (TypeError, ValueError, IndexError):
        return None


class Switches:
    """What GET /__version/K and /__silent/N set: the current version of
    the scenario's files, and whether the server answers."""

    def __init__(self):
        self.version = 1
        self.silent = False
        self.silence = threading.Condition()


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.records = []

    def add(self, record):
        with self.lock:
            self.records.append(record)

    def snapshot(self):
        with self.lock:
            return json.dumps(self.records).encode()

    def clear(self):
        with self.lock:
            self.records = []


class Counter:
    """How many answers each route has given."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def __call__(self, route):
        with self.lock:
            count = self.counts.get(id(route), 0) + 1
            self.counts[id(route)] = count
            return count


class CutPoints:
    """Offsets where answers were cut short."""

    def __init__(self):
        self.lock = threading.Lock()
        self.points = set()

    def add(self, offset):
        with self.lock:
            self.points.add(offset)

    def take(self, offset):
        with self.lock:
            if offset in self.points:
                self.points.discard(offset)
                return True
            return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "scripted"
    sys_version = ""
    # A head and a body written apart would otherwise wait for the client's
    # delayed acknowledgement: 40 ms per answer on a kept-alive connection.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # quiet
        pass

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def do_CONNECT(self):
        self.answer(with_body=True)

    def do_POST(self):
        self.answer(with_body=True)

    # -- routing ---------------------------------------------------------

    @property
    def target(self):
        """The request target exactly as sent (http.server folds a leading "//")."""
        words = self.requestline.split()
        return words[1] if len(words) >= 2 else self.path

    def find_route(self):
        scenario = self.server.scenario
        for route in scenario.get("routes", []):
            if "method" in route and route["method"] != self.command:
                continue
            if "path" in route and route["path"] == self.target:
                return route
            if "prefix" in route and self.target.startswith(route["prefix"]):
                return route
            if "suffix" in route and self.target.endswith(route["suffix"]):
                return route
        return scenario.get("default")

    def fill(self, text):
        text = text.replace("{port}", str(self.server.server_address[1]))
        versions = self.server.scenario.get("versions")
        if versions:
            # A listing that follows the current version of the file.
            current = versions[self.server.switches.version - 1]
            text = text.replace("{size}", str(current["size"]))
            text = text.replace("{mtime}", current.get("last_modified", ""))
        return text

    def precondition(self, version, status):
        """412 when If-Match or If-Unmodified-Since rules this version out,
        as a static file server decides."""
        wanted = self.headers.get("If-Match")
        if wanted is not None:
            tags = [tag.strip() for tag in wanted.split(",")]
            if "*" not in tags and version.get("etag") not in tags:
                return 412
            return status
        since = self.headers.get("If-Unmodified-Since")
        if since is not None and "last_modified" in version:
            limit = http_date_seconds(since)
            modified = http_date_seconds(version["last_modified"])
            if limit is not None and modified is not None and modified > limit:
                return 412
        return status

    def answer(self, with_body):
        if self.target == "/__requests":
            return self.send_plain(200, self.server.recorder.snapshot(), "application/json")
        if self.target == "/__clear":
            self.server.recorder.clear()
            return self.send_plain(200, b"cleared\n", "text/plain")
        if self.target.startswith("/__version/"):
            self.server.switches.version = int(self.target[len("/__version/"):])
            return self.send_plain(200, b"version set\n", "text/plain")
        if self.target.startswith("/__silent/"):
            switches = self.server.switches
            with switches.silence:
                switches.silent = self.target.endswith("/1")
                switches.silence.notify_all()
            return self.send_plain(200, b"silence set\n", "text/plain")

        record = {
            "method": self.command,
            "target": self.target,
            "headers": [[k, v] for k, v in self.headers.items()],
            "bytes_sent": 0,
            "finished": False,
            "time": time.monotonic(),
        }
        self.server.recorder.add(record)
        switches = self.server.switches
        with switches.silence:
            # A silent server takes the request and answers nothing until
            # it is told to answer again.
            while switches.silent:
                switches.silence.wait(1.0)
        try:
            self.respond(record, with_body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            record["finished"] = True

    def respond(self, record, with_body):
        route = self.find_route()
        if route is None:
            return self.send_plain(404, b"no route\n", "text/plain", record)
        answers = route.get("answers")
        alternate = route.get("alternate")
        if answers or alternate:
            n = self.server.count(route)
            if answers and n <= len(answers):
                route = {**route, **answers[n - 1]}
            elif alternate:
                route = {**route, **alternate[(n - 1) % len(alternate)]}

        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000.0)

        status = route.get("status", 200)
        headers = {k: self.fill(v) for k, v in route.get("headers", {}).items()}
        version = None
        if route.get("records"):
            number = route.get("version", self.server.switches.version)
            version = dict(self.server.scenario["versions"][number - 1], number=number)
            if "last_modified" in version:
                headers["Last-Modified"] = version["last_modified"]
            if "etag" in version:
                headers["ETag"] = version["etag"]
        for name in route.get("omit_headers", []):
            headers.pop(name, None)
        if version is not None and route.get("conditional") and status == 200:
            status = self.precondition(version, status)

        chain = route.get("redirect_chain")
        if chain is not None:
            prefix = route["prefix"]
            rest = self.target[len(prefix):]
            step = int(rest) if rest.isdigit() else 0
            if step + 1 < chain["hops"]:
                location = prefix + str(step + 1)
            else:
                location = self.fill(chain["final"])
            status = chain.get("status", 302)
            headers["Location"] = location

        if "endless" in route:
            return self.send_endless(status, headers, route["endless"], record)

        if status == 412:
            body = b""
            total = 0
        elif version is not None and status == 200:
            body = records(version.get("content", version["number"]), version["size"])
            total = len(body)
        elif "body_size" in route:
            total = route["body_size"]
            body = None
        elif "listing_files" in route:
            body = listing_of_files(route["listing_files"])
            total = len(body)
        elif "listing_directories" in route:
            body = listing_of_directories(route["listing_directories"])
            total = len(body)
        elif "long_name" in route:
            body = b'[{"name":"' + b"n" * route["long_name"] + b'","type":"file","size":1}]'
            total = len(body)
        else:
            # Lone surrogates (\udc80-\udcff) stand for raw bytes, so that
            # a scenario can hold bytes that are not UTF-8.
            body = self.fill(route.get("body", "")).encode("utf-8", "surrogateescape")
            total = len(body)
        start, length = 0, total

        if route.get("serve_ranges") and "Range" in self.headers and status == 200:
            wanted = self.headers["Range"]
            first, _, last = wanted.partition("=")[2].partition("-")
            first = int(first)
            last = int(last) if last else total - 1
            if first >= total:
                status = 416
                headers["Content-Range"] = "bytes */%d" % total
                body, start, length = b"", 0, 0
            else:
                last = min(last, total - 1)
                if route.get("short_ranges"):
                    last = min(last, first + route["short_ranges"] - 1)
                if route.get("shift_ranges"):
                    first = max(0, first - route["shift_ranges"])
                status = 206
                headers["Content-Range"] = "bytes %d-%d/%s" % (
                    first, last, "*" if route.get("unknown_total") else total)
                start, length = first, last - first + 1
                if route.get("short_tail") and last == total - 1:
                    length = max(0, length - route["short_tail"])

        stall_after = route.get("stall_after")
        if "stall_at" in route:
            stall_after = max(0, route["stall_at"] - start)
        length_sent = length
        cut = route.get("cut", False)
        if route.get("cut_every") and self.server.count(route) % route["cut_every"] == 0:
            # Never the answer to a range that resumes where a cut one
            # stopped, so that each read is cut at most once.
            if not (route.get("serve_ranges") and self.server.cut_points.take(start)):
                cut = True
                if route.get("serve_ranges"):
                    self.server.cut_points.add(start + length // 2)
        if cut:
            # Half the body, then the connection closes: cut short.
            self.close_connection = True
            stall_after = None
            length_sent = length // 2
        chunked = route.get("chunked", False)

        if route.get("drip_head"):
            self.drip_head(status, route["drip_head"])
        else:
            self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(route.get("content_length", length)))
        if route.get("close_after_head"):
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        if route.get("close_after_head"):
            self.close_connection = True
            return
        if not with_body:
            return
        sent = 0
        drip = route.get("drip")
        piece = drip["bytes"] if drip else CHUNK
        while sent < length_sent:
            if stall_after is not None and sent >= stall_after:
                return self.stall()
            if drip and sent > 0:
                time.sleep(drip["every_ms"] / 1000.0)
            n = min(piece, length_sent - sent)
            if body is None:
                chunk = generated(start + sent, n)
            else:
                chunk = body[start + sent:start + sent + n]
            if stall_after is not None:
                chunk = chunk[:max(0, stall_after - sent)]
                n = len(chunk)
            self.wfile.write(b"%x\r\n%s\r\n" % (n, chunk) if chunked else chunk)
            self.wfile.flush()
            sent += n
            record["bytes_sent"] = sent
        if chunked and length_sent == length:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()
        if "content_length" in route and route["content_length"] != length:
            self.close_connection = True

    def drip_head(self, status, drip):
        """The status line, then "lines" header lines, one every "every_ms"
        milliseconds; the rest of the head follows as usual."""
        self.wfile.write(b"HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("",))[0].encode()))
        self.wfile.flush()
        for i in range(drip["lines"]):
            time.sleep(drip["every_ms"] / 1000.0)
            self.wfile.write(b"X-Drip-%d: %d\r\n" % (i, i))
            self.wfile.flush()

    def stall(self):
        """Sends nothing more, keeping the connection open, until the
        client goes away (or ten minutes pass)."""
        self.wfile.flush()
        self.connection.settimeout(600)
        try:
            while self.connection.recv(65536):
                pass
        except OSError:
            pass
        self.close_connection = True

    def send_endless(self, status, headers, endless, record):
        """A chunked body that never ends: "head", then "item" over and
        over until the client goes away."""
        self.send_response(status)
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        block = endless["item"].encode() * max(1, CHUNK // max(1, len(endless["item"])))
        self.close_connection = True
        data = endless.get("head", "").encode()
        while True:
            if data:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                record["bytes_sent"] += len(data)
            data = block

    def send_plain(self, status, body, content_type, record=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if record is not None:
            record["bytes_sent"] = len(body)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        scenario = json.load(f)
    # Tests open many connections at once; the default backlog of 5 would
    # leave the rest to the kernel's slow SYN retries, and the usual soft
    # limit of 1024 descriptors would refuse the last of them.
    ThreadingHTTPServer.request_queue_size = 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.scenario = scenario
    server.recorder = Recorder()
    server.count = Counter()
    server.cut_points = CutPoints()
    server.switches = Switches()
    port = server.server_address[1]
    # The same server on more loopback addresses, at the same port.
    for address in scenario.get("also_listen", []):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        other_class = type("OtherServer", (ThreadingHTTPServer,), {"address_family": family})
        other = other_class((address, port), Handler)
        other.daemon_threads = True
        for name in ("scenario", "recorder", "count", "cut_points", "switches"):
            setattr(other, name, getattr(server, name))
        threading.Thread(target=other.serve_forever, daemon=True).start()
    print("PORT %d" % port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
