// Real mounts through fusermount3 and /dev/fuse, served by HelloFilesystem
// on a runtime in the background. The mount is only ever touched from child
// processes run with a timeout, never from a thread the session needs, and
// every test removes its mount on the way out, failed or not.
#include <linux/fuse.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "fuse_session/hello_filesystem.hpp"
#include "fuse_session/mount.hpp"
#include "fuse_session/served_mount.hpp"
#include "fuse_session/session.hpp"
#include "support/dravik_mount.hpp"
#include "support/process.hpp"

namespace dravik::fuse {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using fixtures::HelloFilesystem;
using fixtures::RuntimeThread;
using fixtures::wait_until;
using fixtures::helper_path;
using fixtures::run;
using fixtures::ServedMount;
using fixtures::describe;

// Tests rely on these: ro makes the kernel answer changes with EROFS, and fsname is what the mount
// table shows as the source. For a user other than root, fusermount takes allow_other only when
// /etc/fuse.conf has user_allow_other.
const std::vector<std::string> kProgramOptions = {"-o", "ro,fsname=dravik-http,auto_unmount,allow_other"};

// The errno name an operation on the path fails with, or "OK".
std::string errno_of(const std::string& operation, const std::filesystem::path& path) {
  // The operation and path travel as arguments, not as part of the script text, so no character in
  // a path needs quoting. 'write' opens without O_CREAT, so it needs an existing file. An
  // operation name the script does not know does nothing and prints OK.
  const std::string script =
      "import errno, os, sys\n"
      "op, path = sys.argv[1], sys.argv[2]\n"
      "try:\n"
      "    if op == 'mkdir': os.mkdir(path)\n"
      "    elif op == 'write': os.close(os.open(path, os.O_WRONLY))\n"
      "    elif op == 'stat': os.stat(path)\n"
      "    print('OK')\n"
      "except OSError as e:\n"
      "    print(errno.errorcode[e.errno])\n";
  // A failing operation still exits with 0, because the script catches OSError and prints its
  // name. A nonzero status therefore means python itself did not run properly.
  auto result = run({"python3", "-c", script, operation, path.string()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // print ends its line with a newline, which has to go before callers compare with a bare name
  // such as "ENOENT".
  auto out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Splits on runs of whitespace, so repeated blanks give no empty fields.
std::vector<std::string> fields_of(const std::string& line) {
  std::istringstream stream(line);
  std::vector<std::string> fields;
  for (std::string field; stream >> field;) fields.push_back(field);
  return fields;
}


TEST(RealMount, ServesStatListingReadsAndStatfs) {
  ServedMount mount(kProgramOptions);
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  const auto mnt = mount.mountpoint().string();

  auto root = run({"stat", "-c", "%F %a %h", mnt});
  EXPECT_EQ(root.exit_status, 0) << root.err;
  // Type, octal permissions and link count, in the order of the format string.
  EXPECT_EQ(root.out, "directory 755 2\n");

  auto listing = run({"ls", "-a", mnt});
  EXPECT_EQ(listing.exit_status, 0) << listing.err;
  EXPECT_EQ(listing.out, ".\n..\nhello\n");

  auto file = run({"stat", "-c", "%F %s %a", mnt + "/hello"});
  EXPECT_EQ(file.exit_status, 0) << file.err;
  EXPECT_EQ(file.out, "regular file 5 444\n");

  auto content = run({"cat", mnt + "/hello"});
  EXPECT_EQ(content.exit_status, 0) << content.err;
  EXPECT_EQ(content.out, "world");

  // STATFS is left to the session's default answer.
  auto statfs = run({"stat", "-f", "-c", "%S %s %l %b %f %c", mnt});
  EXPECT_EQ(statfs.exit_status, 0) << statfs.err;
  // In format order: fundamental block size, transfer block size, longest name, then total blocks,
  // free blocks and inodes. The zeros match what default_statfs gives.
  EXPECT_EQ(statfs.out, "512 512 255 0 0 0\n");
  // Only the exit status counts here: df has to accept a file system that reports no blocks at
  // all.
  auto df = run({"df", mnt});
  EXPECT_EQ(df.exit_status, 0) << df.err;

  EXPECT_EQ(errno_of("stat", mount.mountpoint() / "missing"), "ENOENT");
  // The read-only mount stops changes in the kernel before they reach us.
  EXPECT_EQ(errno_of("mkdir", mount.mountpoint() / "new"), "EROFS");
  EXPECT_EQ(errno_of("write", mount.mountpoint() / "hello"), "EROFS");
  // EROFS alone would not show who refused the change. A count of zero shows that the mkdir never
  // arrived as a request.
  EXPECT_EQ(mount.filesystem().calls_of(FUSE_MKDIR), 0);
}

TEST(RealMount, MountTableShowsTheFileSystemNameAndReadOnly) {
  ServedMount mount(kProgramOptions);
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  auto line = dravik::testing::mount_table_line(mount.mountpoint());
  ASSERT_TRUE(line);
  const auto fields = fields_of(*line);
  // Fields 0, 2 and 3 are read below: source, type and the comma-separated options, with the
  // mountpoint between source and type.
  ASSERT_GE(fields.size(), 4u) << *line;
  EXPECT_EQ(fields[0], "dravik-http");
  EXPECT_EQ(fields[2], "fuse");
  std::vector<std::string> options;
  std::stringstream list(fields[3]);
  for (std::string option; std::getline(list, option, ',');) options.push_back(option);
  EXPECT_EQ(options.front(), "ro") << *line;
  EXPECT_NE(std::find(options.begin(), options.end(), "allow_other"), options.end()) << *line;
}

TEST(RealMount, InitSettlesOnProtocol729WithOurSettings) {
  ServedMount mount(kProgramOptions);
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  const auto& init = mount.negotiated();
  std::printf("kernel offers %u.%u, max_readahead %u, flags %#x; we use 7.%u, flags %#x, max_write %u, max_pages %u\n",
              init.kernel_major, init.kernel_minor, init.kernel_max_readahead, init.kernel_flags, init.minor, init.flags,
              init.max_write, init.max_pages);
  EXPECT_EQ(init.kernel_major, 7u);
  // The next check holds only on kernels that offer at least 29, since an older one is answered
  // with its own minor, as with 7.23 in the protocol tests.
  ASSERT_GE(init.kernel_minor, 29u);
  EXPECT_EQ(init.minor, 29u);
  EXPECT_EQ(init.max_write, 16777216u);
  EXPECT_NE(init.flags & FUSE_BIG_WRITES, 0u);
  // Removes from our flags all that the kernel offered and then BIG_WRITES, which is set without
  // an offer. If the kernel offers 0x1 and we answer 0x21, taking away 0x1 and 0x20 leaves 0. A
  // bit that remains is one we asked for without an offer.
  EXPECT_EQ(init.flags & ~init.kernel_flags & ~static_cast<std::uint32_t>(FUSE_BIG_WRITES), 0u)
      << "only offered flags are asked for";
  if (init.kernel_flags & FUSE_DO_READDIRPLUS) {
    EXPECT_NE(init.flags & FUSE_DO_READDIRPLUS, 0u);
  }
  if (init.kernel_flags & FUSE_MAX_PAGES) {
    // 16777216 bytes of max_write divided by 4096-byte pages. A machine with larger pages would
    // get a smaller number.
    EXPECT_EQ(init.max_pages, 4096u);
  }
  if (init.kernel_flags & FUSE_PARALLEL_DIROPS) {
    EXPECT_NE(init.flags & FUSE_PARALLEL_DIROPS, 0u);
  }
}

TEST(RealMount, ChangesOnAWritableMountGetEnosys) {
  // Without ro the kernel passes the mkdir on instead of refusing it, so this shows the answer to
  // an operation that nobody implements. The count below confirms that the request arrived once.
  ServedMount mount({"-o", "fsname=dravik-test"});
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  EXPECT_EQ(errno_of("mkdir", mount.mountpoint() / "new"), "ENOSYS");
  EXPECT_EQ(mount.filesystem().calls_of(FUSE_MKDIR), 1);
}

TEST(RealMount, RequestsRunConcurrently) {
  ServedMount mount(kProgramOptions);
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  // Each lookup of a slow-* name takes 200 ms in the filesystem; run twenty
  // at once and the filesystem sees them overlap.
  auto result = run({"sh", "-c",
                     "for i in $(seq 20); do stat \"$1/slow-$i\" >/dev/null 2>&1 & done; "
                     "for i in $(seq 20); do cat \"$1/hello\" & done; wait",
                     "sh", mount.mountpoint().string()});
  // A shell's wait without operands returns 0 whatever its jobs did, so this covers only the
  // shell. Failed reads show up in the output check instead.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "world";
  // The stat jobs write to /dev/null, so the output holds the cat results alone. They are all the
  // same word, which makes the order in which they finish irrelevant.
  EXPECT_EQ(result.out, expected);
  // Asks for two rather than twenty, because how many of the processes overlap depends on the
  // scheduler.
  EXPECT_GE(mount.filesystem().max_in_flight(), 2);
}

TEST(RealMount, ExternalUnmountEndsServeSuccessfully) {
  ServedMount mount(kProgramOptions);
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  // One answered request proves that the session is serving before the mount is taken away from
  // outside.
  EXPECT_EQ(run({"stat", "-c", "%a", mount.mountpoint().string()}).out, "755\n");
  auto unmount = run({helper_path().string(), "-u", mount.mountpoint().string()});
  ASSERT_EQ(unmount.exit_status, 0) << unmount.err;
  ASSERT_TRUE(mount.finished());
  ASSERT_TRUE(mount.serve_result());
  // The streamed part runs only when the check fails, so error() is not touched on a successful
  // result.
  EXPECT_TRUE(mount.serve_result()->has_value()) << mount.serve_result()->error().debug();
  EXPECT_FALSE(dravik::testing::mount_table_line(mount.mountpoint()));
}

TEST(RealMount, CancelledServeEndsAndUnmountRemovesTheMount) {
  // Here serve is stopped by cancellation, not by an unmount, so the mount would remain if nothing
  // removed it afterwards. The last check looks for exactly that.
  ServedMount mount(kProgramOptions, ServedMount::Stop::CancelAfter300ms);
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  ASSERT_TRUE(mount.finished()) << "serve did not end on cancellation";
  EXPECT_TRUE(mount.cancelled());
  EXPECT_FALSE(dravik::testing::mount_table_line(mount.mountpoint()));
}

TEST(RealMount, MissingHelperIsASessionError) {
  helper_path();  // found while PATH is still intact, for the guards
  // Copied into a string, because the setenv below may invalidate the pointer getenv returned. A
  // null result is replaced, since a string cannot be built from it.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", "", 1);
  // Declared outside the block so that the error outlives the mount it is copied from.
  std::optional<SessionError> error;
  {
    ServedMount mount(kProgramOptions);
    // Kept in a variable so that PATH is restored before the first ASSERT. A failing ASSERT
    // returns from the test at once and would otherwise leave PATH empty for the tests that
    // follow.
    const bool mounted = mount.mounted();
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(mounted);
    ASSERT_TRUE(mount.mount_error());
    error = mount.mount_error();
    EXPECT_FALSE(dravik::testing::mount_table_line(mount.mountpoint()));
  }
  EXPECT_EQ(error->kind, SessionError::Kind::MountHelper);
  EXPECT_NE(error->debug().find("not found on PATH"), std::string::npos) << error->debug();
}

TEST(RealMount, HelperRefusalCarriesItsMessage) {
  dravik::testing::TempDir elsewhere;
  // The parent directory exists and only the last component is missing, so the helper is found and
  // started, and the refusal comes from the helper itself.
  ServedMount mount(kProgramOptions, ServedMount::Stop::WhenServeEnds, elsewhere.path() / "does-not-exist");
  ASSERT_FALSE(mount.mounted());
  ASSERT_TRUE(mount.mount_error());
  const auto& error = *mount.mount_error();
  EXPECT_EQ(error.kind, SessionError::Kind::MountHelper);
  // This prefix fits both helper names, fusermount3 and fusermount.
  EXPECT_NE(error.message.find("fusermount"), std::string::npos) << error.debug();
  EXPECT_NE(error.message.find("does-not-exist"), std::string::npos) << error.debug();
  // The message has to be a single line, without the newline that ends the helper's output.
  EXPECT_EQ(error.message.find('\n'), std::string::npos);
  std::printf("%s\n", error.debug().c_str());
}

}  // namespace
}  // namespace dravik::fuse
