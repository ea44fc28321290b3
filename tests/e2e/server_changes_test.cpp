// A mount of a server whose tree changes: a file replaced while it is read
// gives one version's bytes up to an error, never a mix; listings follow
// the server once they are older than metadata_ttl; a directory handle
// costs no copy of its directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1 << 20;

// Replaces the file the way publishing tools do: a new file renamed over
// the old one, with a modification time of its own.
void publish(const fs::path& path, const std::string& bytes, int seconds_later) {
  const fs::path fresh = path.parent_path() / (".new-" + path.filename().string());
  write_file(fresh, bytes);
  fs::last_write_time(fresh, fs::last_write_time(path) + std::chrono::seconds(seconds_later));
  fs::rename(fresh, path);
}

std::string read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<open failed>";
  auto outcome = read_on(fd);
  ::close(fd);
  return outcome.error ? "<read failed>" : outcome.bytes;
}

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// A second nginx in front of the first that drops Last-Modified from every
// answer, for a server that does not send it.
struct WithoutLastModified {
  explicit WithoutLastModified(const fs::path& root)
      : inner(NginxOptions{.root = root}),
        outer(NginxOptions{.root = root,
                           .extra_server_config = fmt::format(
                               "    location / {{ proxy_pass http://127.0.0.1:{}; proxy_hide_header Last-Modified; }}\n",
                               inner.port())}) {}
  Nginx inner;
  Nginx outer;
};

// The case of the issue: a big file renamed over while a reader reads it a
// MiB at a time. The reader gets a prefix of the old version, then EIO,
// and EIO again if it reads on; a WARN line names the change; a new open
// reads the new version whole and stat shows its size.
TEST(ServerChanges, AFileReplacedWhileReadGivesOneVersionUpToAnErrorThenTheNewOneWhole) {
  // nginx honours If-Match with the ETag of the version's first answer,
  // which it makes of size and time: it refuses every kind of change.
  struct Case {
    const char* what;
    bool last_modified;  // the server sends it
    std::size_t new_size;
    const char* warned;  // what the WARN line says changed
  };
  const Case cases[] = {
      {"shorter", true, 12 * kMiB, "412 Precondition Failed"},
      {"longer", true, 40 * kMiB, "412 Precondition Failed"},
      {"same length, newer", true, 32 * kMiB, "412 Precondition Failed"},
      {"shorter, server without Last-Modified", false, 12 * kMiB, "412 Precondition Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    const std::string old_bytes = random_bytes(32 * kMiB, 1);
    const std::string new_bytes = random_bytes(c.new_size, 2);
    write_file(tree.path() / "big.bin", old_bytes);
    std::optional<Nginx> plain;
    std::optional<WithoutLastModified> bare;
    std::string url;
    if (c.last_modified) {
      url = plain.emplace(NginxOptions{.root = tree.path()}).url();
    } else {
      url = bare.emplace(tree.path()).outer.url();
    }
    // A small readahead, so that most of the file is read after the change.
    DravikMount mount(DravikOptions{.server = url, .extra_config = "read_ahead_kb = 128\n"});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    const fs::path path = mount.mountpoint() / "big.bin";

    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ReadOutcome first = read_on(fd, 4 * kMiB);
    ASSERT_EQ(first.error, 0);
    publish(tree.path() / "big.bin", new_bytes, 100);
    ReadOutcome rest = read_on(fd);
    const std::string got = first.bytes + rest.bytes;
    EXPECT_EQ(rest.error, EIO);
    EXPECT_LT(got.size(), old_bytes.size());
    EXPECT_TRUE(got == old_bytes.substr(0, got.size())) << "the bytes read are not the old version's";
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), -1);  // reading on after the error never gives the new bytes
    ::close(fd);
    EXPECT_TRUE(mount.process().wait_for_output(c.warned, 5s)) << mount.process().err_so_far();
    EXPECT_NE(mount.process().err_so_far().find("WARN  dravik::filesystem] \"/big.bin\" changed on the server"),
              std::string::npos);

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), new_bytes.size());
    EXPECT_TRUE(read_whole(path) == new_bytes) << "a new open does not read the new version whole";
  }
}

// One reader opened before the change and one after it, once the listing
// has shown the change: the first fails, the second reads the new version.
// The first fails also when it stands past the new version's end: the
// kernel must not take the new, shorter size as the end of the old file.
TEST(ServerChanges, ReadersOpenedBeforeAndAfterAChangeSeeOneVersionEach) {
  struct Case {
    const char* what;
    std::size_t read_before;  // what the first reader read before the change
  };
  const Case cases[] = {
      {"the old reader within the new size", kMiB},
      {"the old reader past the new end", 6 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tree;
    const std::string old_bytes = random_bytes(8 * kMiB, 3);
    const std::string new_bytes = random_bytes(5 * kMiB, 4);
    write_file(tree.path() / "f.bin", old_bytes);
    Nginx nginx(NginxOptions{.root = tree.path()});
    DravikMount mount(
        DravikOptions{.server = nginx.url(), .extra_config = "read_ahead_kb = 128\nmetadata_ttl = 1\n"});
    ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
    const fs::path path = mount.mountpoint() / "f.bin";

    const int before = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(before, 0);
    ReadOutcome first = read_on(before, c.read_before);
    ASSERT_TRUE(first.bytes == old_bytes.substr(0, c.read_before));
    publish(tree.path() / "f.bin", new_bytes, 100);
    std::this_thread::sleep_for(1200ms);  // the listing is stale: the next lookup lists again

    const int after = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(after, 0);
    ReadOutcome whole = read_on(after);
    EXPECT_EQ(whole.error, 0);
    EXPECT_TRUE(whole.bytes == new_bytes);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);  // the kernel now holds the new size
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), new_bytes.size());
    ReadOutcome rest = read_on(before);
    EXPECT_EQ(rest.error, EIO) << "the old reader ended after " << first.bytes.size() + rest.bytes.size()
                               << " bytes without an error";
    const std::string got = first.bytes + rest.bytes;
    EXPECT_TRUE(got == old_bytes.substr(0, got.size()));
    ::close(before);
    ::close(after);
  }
}

// With metadata_ttl = 1 the mount follows the server within a second or
// so: names added at the root and below appear, removed ones are gone, a
// changed file shows its new size. A listing that fails keeps the old one
// and says so once.
TEST(ServerChanges, ListingsFollowTheServerOnceStaleAndAFailureKeepsTheOldOne) {
  TempDir tree;
  fs::create_directories(tree.path() / "sub");
  write_file(tree.path() / "a.txt", "a");
  write_file(tree.path() / "gone.txt", "g");
  write_file(tree.path() / "sub" / "b.txt", "b");
  write_file(tree.path() / "sub" / "gone-too.txt", "g");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = "metadata_ttl = 1\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path root = mount.mountpoint();
  EXPECT_EQ(lines_of(mount.run({"ls", root.string()}).out), (std::set<std::string>{"a.txt", "gone.txt", "sub"}));
  EXPECT_EQ(lines_of(mount.run({"ls", (root / "sub").string()}).out),
            (std::set<std::string>{"b.txt", "gone-too.txt"}));

  write_file(tree.path() / "new-in-root.txt", "n");
  write_file(tree.path() / "sub" / "new-in-sub.txt", "n");
  fs::remove(tree.path() / "gone.txt");
  fs::remove(tree.path() / "sub" / "gone-too.txt");
  write_file(tree.path() / "a.txt", "a bigger a");
  std::this_thread::sleep_for(1200ms);

  const std::set<std::string> root_now{"a.txt", "new-in-root.txt", "sub"};
  EXPECT_EQ(lines_of(mount.run({"ls", root.string()}).out), root_now);
  EXPECT_EQ(lines_of(mount.run({"ls", (root / "sub").string()}).out),
            (std::set<std::string>{"b.txt", "new-in-sub.txt"}));
  EXPECT_EQ(mount.run({"stat", "-c", "%s", (root / "a.txt").string()}).out, "10\n");
  EXPECT_EQ(mount.run({"cat", (root / "a.txt").string()}).out, "a bigger a");
  auto gone = mount.run({"stat", (root / "gone.txt").string()});
  EXPECT_NE(gone.err.find("No such file or directory"), std::string::npos) << gone.err;

  nginx.stop();
  std::this_thread::sleep_for(1200ms);
  for (int i = 0; i < 2; ++i) {
    auto ls = mount.run({"ls", root.string()});
    EXPECT_EQ(ls.exit_status, 0) << ls.err;
    EXPECT_EQ(lines_of(ls.out), root_now);
  }
  const std::string warned = "WARN  dravik::filesystem] Listing \"/\" again failed";
  EXPECT_TRUE(mount.process().wait_for_output(warned, 5s)) << mount.process().err_so_far();
  const std::string err = mount.process().err_so_far();
  EXPECT_EQ(err.find(warned), err.rfind(warned)) << "logged more than once: " << err;
  nginx.start();
}

// A directory removed on the server takes the names below it along, also
// for a process that still holds a directory deeper down: its lookups find
// nothing and it opens no more, rather than showing the listing it had.
TEST(ServerChanges, NamesBelowARemovedDirectoryAreGoneThoughTheKernelHoldsIt) {
  TempDir tree;
  fs::create_directories(tree.path() / "old" / "deep");
  write_file(tree.path() / "old" / "deep" / "x.txt", "x");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = "metadata_ttl = 1\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const int held = ::open((mount.mountpoint() / "old" / "deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  struct stat st{};
  EXPECT_EQ(::fstatat(held, "x.txt", &st, 0), 0);

  fs::remove_all(tree.path() / "old");
  std::this_thread::sleep_for(1200ms);
  EXPECT_NE(::stat((mount.mountpoint() / "old").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_NE(::fstatat(held, "x.txt", &st, 0), 0) << "a name below a removed directory is still found";
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_LT(::openat(held, ".", O_RDONLY | O_DIRECTORY), 0) << "a directory below a removed one still opens";
  EXPECT_EQ(errno, ENOENT);
  ::close(held);
}

// 64 processes' worth of lookups in a stale directory at once wait for one
// listing of it.
TEST(ServerChanges, ConcurrentLookupsOfAStaleDirectoryMakeOneListingRequest) {
  TempDir tree;
  for (int i = 0; i < 64; ++i) write_file(tree.path() / fmt::format("f{:02}", i), "x");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .extra_config = "metadata_ttl = 1\n"});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  std::this_thread::sleep_for(1200ms);  // the root's listing and every name are stale
  nginx.clear_access_log();
  std::atomic<int> found{0};
  std::vector<std::thread> lookups;
  for (int i = 0; i < 64; ++i) {
    lookups.emplace_back([&, i] {
      struct stat st{};
      if (::stat((mount.mountpoint() / fmt::format("f{:02}", i)).c_str(), &st) == 0) ++found;
    });
  }
  for (auto& lookup : lookups) lookup.join();
  EXPECT_EQ(found, 64);
  int listings = 0;
  for (const auto& entry : nginx.access_log()) listings += entry.uri == "//" ? 1 : 0;
  EXPECT_EQ(listings, 1);
}

// Directory handles share the directory's listing: a hundred open handles
// of a 100,000-entry directory, each read a little, hold almost nothing,
// and closing them keeps it so.
TEST(ServerChanges, HandlesOfALargeDirectoryShareItsListing) {
  TempDir tree;
  fs::create_directories(tree.path() / "big");
  for (int i = 0; i < 100000; ++i) {
    std::ofstream(tree.path() / "big" / fmt::format("entry-{:06}", i));
  }
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  const fs::path big = mount.mountpoint() / "big";
  const int first = ::open(big.c_str(), O_RDONLY | O_DIRECTORY);  // lists it, once
  ASSERT_GE(first, 0);
  ::close(first);

  const pid_t pid = mount.process().pid();
  const std::uint64_t before = resident_kib(pid);
  std::vector<int> handles;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open(big.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    char buffer[4096];
    ASSERT_GT(::syscall(SYS_getdents64, fd, buffer, sizeof buffer), 0);
    handles.push_back(fd);
  }
  const std::uint64_t open = resident_kib(pid);
  for (int fd : handles) ::close(fd);
  EXPECT_LT(open, before + 10 * 1024) << "KiB before " << before << ", with 100 handles " << open;
  std::this_thread::sleep_for(200ms);  // RELEASEDIR is asynchronous
  EXPECT_LE(resident_kib(pid), open + 1024);
}

// A node knows its path: nothing searches a directory's children to find
// it. A stat of dK/sub/leaf below a root of a million directories takes no
// longer than one below a root of a thousand (within twice, the best of
// three rounds each).
TEST(ServerChanges, ALookupBelowAMillionSiblingsCostsWhatOneBelowAThousandDoes) {
  auto seconds_per_stat = [](int siblings) {
    // Every directory below the root lists sub/ and leaf, and every sub/
    // lists leaf. (Were sub/ to list what its parent lists, it would be a
    // link back to it.)
    ScriptedServer server(fmt::format(
        R"({{"routes": [{{"path": "//", "listing_directories": {}}},
                        {{"suffix": "/sub/", "body": "[{{\"name\":\"leaf\",\"type\":\"file\",\"size\":1}}]"}}],
             "default": {{"body": "[{{\"name\":\"sub\",\"type\":\"directory\"}},{{\"name\":\"leaf\",\"type\":\"file\",\"size\":1}}]"}}}})",
        siblings));
    DravikMount mount(DravikOptions{.server = server.url(), .log_filter = "warn"}, 120s);
    EXPECT_TRUE(mount.mounted()) << mount.process().err_so_far();
    constexpr int kStats = 100;
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kStats; ++i) {
        // A directory new to the mount each time, spread over the siblings.
        const int k = (round * kStats + i) * (siblings / (3 * kStats));
        const fs::path leaf = mount.mountpoint() / fmt::format("d{}", k) / "sub" / "leaf";
        struct stat st{};
        EXPECT_EQ(::stat(leaf.c_str(), &st), 0) << leaf;
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best / kStats;
  };
  const double thousand = seconds_per_stat(1000);
  const double million = seconds_per_stat(1000000);
  EXPECT_LT(million, 2 * thousand) << "per stat: " << thousand * 1e3 << " ms below 1,000 siblings, " << million * 1e3
                                   << " ms below 1,000,000";
}

}  // namespace
}  // namespace dravik::testing
