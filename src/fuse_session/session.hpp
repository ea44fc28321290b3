// FuseSession: mounts through the fusermount helper, completes INIT and
// serves the kernel's requests.
//
// The layer has three parts: protocol.hpp turns bytes into typed requests
// and replies into bytes, mount.hpp talks to the helper, and this session
// ties them together. serve runs a request source on every lane of the
// runtime (serving.hpp: over io_uring when INIT took the ring and its
// entries register, else through /dev/fuse), each request as a task on a
// lane; replies go out in any order.
// What each request is owed is decided in one place (router.hpp): requests
// the filesystem leaves unanswered get the default answer (ENOSYS, a fixed
// statfs for STATFS, nothing for FORGET and BATCH_FORGET), and an INTERRUPT
// for a request whose process is being killed answers that request EINTR
// and cancels its task (interrupts.hpp).
//
// Lifetime: unmount (or the destructor) removes the mount and closes the
// device; call it after serve has returned. Replies that arrive later fail
// with ReplyFailure::ChannelClosed. The request tasks run on the lanes of
// the runtime that runs serve, which must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fuse_session/types.hpp"
#include "statistics/statistics.hpp"

namespace dravik::fuse {

// A failure of mount, INIT or serving: what failed, and the operating
// system's error when there is one.
struct SessionError {
  enum class Kind {
    MountHelper,  // the helper could not be found or run, or sent no descriptor
    Init,         // the INIT exchange failed
    Io,           // the device or the socket failed
  };
  Kind kind;
  std::string message;         // human-readable detail
  std::error_code os_error;    // empty when none
  // "Io { code: 2, message: \"No such file or directory\" }" style rendering
  // for the "Error: " line.
  std::string debug() const;
};

// The kind as the "Error: " line names it: "MountHelper", "Init", "Io".
std::string_view kind_name(SessionError::Kind kind);
// An Io error: what was being done, and the errno it failed with.
SessionError io_error(std::string context, int error);

// What INIT settled: the kernel's offer and our answer.
struct NegotiatedInit {
  std::uint32_t kernel_major = 0;
  std::uint32_t kernel_minor = 0;
  std::uint32_t kernel_max_readahead = 0;
  std::uint32_t kernel_flags = 0;
  std::uint32_t minor = 0;  // the protocol minor in use
  std::uint32_t flags = 0;  // the capability flags we asked for
  std::uint32_t max_write = 0;
  std::uint16_t max_pages = 0;
  bool ring = false;  // requests come over io_uring once the rings are registered
};

// Where requests come from once INIT is answered.
enum class Transport {
  // The one that serves best: through the device for now. Over io_uring,
  // random reads with few readers, many readers of small files and reads
  // over a far network are still slower than through /dev/fuse on the
  // machines measured (bench/fs_bench.sh), and auto takes the ring only
  // once it is as fast on every measure.
  Auto,
  Device,  // through /dev/fuse always
  Ring,    // over io_uring (ring_source.hpp) when the kernel offers it, else through the device
};

class RingQueue;

struct RingOptions {
  // Entries per queue; 0: the default (ring_source.hpp).
  std::size_t depth = 0;
  // For tests: the REGISTERs of this queue name a queue that does not
  // exist, so that the kernel refuses them as it would a bad entry.
  std::optional<std::size_t> refused_queue = std::nullopt;
  // For tests: makes each lane's ring for the device descriptor, with room
  // for so many commands and completions (a recording of the kernel's, or a
  // stand-in for it); none: the kernel's io_uring.
  using QueueMaker = std::function<std::expected<std::unique_ptr<RingQueue>, std::string>(
      int device_fd, unsigned commands, unsigned completions)>;
  QueueMaker make_queue = {};
};

struct TransportOptions {
  Transport transport = Transport::Auto;
  RingOptions ring = {};
};

class FuseSession {
 public:
  // Runs the mount helper with the option arguments, "--" and the mount point,
  // receives the device descriptor and answers INIT, taking the ring when
  // the options allow it and the kernel offers it.
  static boost::asio::awaitable<std::expected<std::unique_ptr<FuseSession>, SessionError>> mount(
      boost::asio::any_io_executor executor, std::filesystem::path mountpoint, std::vector<std::string> options,
      TransportOptions transport = {});

  // Serves a descriptor that is already past INIT (or a stand-in for the
  // device, such as a SOCK_SEQPACKET socket in tests), taking ownership of
  // it. Nothing is mounted, so unmount only closes it.
  static std::unique_ptr<FuseSession> adopt(int device_fd);

  ~FuseSession();

  // Reads requests on every lane and runs one task per request (at most
  // 1024 at once over all lanes), over the ring when INIT took it and its
  // entries register (else through the device; one INFO line says which
  // transport serves and why not the ring). Returns success when the kernel ends the
  // session (ENODEV) or when cancelled (promptly: every wait in it is
  // cancellable), and a SessionError on another read error. Request tasks
  // still running keep the filesystem alive and finish on their own.
  // Each request is counted in `statistics` (statistics.hpp), when given.
  boost::asio::awaitable<std::expected<void, SessionError>> serve(
      std::shared_ptr<Filesystem> filesystem, std::shared_ptr<statistics::Statistics> statistics = nullptr);

  // Sets the mount's readahead (the kernel's read_ahead_kb of its backing
  // device) to `kb`; call it before serve. The error says why it could not.
  std::expected<void, std::string> set_readahead(std::uint64_t kb);

  // Lazy, quiet unmount through the helper (outcome ignored), then closes
  // the device.
  void unmount();

  const NegotiatedInit& negotiated() const;  // what INIT settled, for tests
  // Once serve has started: true while requests come over the ring.
  bool serves_over_ring() const;

 private:
  struct Impl;
  explicit FuseSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dravik::fuse
