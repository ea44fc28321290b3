// A file that changes on the server while it is read: whatever the timing
// and whatever the server tells of its versions, a reader gets the bytes
// of one version up to an error, never bytes of two. The served file is
// made of 16-byte records that each carry their offset and the version
// (scripted_server.hpp), so "two versions" is a fact a copy shows.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr const char* kMonday = "Mon, 21 Dec 2026 10:00:00 GMT";
constexpr const char* kTuesday = "Tue, 22 Dec 2026 10:00:00 GMT";

// One version of the served file, as the scenario's "versions" holds it.
struct Version {
  std::uint64_t size;
  const char* last_modified = kMonday;  // null: the server sends none
  const char* etag = nullptr;           // null: none
  int content = 0;                      // whose records it holds; 0: its own
};

std::string versions_json(const std::vector<Version>& versions) {
  std::string out = "[";
  for (const Version& version : versions) {
    if (out.size() > 1) out += ", ";
    out += fmt::format(R"({{"size": {})", version.size);
    if (version.last_modified) out += fmt::format(R"(, "last_modified": "{}")", version.last_modified);
    if (version.etag) out += fmt::format(R"(, "etag": {})", json_string(version.etag));
    if (version.content) out += fmt::format(R"(, "content": {})", version.content);
    out += "}";
  }
  return out + "]";
}

// A server of one file, /f, whose listing follows its current version. The
// route's own keys (after "records") shape its answers.
std::string scenario(const std::vector<Version>& versions, std::string_view file_route_keys) {
  return fmt::format(R"({{"versions": {}, "routes": [
      {{"path": "//", "body": "[{{\"name\": \"f\", \"type\": \"file\", \"mtime\": \"{{mtime}}\", \"size\": {{size}}}}]"}},
      {{"path": "//f", "records": true{}}}]}})",
                     versions_json(versions), file_route_keys);
}

// A buffer aligned for O_DIRECT.
struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t size) : size(size) {
    void* memory = nullptr;
    if (::posix_memalign(&memory, 4096, size) == 0) data.reset(static_cast<char*>(memory));
  }
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::size_t size;
  std::unique_ptr<char, Free> data;
};

std::string shown(const std::set<int>& versions) {
  std::string out;
  for (int version : versions) out += fmt::format("{} ", version);
  return out;
}

// Fault: the first reads of a version were checked against nothing, so
// concurrent first answers passed whatever they said. Two reads of 1 MiB in
// flight at once; the server answers the first to arrive from version 1,
// late, and the second from version 2 (same length, a day newer), at once.
TEST(Versions, ConcurrentFirstAnswersOfAVersionAreHeldToOneAnother) {
  struct Case {
    const char* what;
    bool direct;
  };
  for (const Case& c : {Case{"O_DIRECT", true}, Case{"through the page cache", false}}) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(scenario({{2 * kMiB, kMonday}, {2 * kMiB, kTuesday}},
                                   R"(, "serve_ranges": true,
                                   "answers": [{"version": 1, "delay_ms": 500}, {"version": 2}])"));
    DravikMount mount(DravikOptions{.server = server.url()});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    const fs::path path = mount.mountpoint() / "f";
    const int fd = ::open(path.c_str(), O_RDONLY | (c.direct ? O_DIRECT : 0));
    ASSERT_GE(fd, 0);
    AlignedBuffer buffer(2 * kMiB);
    ASSERT_TRUE(buffer.data);
    const ssize_t got = ::pread(fd, buffer.data.get(), buffer.size, 0);
    const int error = got < 0 ? errno : 0;
    ::close(fd);
    EXPECT_EQ(server.requests().size(), 3u) << "the listing and two range requests";
    if (got < 0) {
      EXPECT_EQ(error, EIO);
    } else {
      const auto versions = versions_in(std::string_view(buffer.data.get(), static_cast<std::size_t>(got)));
      EXPECT_EQ(versions.size(), 1u) << "one read got bytes of versions " << shown(versions);
    }
  }
}

// Fault: a later opener's mapping filled the page cache with the new
// version, and an old reader's next read() returned those pages. Reader A
// reads the start of version 1; the file changes; B, opened once the
// listing shows the change, maps the file and touches every page; A reads
// on: EIO, or version 1's bytes, never version 2's. B reads at the normal
// speed meanwhile: through the page cache (a second read of the same bytes
// asks the server nothing) and with MAP_SHARED allowed.
TEST(Versions, AnOpenOfTheNewVersionNeverReachesAReaderOfTheOldOne) {
  ScriptedServer server(scenario({{4 * kMiB, kMonday, "\"v1\""}, {4 * kMiB, kTuesday, "\"v2\""}},
                                 R"(, "serve_ranges": true)"));
  DravikMount mount(
      DravikOptions{.server = server.url(), .extra_config = "read_ahead_kb = 128\nmetadata_ttl = 1\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path path = mount.mountpoint() / "f";

  const int a = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(a, 0);
  ReadOutcome first = read_on(a, 512 * kKiB, 64 * kKiB);
  ASSERT_EQ(first.error, 0);
  ASSERT_EQ(versions_in(first.bytes), std::set<int>{1});
  server.set_version(2);
  std::this_thread::sleep_for(1200ms);  // the listing is stale: B's lookup lists again

  const int b = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(b, 0);
  void* map = ::mmap(nullptr, 4 * kMiB, PROT_READ, MAP_PRIVATE, b, 0);
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  const std::string mapped(static_cast<const char*>(map), 4 * kMiB);  // touches every page
  ::munmap(map, 4 * kMiB);
  EXPECT_EQ(versions_in(mapped), std::set<int>{2});

  ReadOutcome rest = read_on(a, UINT64_MAX, 64 * kKiB);
  const auto old_reader = versions_in(rest.bytes, first.bytes.size());
  EXPECT_TRUE(old_reader.empty() || old_reader == std::set<int>{1})
      << "the old reader got versions " << shown(old_reader) << "after the change";
  EXPECT_EQ(rest.error, EIO) << "the old reader ended after " << first.bytes.size() + rest.bytes.size()
                             << " bytes without an error";
  // Its descriptor stands for a version the server no longer has.
  struct stat st{};
  EXPECT_NE(::fstat(a, &st), 0);
  EXPECT_EQ(errno, ESTALE);
  ::close(a);

  // The gap: B is an ordinary open of the new version.
  void* shared = ::mmap(nullptr, 4 * kMiB, PROT_READ, MAP_SHARED, b, 0);
  EXPECT_NE(shared, MAP_FAILED) << "MAP_SHARED of the new version: " << std::strerror(errno);
  if (shared != MAP_FAILED) ::munmap(shared, 4 * kMiB);
  ReadOutcome whole = read_on(b);
  EXPECT_EQ(whole.error, 0);
  EXPECT_EQ(versions_in(whole.bytes), std::set<int>{2});
  EXPECT_EQ(whole.bytes.size(), 4 * kMiB);
  server.clear_requests();
  ASSERT_EQ(::lseek(b, 0, SEEK_SET), 0);
  ReadOutcome again = read_on(b);
  EXPECT_EQ(versions_in(again.bytes), std::set<int>{2});
  std::size_t ranges = 0;
  for (const auto& request : server.requests()) ranges += request.target == "//f" ? 1 : 0;
  EXPECT_EQ(ranges, 0u) << "reading the new version again asked the server: it bypasses the page cache";
  ::close(b);
}

// Fault: a resumed answer without the validators of the first was spliced
// in. The first answer stops half-way (the connection closes); the answer
// that resumes it is of version 2 (same length) and says nothing of its
// version, or a different Last-Modified. The read fails rather than splice
// the two.
TEST(Versions, AResumedAnswerMustCarryTheFirstAnswersValidators) {
  struct Case {
    const char* what;
    const char* resumed;  // the keys of the second answer
  };
  const Case cases[] = {
      {"resumed without Last-Modified", R"({"version": 2, "omit_headers": ["Last-Modified"]})"},
      {"resumed with another Last-Modified", R"({"version": 3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(scenario({{kMiB, kMonday}, {kMiB, kMonday}, {kMiB, kTuesday}},
                                   fmt::format(R"(, "serve_ranges": true, "answers": [{{"cut": true}}, {}])",
                                               c.resumed)));
    DravikMount mount(DravikOptions{.server = server.url()});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    const int fd = ::open((mount.mountpoint() / "f").c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(fd, 0);
    AlignedBuffer buffer(kMiB);
    const ssize_t got = ::pread(fd, buffer.data.get(), buffer.size, 0);
    const int error = got < 0 ? errno : 0;
    ::close(fd);
    ASSERT_GE(server.requests().size(), 3u) << "the answer was not resumed";
    if (got < 0) {
      EXPECT_EQ(error, EIO);
    } else {
      const auto versions = versions_in(std::string_view(buffer.data.get(), static_cast<std::size_t>(got)));
      EXPECT_EQ(versions.size(), 1u) << "the read got versions " << shown(versions);
    }
    EXPECT_LT(got, 0) << "a resumed answer without the first one's validators was accepted";
  }
}

// Fault: answers that state neither the file's length nor its time (a
// Content-Range of "bytes A-B/*", or a chunked 200 without Content-Length)
// let a change of size pass unseen. The file grows while a reader reads
// it: its read at the old end sees bytes past it, fails, and the change is
// logged.
TEST(Versions, AChangeOfSizeIsSeenWhereAnswersStateNeitherLengthNorTime) {
  struct Case {
    const char* what;
    const char* keys;
  };
  const Case cases[] = {
      {"Content-Range bytes A-B/*", R"(, "serve_ranges": true, "unknown_total": true)"},
      {"chunked 200", R"(, "chunked": true)"},
  };
  // Not a whole number of pages: the kernel's last read reaches past the
  // old end.
  constexpr std::uint64_t kOld = 1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(scenario({{kOld, nullptr}, {3 * kOld / 2, nullptr}}, c.keys));
    DravikMount mount(DravikOptions{.server = server.url(), .extra_config = "read_ahead_kb = 128\n"});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    const int fd = ::open((mount.mountpoint() / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ReadOutcome first = read_on(fd, 32 * kKiB, 32 * kKiB);
    ASSERT_EQ(first.error, 0);
    server.set_version(2);
    ReadOutcome rest = read_on(fd);
    ::close(fd);
    EXPECT_EQ(rest.error, EIO) << "read " << first.bytes.size() + rest.bytes.size() << " bytes without an error";
    EXPECT_TRUE(mount.process().wait_for_output("\"/f\" changed on the server", 5s)) << mount.process().err_so_far();
  }
}

// Fault: validators the server gives were not used, so a file whose ETag
// changes while its size and time stay was read as one file made of two.
// Requests after the first carry If-Match with the first answer's ETag
// (If-Unmodified-Since with its Last-Modified when it has no strong one);
// a server that honours them refuses the changed file (412), and one that
// does not is caught by comparing what it answers.
TEST(Versions, ValidatorsTheServerGivesAreHeldByItOrChecked) {
  struct Case {
    const char* what;
    Version first;
    Version second;
    bool conditional;  // the server honours the conditions
    const char* sent;  // the header the requests after the first carry
    const char* value;
  };
  const Case cases[] = {
      {"ETag, a server that honours If-Match", {kMiB, kMonday, "\"v1\""}, {kMiB, kMonday, "\"v2\""}, true,
       "If-Match", "\"v1\""},
      {"ETag, a server that ignores it", {kMiB, kMonday, "\"v1\""}, {kMiB, kMonday, "\"v2\""}, false, "If-Match",
       "\"v1\""},
      {"weak ETag, a server that honours If-Unmodified-Since", {kMiB, kMonday, "W/\"v1\""},
       {kMiB, kTuesday, "W/\"v2\""}, true, "If-Unmodified-Since", kMonday},
      {"only Last-Modified", {kMiB, kMonday}, {kMiB, kTuesday}, true, "If-Unmodified-Since", kMonday},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(scenario({c.first, c.second}, c.conditional ? R"(, "serve_ranges": true, "conditional": true)"
                                                                      : R"(, "serve_ranges": true)"));
    DravikMount mount(DravikOptions{.server = server.url(), .extra_config = "read_ahead_kb = 128\n"});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    const int fd = ::open((mount.mountpoint() / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ReadOutcome first = read_on(fd, 256 * kKiB, 64 * kKiB);
    ASSERT_EQ(first.error, 0);
    server.set_version(2);
    ReadOutcome rest = read_on(fd, UINT64_MAX, 64 * kKiB);
    ::close(fd);
    EXPECT_EQ(rest.error, EIO);
    const auto versions = versions_in(first.bytes + rest.bytes);
    EXPECT_EQ(versions, std::set<int>{1}) << "the reader got versions " << shown(versions);

    std::vector<std::string> conditions;
    for (const auto& request : server.requests()) {
      if (request.target == "//f") conditions.push_back(request.header(c.sent).value_or("<none>"));
    }
    ASSERT_GE(conditions.size(), 2u);
    EXPECT_EQ(conditions.front(), "<none>") << "the first request has nothing to hold the server to";
    for (std::size_t i = 1; i < conditions.size(); ++i) EXPECT_EQ(conditions[i], c.value) << "request " << i;
  }
}

// Mirrors behind a balancer whose copies differ only in time (and in an
// ETag made of the time, as nginx's is): every read fails unless the mount
// is told to tell versions apart by their size alone.
TEST(Versions, MirrorsThatDifferOnlyInTimeAreReadWithVersionCheckSize) {
  const Version mirrors[] = {{kMiB, "Mon, 21 Dec 2026 10:00:00 GMT", "\"6767a6a0-100000\"", 1},
                             {kMiB, "Mon, 21 Dec 2026 10:00:01 GMT", "\"6767a6a1-100000\"", 1}};
  struct Case {
    const char* config;
    bool reads;
  };
  for (const Case& c : {Case{"", false}, Case{"version_check = \"size\"\n", true}}) {
    SCOPED_TRACE(c.config);
    ScriptedServer server(scenario({mirrors[0], mirrors[1]},
                                   R"(, "serve_ranges": true, "conditional": true,
                                   "alternate": [{"version": 1}, {"version": 2}])"));
    DravikMount mount(DravikOptions{.server = server.url(), .extra_config = "read_ahead_kb = 128\n" + std::string(c.config)});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    auto cat = mount.run({"cat", (mount.mountpoint() / "f").string()});
    if (c.reads) {
      EXPECT_EQ(cat.exit_status, 0) << cat.err;
      EXPECT_EQ(cat.out.size(), kMiB);
      EXPECT_EQ(versions_in(cat.out), std::set<int>{1});
      for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.header("If-Match") || request.header("If-Unmodified-Since"))
            << "a condition that one mirror would refuse";
      }
    } else {
      EXPECT_NE(cat.exit_status, 0);
      EXPECT_NE(cat.err.find("Input/output error"), std::string::npos) << cat.err;
    }
  }
}

}  // namespace
}  // namespace dravik::testing
