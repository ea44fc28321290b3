// Which transport serves a mount, and every way of ending up on the device:
// the kernel not offering the ring (enable_uring N), the transport key, and
// a queue whose REGISTER the kernel refuses (the session then gives up the
// ring whole, and the mount is served through /dev/fuse all the same).
// Each test sets the kernel's parameter for itself and puts back the value
// it found. Who serves is taken from the program's word and from what the
// kernel shows of its rings.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>

#include "fuse_session/protocol.hpp"
#include "fuse_session/recorded_ring.hpp"
#include "fuse_session/served_mount.hpp"
#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/ring_counts.hpp"
#include "support/uring_parameter.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

// A kernel without the parameter has no ring to test (skipped); one whose
// parameter could not be set fails the test.
#define REQUIRE_PARAMETER(parameter)                                                                         \
  if (!uring_parameter()) GTEST_SKIP() << "the kernel has no enable_uring (no FUSE over io_uring)";          \
  ASSERT_TRUE((parameter).set()) << "the kernel's enable_uring could not be set (not root, or " << kLockFile \
                                 << " was held for minutes)"

struct TransportCase {
  std::string name;
  bool offered;           // enable_uring
  std::string transport;  // the key
  std::string line;       // the INFO line that says who serves
  bool over_ring;         // what the kernel shows of the program's rings
};

class TransportChoice : public ::testing::TestWithParam<TransportCase> {};

TEST_P(TransportChoice, OneInfoLineSaysWhoServesAndTheMountServes) {
  const TransportCase& c = GetParam();
  UringParameter parameter(c.offered);
  REQUIRE_PARAMETER(parameter);
  TempDir tree;
  write_file(tree.path() / "a.txt", "over either transport\n");
  Nginx nginx(NginxOptions{.root = tree.path()});
  DravikMount mount(DravikOptions{.server = nginx.url(), .transport = c.transport});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto read = mount.run({"cat", (mount.mountpoint() / "a.txt").string()}, 10s);
  EXPECT_EQ(read.out, "over either transport\n") << read.err;
  const std::string log = mount.process().err_so_far();
  EXPECT_NE(log.find(" INFO  dravik::fuse_session] " + c.line), std::string::npos) << log;
  EXPECT_EQ(log.find("Serving requests", log.find("Serving requests") + 1), std::string::npos) << "one line:\n" << log;
  const RingsSeen seen = rings_during_requests(mount.process().pid(), mount.mountpoint());
  if (c.over_ring) {
    EXPECT_TRUE(seen.over_ring()) << seen.text();
  } else {
    EXPECT_TRUE(seen.over_device() && seen.after.rings == 0) << seen.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportChoice,
    ::testing::Values(
        TransportCase{"RingWhenOffered", true, "ring", "Serving requests over io_uring: ", true},
        TransportCase{"DeviceWhenAuto", true, "auto",
                      "Serving requests through /dev/fuse: transport = auto prefers it (transport = ring takes io_uring "
                      "when the kernel offers it)\n",
                      false},
        TransportCase{"DeviceWhenNotOffered", false, "ring",
                      "Serving requests through /dev/fuse: the kernel does not offer it (enable_uring is N)\n", false},
        TransportCase{"DeviceWhenTheKeySaysSo", true, "device",
                      "Serving requests through /dev/fuse: the transport key asks for it\n", false}),
    [](const auto& info) { return info.param.name; });

using fuse::Transport;
using fuse::TransportOptions;
using fuse::fixtures::run;
using fuse::fixtures::ServedMount;
using fuse::fixtures::describe;

const std::vector<std::string> kOptions = {"-o", "ro,fsname=dravik-test,auto_unmount,allow_other"};

// The whole mount works: the root, a lookup, a listing and a read.
void expect_served(const ServedMount& mount) {
  const std::string mnt = mount.mountpoint().string();
  EXPECT_EQ(run({"stat", "-c", "%F", mnt + "/hello"}).out, "regular file\n");
  EXPECT_EQ(run({"ls", mnt}).out, "hello\n");
  EXPECT_EQ(run({"cat", mnt + "/hello"}).out, "world");
}

TEST(RingSession, ServesEveryQueueWhenEveryRegisterIsTaken) {
  UringParameter parameter(true);
  REQUIRE_PARAMETER(parameter);
  ServedMount mount(kOptions, ServedMount::Stop::WhenServeEnds, std::nullopt, TransportOptions{Transport::Ring});
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  EXPECT_TRUE(mount.negotiated().ring);
  // One process pinned to each CPU in turn: every queue answers, and
  // each one's requests come as completions of the rings.
  const auto cpus = std::thread::hardware_concurrency();
  const RingCounts before = ring_counts(::getpid());
  for (unsigned cpu = 0; cpu < cpus; ++cpu) {
    auto looked_up = run({"taskset", "-c", std::to_string(cpu), "cat", mount.mountpoint().string() + "/hello"});
    EXPECT_EQ(looked_up.out, "world") << "CPU " << cpu << ": " << looked_up.err;
  }
  EXPECT_GE(ring_counts(::getpid()).completions, before.completions + cpus);
  EXPECT_TRUE(mount.serves_over_ring());
  expect_served(mount);
}

TEST(RingSession, ARefusedRegisterGivesUpTheRingAndTheDeviceServes) {
  UringParameter parameter(true);
  REQUIRE_PARAMETER(parameter);
  // The kernel refuses a REGISTER for a queue it does not have, as it does
  // any entry it cannot take, and then holds no request for the ring.
  ServedMount mount(kOptions, ServedMount::Stop::WhenServeEnds, std::nullopt,
                    TransportOptions{Transport::Ring, fuse::RingOptions{.refused_queue = 1}});
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  EXPECT_TRUE(mount.negotiated().ring) << "INIT took the ring";
  expect_served(mount);
  EXPECT_FALSE(mount.serves_over_ring());
  // As the kernel shows it: the rings are closed, and requests come
  // through the device.
  const RingsSeen seen = rings_during_requests(::getpid(), mount.mountpoint());
  EXPECT_TRUE(seen.over_device() && seen.after.rings == 0) << seen.text();
}

// The kernel's ring, with every request it puts in an entry written down.
class RecordingRing final : public fuse::RingQueue {
 public:
  struct Recording {
    std::mutex mutex;
    std::string label;  // what the test runs now
    std::vector<fuse::fixtures::RecordedRequest> requests;
  };

  RecordingRing(std::unique_ptr<fuse::RingQueue> kernel, std::shared_ptr<Recording> recording)
      : kernel_(std::move(kernel)), recording_(std::move(recording)) {}

  bool prepare_command(std::uint32_t command, std::uint64_t user_data, std::uint16_t qid, std::uint64_t commit_id,
                       const iovec* buffers) override {
    if (command == fuse::ring_abi::kRegister && buffers != nullptr) {
      std::lock_guard lock(mutex_);
      buffers_[user_data] = buffers;
    }
    return kernel_->prepare_command(command, user_data, qid, commit_id, buffers);
  }
  bool prepare_poll(int fd, std::uint64_t user_data) override { return kernel_->prepare_poll(fd, user_data); }
  int submit(bool wait) override { return kernel_->submit(wait); }
  unsigned unsubmitted() const override { return kernel_->unsubmitted(); }
  std::size_t take_completions(Completion* out, std::size_t room) override {
    const std::size_t taken = kernel_->take_completions(out, room);
    for (std::size_t i = 0; i < taken; ++i) {
      if (out[i].result != 0) continue;
      const iovec* buffers = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (auto found = buffers_.find(out[i].user_data); found != buffers_.end()) buffers = found->second;
      }
      if (buffers == nullptr) continue;
      fuse::fixtures::RecordedRequest request;
      std::memcpy(&request.header, buffers[0].iov_base, sizeof request.header);
      const auto* payload = static_cast<const std::byte*>(buffers[1].iov_base);
      request.payload.assign(payload, payload + request.header.ring_ent_in_out.payload_sz);
      std::lock_guard lock(recording_->mutex);
      request.name = recording_->label + ":" + std::string(fuse::opcode_info(request.opcode()).name) +
                     std::to_string(request.opcode());
      recording_->requests.push_back(std::move(request));
    }
    return taken;
  }
  int descriptor() const override { return kernel_->descriptor(); }
  void close() override { kernel_->close(); }
  std::expected<void, std::string> hold(int fd) override { return kernel_->hold(fd); }

 private:
  std::unique_ptr<fuse::RingQueue> kernel_;
  std::shared_ptr<Recording> recording_;
  std::mutex mutex_;
  std::map<std::uint64_t, const iovec*> buffers_;
};

// Makes tests/fuse_session/ring_recording.txt, the requests the ring
// source's tests replay: run it by hand (--gtest_also_run_disabled_tests)
// where the kernel offers the ring.
TEST(RingSession, DISABLED_RecordsWhatTheKernelPutsInEntries) {
  UringParameter parameter(true);
  REQUIRE_PARAMETER(parameter);
  auto recording = std::make_shared<RecordingRing::Recording>();
  fuse::RingOptions ring{.depth = 4};
  ring.make_queue = [recording](int device_fd, unsigned commands, unsigned completions)
      -> std::expected<std::unique_ptr<fuse::RingQueue>, std::string> {
    auto kernel = fuse::make_io_uring(device_fd, commands, completions);
    if (!kernel) return std::unexpected(kernel.error());
    return std::make_unique<RecordingRing>(std::move(*kernel), recording);
  };
  ServedMount mount(kOptions, ServedMount::Stop::WhenServeEnds, std::nullopt, TransportOptions{Transport::Ring, ring});
  ASSERT_TRUE(mount.mounted()) << describe(mount);
  const std::string mnt = mount.mountpoint().string();
  const std::pair<std::string, std::vector<std::string>> commands[] = {
      {"stat", {"stat", mnt + "/hello"}},
      {"ls", {"ls", mnt}},
      {"cat", {"cat", mnt + "/hello"}},
      {"getxattr", {"python3", "-c", "import os, sys; os.getxattr(sys.argv[1], 'user.dravik')", mnt + "/hello"}},
  };
  for (const auto& [label, argv] : commands) {
    {
      std::lock_guard lock(recording->mutex);
      recording->label = label;
    }
    (void)run(argv);
  }
  std::ofstream out(std::string(DRAVIK_SOURCE_DIR) + "/tests/fuse_session/ring_recording.txt");
  out << "# What the kernel put in ring entries for a few commands on a mount of one file, \"hello\", on "
         "Linux 6.18\n# (RingSession.DISABLED_RecordsWhatTheKernelPutsInEntries): a name, the entry's header "
         "area, its payload.\n";
  std::lock_guard lock(recording->mutex);
  for (const auto& request : recording->requests) out << fuse::fixtures::format_recording(request) << "\n";
  EXPECT_FALSE(recording->requests.empty());
}

}  // namespace
}  // namespace dravik::testing
