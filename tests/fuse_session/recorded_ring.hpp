// A ring without a kernel, for the ring source's tests: entries' buffers
// hold what the kernel wrote into them in a real session (recorded once
// into ring_recording.txt by RingSession.DISABLED_RecordsWhatTheKernelPuts
// InEntries, tests/transport), and the test plays the kernel's side: it puts
// a request into a registered entry, completes it, and reads back the
// reply the source wrote there and the commit it made.
#pragma once

#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse_session/ring_abi.hpp"
#include "fuse_session/ring_queue.hpp"

namespace dravik::fuse::fixtures {

// One request as the kernel left it in an entry: its header area (the
// fuse_in_header, the first argument, the entry's in/out block) and the
// bytes of its payload.
struct RecordedRequest {
  std::string name;  // what made it: "stat hello: LOOKUP"
  ring_abi::RequestHeaderArea header{};
  std::vector<std::byte> payload;

  std::uint32_t opcode() const {
    fuse_in_header in;
    std::memcpy(&in, header.in_out, sizeof in);
    return in.opcode;
  }
};

inline std::string hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<const unsigned char*>(data)[i];
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

inline std::vector<std::byte> unhex(const std::string& text) {
  std::vector<std::byte> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::byte>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The recording's format, one request a line: name (no spaces), the header
// area in hex, the payload in hex ("-" for none).
inline std::string format_recording(const RecordedRequest& request) {
  return request.name + " " + hex(&request.header, sizeof request.header) + " " +
         (request.payload.empty() ? std::string("-") : hex(request.payload.data(), request.payload.size()));
}

inline std::vector<RecordedRequest> read_recording(const std::string& path) {
  std::vector<RecordedRequest> out;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line.starts_with("#")) continue;
    std::istringstream fields(line);
    std::string name, header, payload;
    if (!(fields >> name >> header >> payload)) continue;
    RecordedRequest request;
    request.name = name;
    const auto bytes = unhex(header);
    if (bytes.size() != sizeof request.header) continue;
    std::memcpy(&request.header, bytes.data(), bytes.size());
    if (payload != "-") request.payload = unhex(payload);
    out.push_back(std::move(request));
  }
  return out;
}

// A lane's ring with the test as its kernel. Thread-safe: the lane prepares
// and waits on its thread, the test completes from its own.
class RecordedRing final : public RingQueue {
 public:
  struct Command {
    std::uint32_t command = 0;
    std::uint64_t user_data = 0;
    std::uint16_t qid = 0;
    std::uint64_t commit_id = 0;
    const iovec* buffers = nullptr;
    std::thread::id thread;  // where it was prepared
  };

  RecordedRing() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~RecordedRing() override {
    close();
    ::close(ready_);
  }

  // --- what the source uses ------------------------------------------------
  bool prepare_command(std::uint32_t command, std::uint64_t user_data, std::uint16_t qid, std::uint64_t commit_id,
                       const iovec* buffers) override {
    std::lock_guard lock(mutex_);
    prepared_.push_back(Command{command, user_data, qid, commit_id, buffers, std::this_thread::get_id()});
    return true;
  }
  bool prepare_poll(int fd, std::uint64_t user_data) override {
    std::lock_guard lock(mutex_);
    wake_fd_ = fd;
    wake_user_data_ = user_data;
    return true;
  }
  int submit(bool wait) override {
    std::unique_lock lock(mutex_);
    if (closed_) return -EBADF;
    const int submitted = static_cast<int>(prepared_.size());
    for (auto& command : prepared_) {
      if (command.command == ring_abi::kRegister) registered_.push_back(command);
      if (command.command == ring_abi::kCommitAndFetch) commits_.push_back(command);
    }
    prepared_.clear();
    changed_.notify_all();
    if (!wait) return submitted;
    // Asleep in the kernel until a completion comes or the wake descriptor
    // turns readable.
    ++sleeps_;
    sleeping_ = true;
    changed_.notify_all();
    while (completions_.empty() && !closed_) {
      if (wake_fd_ >= 0) {
        pollfd wake{wake_fd_, POLLIN, 0};
        if (::poll(&wake, 1, 0) == 1) {
          completions_.push_back(Completion{wake_user_data_, 0, IORING_CQE_F_MORE});
          break;
        }
      }
      changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    sleeping_ = false;
    return submitted;
  }
  unsigned unsubmitted() const override {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(prepared_.size());
  }
  std::size_t take_completions(Completion* out, std::size_t room) override {
    std::lock_guard lock(mutex_);
    std::size_t taken = 0;
    while (taken < room && !completions_.empty()) {
      out[taken++] = completions_.front();
      completions_.pop_front();
    }
    if (completions_.empty()) {
      eventfd_t drained;
      (void)::eventfd_read(ready_, &drained);
    }
    return taken;
  }
  int descriptor() const override { return ready_; }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  std::expected<void, std::string> hold(int) override { return {}; }

  // --- what the test does as the kernel -------------------------------------
  // The entries registered on this ring, in order.
  std::vector<Command> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  // Puts the request into the entry and completes its command on this ring.
  void deliver(const Command& entry, const RecordedRequest& request, std::uint64_t commit_id) {
    auto* header = static_cast<ring_abi::RequestHeaderArea*>(entry.buffers[0].iov_base);
    std::memcpy(header, &request.header, sizeof *header);
    header->ring_ent_in_out.commit_id = commit_id;
    header->ring_ent_in_out.payload_sz = static_cast<std::uint32_t>(request.payload.size());
    if (!request.payload.empty()) std::memcpy(entry.buffers[1].iov_base, request.payload.data(), request.payload.size());
    complete(entry.user_data, 0);
  }
  void complete(std::uint64_t user_data, int result) {
    std::lock_guard lock(mutex_);
    completions_.push_back(Completion{user_data, result, 0});
    (void)::eventfd_write(ready_, 1);
    changed_.notify_all();
  }
  // The commits submitted on this ring so far.
  std::vector<Command> commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
  }
  // Waits until the ring has `count` commits; false on timeout.
  bool wait_for_commits(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return commits_.size() >= count; });
  }
  // Waits until the lane sleeps in its submission; false on timeout.
  bool wait_until_asleep(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sleeping_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int ready_;
  int wake_fd_ = -1;
  std::uint64_t wake_user_data_ = 0;
  std::vector<Command> prepared_;
  std::vector<Command> registered_;
  std::vector<Command> commits_;
  std::deque<Completion> completions_;
  std::size_t sleeps_ = 0;
  bool sleeping_ = false;
  bool closed_ = false;
};

}  // namespace dravik::fuse::fixtures
