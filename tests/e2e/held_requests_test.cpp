// Ending the program while reads wait on a slow server. Over the ring their
// requests sit in entries the program holds; however it ends, it ends as
// through the device: SIGTERM and an external unmount end it with status 0
// and no mount left, kill -9 leaves no mount either (the helper's watcher
// unmounts), and every waiting reader ends.
#include <signal.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kHeld = 16;

// `kHeld` files whose reads the server answers only after five seconds.
std::string slow_files() {
  std::string listing = "[";
  for (int i = 0; i < kHeld; ++i) {
    listing += fmt::format(R"({}{{"name": "s{}.bin", "type": "file", "mtime": "Tue, 02 Jun 2020 14:05:59 GMT", )"
                           R"("size": 1048576}})",
                           i == 0 ? "" : ", ", i);
  }
  listing += "]";
  return fmt::format(R"({{"routes": [
      {{"path": "//", "body": {}}},
      {{"prefix": "//s", "body_size": 1048576, "serve_ranges": true, "delay_ms": 5000}}
    ]}})",
                     json_string(listing));
}

enum class Ending { Sigterm, ExternalUnmount, PlainUnmount, Kill };

struct EndingCase {
  std::string name;
  Ending ending;
};

class HeldRequests : public ::testing::TestWithParam<EndingCase> {};

TEST_P(HeldRequests, EndTheProgramAsOnTheDevice) {
  ScriptedServer server(slow_files());
  DravikMount mount(DravikOptions{.server = server.url()});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  // SIGTERM makes the readers kill their cats and wait for them to be gone,
  // which leaves the kernel's readahead of their files held in the
  // program, with no file open.
  BackgroundProcess readers(ProcessOptions{
      .argv = {"bash", "-c",
               fmt::format("trap 'kill -9 $(jobs -p); wait; exit' TERM; "
                           "for i in $(seq 0 {}); do cat {}/s$i.bin > /dev/null 2>&1 & done; wait",
                           kHeld - 1, mount.mountpoint().string())},
      .timeout = 60s});
  const auto reads_held = [&] {
    const auto requests = server.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& request) { return request.header("Range").has_value(); }) >= kHeld;
  };
  ASSERT_TRUE(wait_until(reads_held, 20s)) << "the reads did not reach the server";

  switch (GetParam().ending) {
    case Ending::Sigterm: {
      auto stopped = mount.stop(SIGTERM, 15s);
      ASSERT_TRUE(stopped) << "still serving after SIGTERM";
      EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
      break;
    }
    case Ending::ExternalUnmount: {
      // The readers keep their files open: only a lazy unmount takes the
      // mount away now, and the program ends once they have their bytes.
      auto unmounted = mount.run({"fusermount3", "-u", "-z", "--", mount.mountpoint().string()}, 15s);
      EXPECT_EQ(unmounted.exit_status, 0) << unmounted.err;
      auto ended = mount.process().wait_for(30s);
      ASSERT_TRUE(ended) << "still serving after the unmount";
      EXPECT_EQ(ended->exit_status, 0) << ended->err;
      break;
    }
    case Ending::PlainUnmount: {
      // Once no file is open, the unmount needs no -z, though reads are
      // still held.
      readers.send_signal(SIGTERM);
      ASSERT_TRUE(readers.wait_for(10s)) << "the readers did not end";
      auto unmounted = mount.run({"fusermount3", "-u", "--", mount.mountpoint().string()}, 15s);
      EXPECT_EQ(unmounted.exit_status, 0) << unmounted.err;
      auto ended = mount.process().wait_for(30s);
      ASSERT_TRUE(ended) << "still serving after the unmount";
      EXPECT_EQ(ended->exit_status, 0) << ended->err;
      break;
    }
    case Ending::Kill: {
      auto killed = mount.stop(SIGKILL, 15s);
      ASSERT_TRUE(killed);
      EXPECT_EQ(killed->signal, SIGKILL);
      break;
    }
  }
  EXPECT_TRUE(wait_until([&] { return !mount_table_line(mount.mountpoint()); }, 10s)) << "a mount is left";
  EXPECT_TRUE(readers.wait_for(30s)) << "a reader still waits";
}

INSTANTIATE_TEST_SUITE_P(Endings, HeldRequests,
                         ::testing::Values(EndingCase{"Sigterm", Ending::Sigterm},
                                           EndingCase{"ExternalUnmount", Ending::ExternalUnmount},
                                           EndingCase{"PlainUnmount", Ending::PlainUnmount},
                                           EndingCase{"Kill", Ending::Kill}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dravik::testing
