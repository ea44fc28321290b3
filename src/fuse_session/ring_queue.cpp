/*
 * Wraps one liburing ring of 128-byte submission slots that carry commands for a device
 * descriptor. The prepare calls fill slots, submit hands them to the kernel, and take_completions
 * copies results out and frees their places. Nothing here locks, so callers must keep to one
 * thread at a time. Once closed, preparing, submitting and reaping fail or return nothing instead
 * of touching the ring.
 */
#include "fuse_session/ring_queue.hpp"

#include <liburing.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "fuse_session/ring_abi.hpp"

namespace dravik::fuse {

namespace {

std::string error_text(int error) { return std::error_code(error, std::system_category()).message(); }

class IoUringQueue final : public RingQueue {
 public:
  explicit IoUringQueue(int device_fd) : device_fd_(device_fd) {}
  ~IoUringQueue() override { close(); }

  std::expected<void, std::string> open(unsigned commands, unsigned completions) {
    io_uring_params params{};
    // CQSIZE makes the kernel use cq_entries rather than twice the submission size; CLAMP lowers
    // sizes above its limits instead of failing.
    params.flags = IORING_SETUP_SQE128 | IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
    params.cq_entries = completions;
    if (int made = io_uring_queue_init_params(commands, &ring_, &params); made < 0) {
      return std::unexpected(error_text(-made));
    }
    // Set before the next step, so that if it fails the destructor still frees the ring.
    open_ = true;
    // A child of ours (a mount helper, until it runs) must not hold the
    // ring through its memory: the kernel would then never end the
    // connection.
    if (int kept = io_uring_ring_dontfork(&ring_); kept < 0) {
      return std::unexpected(fmt::format("keeping it from children failed: {}", error_text(-kept)));
    }
    return {};
  }

  bool prepare_command(std::uint32_t command, std::uint64_t user_data, std::uint16_t qid, std::uint64_t commit_id,
                       const iovec* buffers) override {
    io_uring_sqe* sqe = next_sqe();
    if (sqe == nullptr) return false;
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = device_fd_;
    sqe->cmd_op = command;
    sqe->user_data = user_data;
    // The slot stores just the address of the two iovecs, so they must stay in place until the
    // command is submitted.
    if (buffers != nullptr) {
      sqe->addr = reinterpret_cast<std::uint64_t>(buffers);
      sqe->len = 2;
    }
    ring_abi::CommandRequest request{};
    request.commit_id = commit_id;
    request.qid = qid;
    // The 24 bytes start at offset 48 and end at 72, past a plain 64-byte slot, hence SQE128.
    std::memcpy(sqe->cmd, &request, sizeof request);
    return true;
  }

  bool prepare_poll(int fd, std::uint64_t user_data) override {
    io_uring_sqe* sqe = next_sqe();
    if (sqe == nullptr) return false;
    io_uring_prep_poll_multishot(sqe, fd, POLLIN);
    sqe->user_data = user_data;
    return true;
  }

  int submit(bool wait) override {
    if (!open_) return -EBADF;
    int submitted;
    do {
      // An interrupted plain submission is retried; an interrupted wait returns -EINTR, so the
      // caller can act on the signal.
      submitted = wait ? io_uring_submit_and_wait(&ring_, 1) : io_uring_submit(&ring_);
    } while (submitted == -EINTR && !wait);
    return submitted;
  }

  unsigned unsubmitted() const override { return open_ ? io_uring_sq_ready(&ring_) : 0; }

  std::size_t take_completions(Completion* out, std::size_t room) override {
    if (!open_) return 0;
    unsigned head;
    std::size_t taken = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (taken == room) break;
      out[taken++] = Completion{cqe->user_data, cqe->res, cqe->flags};
    }
    // Frees just the places copied: with 100 waiting and room for 64, 36 stay for the next call.
    io_uring_cq_advance(&ring_, static_cast<unsigned>(taken));
    return taken;
  }

  int descriptor() const override { return open_ ? ring_.ring_fd : -1; }

  std::expected<void, std::string> hold(int fd) override {
    if (int held = io_uring_register_files(&ring_, &fd, 1); held < 0) return std::unexpected(error_text(-held));
    return {};
  }

  void close() override {
    if (!open_) return;
    // Cleared first, so a second close, such as the destructor's, does not tear the ring down
    // again.
    open_ = false;
    io_uring_queue_exit(&ring_);
  }

 private:
  io_uring_sqe* next_sqe() {
    if (!open_) return nullptr;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    // A full queue is submitted to make room, so earlier commands may reach the kernel before the
    // caller's own submit.
    if (sqe == nullptr) {
      (void)submit(false);
      sqe = io_uring_get_sqe(&ring_);
      if (sqe == nullptr) return nullptr;
    }
    std::memset(sqe, 0, 2 * sizeof(io_uring_sqe));  // SQE128: the command area follows
    return sqe;
  }

  const int device_fd_;
  // Mutable: liburing's counts take a non-const ring.
  mutable io_uring ring_{};
  bool open_ = false;
};

}  // namespace

std::expected<std::unique_ptr<RingQueue>, std::string> make_io_uring(int device_fd, unsigned commands,
                                                                    unsigned completions) {
  auto queue = std::make_unique<IoUringQueue>(device_fd);
  if (auto opened = queue->open(commands, completions); !opened) return std::unexpected(opened.error());
  return std::unique_ptr<RingQueue>(std::move(queue));
}

}  // namespace dravik::fuse
