// A real mount through fusermount3 and /dev/fuse, served by
// HelloFilesystem on a runtime in the background, and the helpers to run
// commands against it. The mount is only ever touched from child processes
// run with a timeout, never from a thread the session needs.
#pragma once

#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "fuse_session/hello_filesystem.hpp"
#include "fuse_session/mount.hpp"
#include "fuse_session/session.hpp"
#include "support/dravik_mount.hpp"
#include "support/process.hpp"

namespace dravik::fuse::fixtures {

using namespace std::chrono_literals;

// The helper as found before any test plays with PATH.
inline const std::filesystem::path& helper_path() {
  static const std::filesystem::path path = [] {
    const char* variable = std::getenv("PATH");
    return find_mount_helper(variable ? variable : "").value_or("/usr/bin/fusermount3");
  }();
  return path;
}

inline dravik::testing::ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 15s) {
  dravik::testing::ProcessOptions options;
  options.argv = std::move(argv);
  options.timeout = timeout;
  return dravik::testing::run_process(options);
}

// A session mounted in a fresh directory and served in the background.
// It is also the test's unmount guard: the destructor runs `fusermount3 -u
// -z` if the mount is still there (so a serve still running ends), then
// joins the runtime, then removes the directory.
class ServedMount {
 public:
  enum class Stop { WhenServeEnds, CancelAfter300ms };

  explicit ServedMount(std::vector<std::string> options, Stop stop = Stop::WhenServeEnds,
                       std::optional<std::filesystem::path> mountpoint = std::nullopt,
                       TransportOptions transport = TransportOptions{Transport::Device})
      : mountpoint_(mountpoint.value_or(dir_.path() / "mnt")) {
    if (!mountpoint) std::filesystem::create_directory(mountpoint_);
    auto mounted = std::make_shared<std::promise<bool>>();
    mounted_ = mounted->get_future();
    runtime_.start([this, options = std::move(options), stop, mounted, transport]() -> asio::awaitable<void> {
      auto session = co_await FuseSession::mount(runtime_.executor(), mountpoint_, options, transport);
      if (!session) {
        mount_error_ = session.error();
        mounted->set_value(false);
        co_return;
      }
      negotiated_ = (*session)->negotiated();
      {
        std::lock_guard lock(session_mutex_);
        session_ = session->get();
      }
      mounted->set_value(true);
      if (stop == Stop::CancelAfter300ms) {
        using namespace boost::asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        auto result =
            co_await ((*session)->serve(filesystem_) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        cancelled_ = result.index() == 1;
      } else {
        serve_result_ = co_await (*session)->serve(filesystem_);
      }
      (*session)->unmount();
      // Before the session goes: a test still asking about it has done.
      std::lock_guard lock(session_mutex_);
      session_ = nullptr;
    });
  }

  ~ServedMount() {
    if (dravik::testing::mount_table_line(mountpoint_)) {
      try {
        run({helper_path().string(), "-u", "-z", mountpoint_.string()}, 10s);
      } catch (...) {
      }
    }
  }

  ServedMount(const ServedMount&) = delete;
  ServedMount& operator=(const ServedMount&) = delete;

  bool mounted() { return mounted_.wait_for(20s) == std::future_status::ready && mounted_.get(); }
  // True once serve has returned and the session unmounted.
  bool finished(std::chrono::milliseconds timeout = 15s) { return runtime_.wait(timeout); }

  const std::filesystem::path& mountpoint() const { return mountpoint_; }
  HelloFilesystem& filesystem() { return *filesystem_; }
  const std::optional<SessionError>& mount_error() const { return mount_error_; }
  const NegotiatedInit& negotiated() const { return negotiated_; }
  const std::optional<std::expected<void, SessionError>>& serve_result() const { return serve_result_; }
  bool cancelled() const { return cancelled_; }
  // Once a request has been answered: whether the ring serves.
  bool serves_over_ring() const {
    std::lock_guard lock(session_mutex_);
    return session_ != nullptr && session_->serves_over_ring();
  }

 private:
  // Destroyed in reverse: the runtime (joined) goes before the directory.
  dravik::testing::TempDir dir_;
  std::filesystem::path mountpoint_;
  std::shared_ptr<HelloFilesystem> filesystem_ = std::make_shared<HelloFilesystem>();
  std::optional<SessionError> mount_error_;
  NegotiatedInit negotiated_;
  std::optional<std::expected<void, SessionError>> serve_result_;
  bool cancelled_ = false;
  mutable std::mutex session_mutex_;
  const FuseSession* session_ = nullptr;
  std::future<bool> mounted_;
  RuntimeThread runtime_{4};
};

inline std::string describe(const ServedMount& mount) {
  return mount.mount_error() ? mount.mount_error()->debug() : "mount did not finish in time";
}

}  // namespace dravik::fuse::fixtures
