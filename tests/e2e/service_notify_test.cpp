// Readiness reported to a service manager: a datagram socket stands in for
// systemd's notification socket. READY=1 comes once the mount answers,
// STOPPING=1 when a signal ends serving; a failed start sends nothing, and
// a socket that is not there changes nothing.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/dravik_mount.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

struct Notification {
  std::string message;
  bool mount_visible;  // the mount table showed the mount when it arrived
};

// A bound AF_UNIX datagram socket whose messages a thread collects, noting
// at each arrival whether the mount point was mounted.
class NotifySocket {
 public:
  NotifySocket(std::filesystem::path path, std::filesystem::path mountpoint)
      : path_(std::move(path)), mountpoint_(std::move(mountpoint)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd_);
      throw std::system_error(errno, std::generic_category(), "bind");
    }
    receiver_ = std::thread([this] { receive(); });
  }
  ~NotifySocket() {
    done_ = true;
    receiver_.join();
    ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::vector<Notification> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

  bool wait_for(const std::string& message, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
          for (const auto& notification : received()) {
            if (notification.message == message) return true;
          }
          return false;
        },
        timeout);
  }

 private:
  void receive() {
    while (!done_) {
      pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t size = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (size < 0) continue;
      const bool visible = mount_table_line(mountpoint_).has_value();
      std::lock_guard lock(mutex_);
      received_.push_back({std::string(buffer, static_cast<std::size_t>(size)), visible});
    }
  }

  std::filesystem::path path_;
  std::filesystem::path mountpoint_;
  int fd_ = -1;
  std::atomic<bool> done_ = false;
  mutable std::mutex mutex_;
  std::vector<Notification> received_;
  std::thread receiver_;
};

// The socket learns the mount point before the program starts.
DravikOptions notified(const std::string& server, const std::filesystem::path& notify_socket,
                       const std::filesystem::path& mountpoint) {
  return DravikOptions{.server = server, .env = {{"NOTIFY_SOCKET", notify_socket.string()}}, .mountpoint = mountpoint};
}

class ServiceNotify : public ::testing::Test {
 protected:
  TempDir tree;
  TempDir sockets;
  Nginx nginx{NginxOptions{.root = tree.path()}};
};

TEST_F(ServiceNotify, ReadyOnceTheMountAnswersAndStoppingAfterASignal) {
  write_file(tree.path() / "a.txt", "a");
  const auto mountpoint = sockets.path() / "mnt";
  std::filesystem::create_directory(mountpoint);
  NotifySocket socket(sockets.path() / "notify", mountpoint);
  DravikMount dravik(notified(nginx.url(), sockets.path() / "notify", mountpoint));

  ASSERT_TRUE(socket.wait_for("READY=1", 20s)) << dravik.process().err_so_far();
  std::vector<Notification> received = socket.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].mount_visible);
  // Ready means serving: the root's listing is there at once.
  auto ls = run_process({.argv = {"ls", dravik.mountpoint().string()}, .timeout = 10s});
  EXPECT_EQ(ls.out, "a.txt\n") << ls.err;

  auto ended = dravik.stop(SIGTERM, 15s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 0) << ended->err;
  received = socket.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].message, "STOPPING=1");
  EXPECT_FALSE(mount_table_line(dravik.mountpoint()));
}

// A service manager restarts on this status; it must not have been told
// the service was ready.
TEST_F(ServiceNotify, AFailedStartSendsNothing) {
  const auto mountpoint = sockets.path() / "mnt";
  std::filesystem::create_directory(mountpoint);
  NotifySocket socket(sockets.path() / "notify", mountpoint);
  DravikMount dravik(
      notified("http://127.0.0.1:" + std::to_string(free_loopback_port()), sockets.path() / "notify", mountpoint));
  EXPECT_FALSE(dravik.mounted());
  auto ended = dravik.process().wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_status, 5) << ended->err;
  std::this_thread::sleep_for(100ms);  // anything sent has arrived by now
  EXPECT_TRUE(socket.received().empty());
}

// Nobody listens on the socket named: serving goes on as without one.
TEST_F(ServiceNotify, AnAbsentSocketChangesNothing) {
  DravikMount mount(DravikOptions{.server = nginx.url(), .env = {{"NOTIFY_SOCKET", (sockets.path() / "none").string()}}});
  ASSERT_TRUE(mount.mounted()) << mount.process().err_so_far();
  auto stopped = mount.stop(SIGTERM);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
}

}  // namespace
}  // namespace dravik::testing
