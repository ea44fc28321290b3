#include "fuse_session/ring_transport.hpp"

#include <liburing.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "fuse_session/borrowed_descriptor.hpp"
#include "fuse_session/protocol.hpp"
#include "fuse_session/reply_channel.hpp"
#include "fuse_session/ring_abi.hpp"
#include "fuse_session/router.hpp"
#include "log/log.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";

std::string error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// The highest CPU id in a cpulist such as "0-14" or "0,2-5,8".
std::optional<std::size_t> highest_cpu(std::string_view list) {
  std::optional<std::size_t> highest;
  std::size_t value = 0;
  bool in_number = false;
  for (char c : list) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::size_t>(c - '0');
      in_number = true;
      continue;
    }
    if (in_number) highest = std::max(highest.value_or(0), value);
    value = 0;
    in_number = false;
  }
  if (in_number) highest = std::max(highest.value_or(0), value);
  return highest;
}

// Marks a user_data that is no entry (the deliberately refused REGISTER).
constexpr std::uint64_t kNoEntry = 0;

// READs of at least this many bytes run on other lanes than the one whose
// queue they came in on. The kernel queues every request of a process on
// the queue of its CPU, so a sequential reader's readahead (a dozen or more
// large READs in flight) would otherwise have one lane receive, and copy,
// every byte of it. Below this, a read is latency-bound and the hand-over
// to another thread costs more than it spreads.
constexpr std::uint32_t kHandOverFrom = 64 * 1024;

// Over long reads the entries of every queue a reader ran on come to carry
// large replies, and each one's payload pages would stay resident (up to
// the depth times 1 MiB per queue). Past its head, a payload holds nothing
// but the bytes of a large reply: the kernel writes a request's arguments
// at its start (a name of a few hundred bytes at most, for every request
// read here), and it reads a reply only while it carries out the commit,
// within the submission. So once a reply longer than the head has been
// submitted, the pages of its tail are dropped, except in the first
// kKeptTails entries of the session to carry such a reply: the kernel
// gives a request the free entry of its queue that was freed last, so a
// reader's readahead keeps coming to the same few entries, and for those
// a fresh page fault per 4 KiB of every reply would cost more CPU than the
// copy itself.
constexpr std::size_t kKeptHead = 16 * 1024;
constexpr std::size_t kKeptTails = 32;

}  // namespace

std::size_t ring_queue_count() {
  std::ifstream possible("/sys/devices/system/cpu/possible");
  std::string list;
  if (std::getline(possible, list)) {
    if (auto highest = highest_cpu(list)) return *highest + 1;
  }
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  return configured > 0 ? static_cast<std::size_t>(configured) : 1;
}

std::size_t default_ring_depth(std::size_t queues) {
  const std::size_t share = (4 * kMaxInFlight + queues - 1) / std::max<std::size_t>(queues, 1);
  return std::clamp<std::size_t>(share, 8, kMaxInFlight);
}

// One entry: its two registered buffers, and the request it holds between
// the completion that brought it and the commit of its reply.
//
// An entry belongs to the lane that registered it (its home: the lane of
// its queue, which owns its buffers), but the kernel lets any ring commit
// it, and the entry's next request then completes on the ring that did.
// A large READ is committed by the lane that ran its transfer, so that the
// kernel's copy of the reply into the reader's pages runs there too, in
// parallel with the other lanes' copies, with no wake-up of the home lane
// on the way. Every other request is run and committed on the home lane,
// which brings a wandering entry back to the queue's CPU, where its next
// request is most likely made.
class RingEntry final : public ReplySink {
 public:
  RingEntry(RingLane& home, std::uint16_t qid, ring_abi::RequestHeaderArea* header, std::byte* payload,
            std::size_t payload_size)
      : home_(home), qid_(qid), header_(header), payload_(payload), payload_size_(payload_size) {
    buffers_[0] = iovec{header_, sizeof *header_};
    buffers_[1] = iovec{payload_, payload_size_};
  }

  std::expected<void, std::error_code> send(std::span<const std::byte> header,
                                            std::span<const std::span<const std::byte>> body) override;

  RingLane& home_;
  const std::uint16_t qid_;
  ring_abi::RequestHeaderArea* const header_;
  std::byte* const payload_;
  const std::size_t payload_size_;
  iovec buffers_[2];
  std::uint64_t commit_id_ = 0;
  bool held_ = false;  // a request is in it, not yet answered
  // The lane a large READ runs on, which commits it (see above); none
  // for every other request, committed by the home lane.
  std::weak_ptr<RingLane> committer_;
  std::size_t reply_size_ = 0;  // bytes of the reply last put in the payload
  bool tail_kept_ = false;  // one of the kKeptTails entries
};

// Kept for the whole transport, by every lane.
struct TransportCounts {
  // Entries the kernel has not ended: an entry may end on another lane's
  // ring than its own.
  std::atomic<std::size_t> live = 0;
  // Entries whose payload pages stay (see kKeptTails); past the limit, the
  // count goes on rising and means nothing more.
  std::atomic<std::size_t> kept_tails = 0;
};

class RingLane : public std::enable_shared_from_this<RingLane> {
 public:
  // A lane large reads are handed to, its index among the runtime's, and
  // its ring lane (none when the runtime has more lanes than queues).
  struct Other {
    asio::any_io_executor executor;
    std::size_t index;
    std::weak_ptr<RingLane> ring;
  };

  // `others` are every lane of the runtime but this one.
  RingLane(asio::any_io_executor executor, int device_fd, std::size_t index, std::vector<Other> others,
           std::shared_ptr<TransportCounts> counts)
      : executor_(std::move(executor)),
        device_fd_(device_fd),
        index_(index),
        others_(std::move(others)),
        counts_(std::move(counts)) {}
  RingLane(const RingLane&) = delete;
  RingLane& operator=(const RingLane&) = delete;

  ~RingLane() {
    close();
    if (payloads_ != nullptr) ::munmap(payloads_, payloads_size_);
  }

  const asio::any_io_executor& executor() const { return executor_; }

  // Once every lane of the transport is made: the ring lane of each other.
  void link(const std::vector<std::shared_ptr<RingLane>>& lanes) {
    for (Other& other : others_) {
      if (other.index < lanes.size()) other.ring = lanes[other.index];
    }
  }
  // Asked by replies from other lanes too.
  bool open() const { return open_.load(std::memory_order_acquire); }

  // The ring and the buffers of `depth` entries for each queue; `all` is
  // the count of entries over every lane.
  std::expected<void, std::string> create(const std::vector<std::uint16_t>& queues, std::size_t depth,
                                          std::size_t all) {
    const std::size_t count = queues.size() * depth;
    io_uring_params params{};
    params.flags = IORING_SETUP_SQE128 | IORING_SETUP_CQSIZE | IORING_SETUP_CLAMP;
    // Any entry may come to be committed on this ring (see RingEntry), and
    // each command there completes once: room for the completions of all
    // (past the kernel's limit, completions wait in the kernel for room).
    params.cq_entries = static_cast<unsigned>(all + 1);
    // Room for the command of every entry of its own and the one refused
    // REGISTER; the commits of entries from elsewhere go in another
    // submission when they do not fit.
    if (int made = io_uring_queue_init_params(static_cast<unsigned>(count + 1), &ring_, &params); made < 0) {
      return std::unexpected(fmt::format("creating the ring of lane {} failed: {}", index_, error_text(-made)));
    }
    open_.store(true, std::memory_order_release);
    // A child of ours (unmount_keeper.hpp) must not hold the ring through
    // its memory: the kernel would then never end the connection.
    if (int kept = io_uring_ring_dontfork(&ring_); kept < 0) {
      return std::unexpected(fmt::format("keeping the ring of lane {} from children failed: {}", index_,
                                         error_text(-kept)));
    }
    headers_ = std::make_unique<ring_abi::RequestHeaderArea[]>(count);
    payloads_size_ = count * kRingPayloadSize;
    // Only the pages a request or reply touches become resident.
    void* payloads = ::mmap(nullptr, payloads_size_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (payloads == MAP_FAILED) {
      payloads_size_ = 0;
      return std::unexpected(
          fmt::format("allocating the buffers of lane {} failed: {}", index_, error_text(errno)));
    }
    payloads_ = static_cast<std::byte*>(payloads);
    entries_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      entries_.push_back(std::make_unique<RingEntry>(*this, queues[i / depth], &headers_[i],
                                                     payloads_ + i * kRingPayloadSize, kRingPayloadSize));
    }
    return {};
  }

  // On the lane's thread: one REGISTER per entry. A refused one completes
  // at once; an accepted one only when its first request is in it.
  std::expected<void, std::string> register_entries(std::size_t queue_count, std::optional<std::size_t> refused) {
    for (auto& entry : entries_) {
      const bool refuse = refused && *refused == entry->qid_;
      prepare(ring_abi::kRegister, reinterpret_cast<std::uint64_t>(entry.get()),
              refuse ? static_cast<std::uint16_t>(queue_count) : entry->qid_, 0, entry->buffers_);
    }
    counts_->live.fetch_add(entries_.size(), std::memory_order_acq_rel);
    if (int submitted = io_uring_submit(&ring_); submitted < 0) {
      return std::unexpected(fmt::format("registering queue {} failed: {}", entries_.front()->qid_,
                                         error_text(-submitted)));
    }
    std::optional<std::string> failure;
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* completion;
    io_uring_for_each_cqe(&ring_, head, completion) {
      ++seen;
      auto* entry = reinterpret_cast<RingEntry*>(completion->user_data);
      if (completion->res == 0) {
        // The last queue's entries: requests held until now arrive at once.
        take(*entry);
        early_.push_back(entry);
        continue;
      }
      counts_->live.fetch_sub(1, std::memory_order_acq_rel);
      if (!failure) failure = fmt::format("registering queue {} failed: {}", entry->qid_, error_text(-completion->res));
    }
    io_uring_cq_advance(&ring_, seen);
    if (failure) return std::unexpected(*failure);
    return {};
  }

  // On the lane's thread: a REGISTER naming a queue the kernel does not
  // have, which it refuses after it has looked at the connection, and so
  // turns the ring off for the connection.
  void refuse_one(std::size_t queue_count) {
    if (!open() || entries_.empty()) return;
    prepare(ring_abi::kRegister, kNoEntry, static_cast<std::uint16_t>(queue_count), 0, entries_.front()->buffers_);
    if (int submitted = io_uring_submit(&ring_); submitted < 0) {
      log::debug(kTarget, "ring: the refused REGISTER could not be submitted: {}", error_text(-submitted));
    }
  }

  // On the lane's thread (or once nothing else uses the lane).
  void close() {
    if (!open_.exchange(false, std::memory_order_acq_rel)) return;
    io_uring_queue_exit(&ring_);
  }

  // On the lane's thread: the reply is in the entry's buffers.
  void commit(RingEntry& entry) {
    if (!open()) return;
    prepare(ring_abi::kCommitAndFetch, reinterpret_cast<std::uint64_t>(&entry), entry.qid_, entry.commit_id_,
            nullptr);
    if (entry.reply_size_ > kKeptHead && !entry.tail_kept_) {
      entry.tail_kept_ = counts_->kept_tails.fetch_add(1, std::memory_order_relaxed) < kKeptTails;
      if (!entry.tail_kept_) long_replies_.push_back(&entry);
    }
    // Answered while the serve loop routes: the loop submits it once it
    // has routed what arrived.
    if (routing_) return;
    if (!flush_posted_) {
      // Every commit the lane's tasks make before this runs goes in one
      // submission.
      flush_posted_ = true;
      asio::post(executor_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->submit();
      });
    }
  }

  asio::awaitable<std::expected<void, SessionError>> serve(std::shared_ptr<Router> router) {
    co_await asio::this_coro::throw_if_cancelled(false);
    pin_thread();
    router_ = std::move(router);
    for (RingEntry* entry : std::exchange(early_, {})) route(*entry);
    BorrowedDescriptor readiness(executor_, ring_.ring_fd);
    for (;;) {
      routing_ = true;
      drain();
      routing_ = false;
      // The requests answered from memory while they were routed (most
      // lookups and attributes) are committed now, before the ends of their
      // tasks and the rest of the event loop run: the process waiting for
      // an answer goes on the sooner, and the lane is the sooner ready for
      // its next request.
      submit();
      // The last of the transport's entries ended here; the session then
      // ends the other lanes' loops.
      if (counts_->live.load(std::memory_order_acquire) == 0) {
        log::trace(kTarget, "serve: the kernel ended every entry (the last on lane {})", index_);
        break;
      }
      auto [error] = co_await readiness.get().async_wait(asio::posix::stream_descriptor::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) break;
      if (error) {
        close();
        co_return std::unexpected(io_error("waiting for the ring", error.value()));
      }
    }
    close();
    co_return std::expected<void, SessionError>{};
  }

 private:
  void prepare(std::uint32_t command, std::uint64_t user_data, std::uint16_t qid, std::uint64_t commit_id,
               const iovec* buffers) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      submit();
      sqe = io_uring_get_sqe(&ring_);
      // Cannot happen: the submission just emptied the queue.
      if (sqe == nullptr) return;
    }
    std::memset(sqe, 0, 2 * sizeof(io_uring_sqe));  // SQE128: the command area follows
    sqe->opcode = IORING_OP_URING_CMD;
    sqe->fd = device_fd_;
    sqe->cmd_op = command;
    sqe->user_data = user_data;
    if (buffers != nullptr) {
      sqe->addr = reinterpret_cast<std::uint64_t>(buffers);
      sqe->len = 2;
    }
    ring_abi::CommandRequest request{};
    request.commit_id = commit_id;
    request.qid = qid;
    std::memcpy(sqe->cmd, &request, sizeof request);
  }

  void submit() {
    if (!open()) return;
    int submitted;
    do {
      submitted = io_uring_submit(&ring_);
    } while (submitted == -EINTR);
    if (submitted < 0) log::warn(kTarget, "ring: submitting replies on lane {} failed: {}", index_, error_text(-submitted));
    // Every submission, before the lane can route another request.
    drop_tails();
  }

  // On the lane's thread, once the commits of long replies are submitted
  // (see kKeptHead): until this thread routes the entry's next request,
  // nothing writes past its head. A commit the kernel has not taken yet
  // still needs its reply; a closed ring needs none. After a submission the
  // kernel took only in part, the entries whose commits it did take may get
  // their next request and a reply written past the head before the rest is
  // taken, and which were taken is not known: their pages are kept.
  void drop_tails() {
    if (open() && io_uring_sq_ready(&ring_) != 0) {
      long_replies_.clear();
      return;
    }
    for (RingEntry* entry : long_replies_) {
      if (::madvise(entry->payload_ + kKeptHead, entry->payload_size_ - kKeptHead, MADV_DONTNEED) != 0) {
        log::debug(kTarget, "ring: dropping the pages of a reply on lane {} failed: {}", index_, error_text(errno));
      }
    }
    long_replies_.clear();
  }

  void pin_thread() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(index_, &cpus);
    // Outside the CPUs the process may use, the lane runs where it is let.
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      log::debug(kTarget, "ring: lane {} stays unpinned: {}", index_, error_text(errno));
    }
  }

  void take(RingEntry& entry) {
    entry.commit_id_ = entry.header_->ring_ent_in_out.commit_id;
    entry.held_ = true;
    entry.committer_.reset();
  }

  void drain() {
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* completion;
    io_uring_for_each_cqe(&ring_, head, completion) {
      ++seen;
      if (completion->user_data == kNoEntry) continue;
      auto* entry = reinterpret_cast<RingEntry*>(completion->user_data);
      if (completion->res == 0) {
        take(*entry);
        route(*entry);
        continue;
      }
      // The kernel is done with the entry: the connection ended (ENOTCONN,
      // ECONNABORTED) or, never expected, the entry was refused.
      counts_->live.fetch_sub(1, std::memory_order_acq_rel);
      if (completion->res != -ENOTCONN && completion->res != -ECONNABORTED) {
        log::warn(kTarget, "ring: the kernel ended an entry of queue {}: {}", entry->qid_,
                  error_text(-completion->res));
      }
    }
    io_uring_cq_advance(&ring_, seen);
  }

  // The request in the entry, put back together as the device would give
  // it (header, first argument, the rest), routed with the entry as its
  // reply sink.
  void route(RingEntry& entry) {
    fuse_in_header header;
    std::memcpy(&header, entry.header_->in_out, sizeof header);
    const std::size_t payload = entry.header_->ring_ent_in_out.payload_sz;
    // The entry's buffers are its home lane's.
    const std::shared_ptr<ReplySink> sink(entry.home_.shared_from_this(), &entry);
    if (payload > entry.payload_size_ || header.len < sizeof header + payload ||
        header.len - sizeof header - payload > ring_abi::kHeaderArea) {
      log::trace(kTarget, "serve: malformed request over the ring: {} bytes, {} in its payload", header.len, payload);
      (void)RequestContext(sink, header.unique).reply_error(EIO);
      return;
    }
    const std::size_t first = header.len - sizeof header - payload;
    request_.resize(header.len);
    std::memcpy(request_.data(), &header, sizeof header);
    std::memcpy(request_.data() + sizeof header, entry.header_->op_in, first);
    std::memcpy(request_.data() + sizeof header + first, entry.payload_, payload);
    router_->route(request_, sink, task_lane(header.opcode, entry), std::nullopt);
    // The ring carries no request that goes unanswered; should one come, an
    // empty answer gives its entry back rather than losing it. (A request
    // that owes a reply may be running on another lane already: its entry
    // is not looked at.)
    if (!expects_reply(header.opcode) && entry.held_) (void)RequestContext(sink, header.unique).reply_empty();
  }

  // Where the request in the entry runs, and so which lane commits it
  // (see RingEntry). A large READ runs on the next of the other lanes in
  // turn, whose HTTP driver then carries its transfer, or, in an entry a
  // large READ took away from its home lane already, right here; its reply
  // is written into the entry and committed there. Everything else runs on
  // the entry's home lane.
  const asio::any_io_executor& task_lane(std::uint32_t opcode, RingEntry& entry) {
    if (opcode != FUSE_READ) return entry.home_.executor();
    fuse_read_in read;
    std::memcpy(&read, entry.header_->op_in, sizeof read);
    if (read.size < kHandOverFrom) return entry.home_.executor();
    const asio::any_io_executor* lane = &executor_;
    std::size_t index = index_;
    if (&entry.home_ != this) {
      entry.committer_ = weak_from_this();
    } else {
      if (others_.empty()) return executor_;
      const Other& other = others_[next_other_];
      next_other_ = (next_other_ + 1) % others_.size();
      entry.committer_ = other.ring;
      lane = &other.executor;
      index = other.index;
    }
    log::trace(kTarget, "serve: a READ of {} bytes from queue {} runs on lane {}", read.size, entry.qid_, index);
    return *lane;
  }

  const asio::any_io_executor executor_;
  const int device_fd_;
  const std::size_t index_;
  std::vector<Other> others_;
  std::size_t next_other_ = 0;
  io_uring ring_{};
  std::atomic<bool> open_ = false;
  std::unique_ptr<ring_abi::RequestHeaderArea[]> headers_;
  std::byte* payloads_ = nullptr;
  std::size_t payloads_size_ = 0;
  std::vector<std::unique_ptr<RingEntry>> entries_;
  const std::shared_ptr<TransportCounts> counts_;
  std::vector<RingEntry*> early_;
  bool flush_posted_ = false;
  std::vector<RingEntry*> long_replies_;  // committed, their tails to drop
  bool routing_ = false;  // the serve loop is routing what arrived
  std::shared_ptr<Router> router_;
  std::vector<std::byte> request_;  // the request being routed, reused
};

std::expected<void, std::error_code> RingEntry::send(std::span<const std::byte> header,
                                                     std::span<const std::span<const std::byte>> body) {
  // A lane without a ring (more lanes than queues) leaves it to the home.
  std::shared_ptr<RingLane> committer = committer_.lock();
  if (!committer) committer = home_.shared_from_this();
  if (!committer->open()) return std::unexpected(make_error_code(ReplyFailure::ChannelClosed));
  if (!held_) return std::unexpected(make_error_code(ReplyFailure::AlreadyReplied));
  fuse_out_header out{};
  std::memcpy(&out, header.data(), std::min(header.size(), sizeof out));
  std::size_t total = 0;
  for (const auto& piece : body) total += piece.size();
  if (total > payload_size_) {
    // Never asked for: the kernel's reads fit the payload it was told of.
    out = encode_out_header(out.unique, EIO, 0);
    total = 0;
  } else {
    std::size_t at = 0;
    for (const auto& piece : body) {
      if (!piece.empty()) std::memcpy(payload_ + at, piece.data(), piece.size());
      at += piece.size();
    }
  }
  std::memcpy(header_->in_out, &out, sizeof out);
  header_->ring_ent_in_out.payload_sz = static_cast<std::uint32_t>(total);
  reply_size_ = total;
  held_ = false;
  // A lane alone submits to its ring; the reply normally comes on the
  // committer's own thread already.
  asio::dispatch(committer->executor(), [committer, this] { committer->commit(*this); });
  return {};
}

RingTransport::RingTransport(std::vector<std::shared_ptr<RingLane>> lanes, std::size_t queues, std::size_t depth)
    : lanes_(std::move(lanes)), queues_(queues), depth_(depth) {}

// Every ring closes before any lane's buffers go: an entry may be held on
// another lane's ring than its own.
RingTransport::~RingTransport() {
  for (auto& lane : lanes_) lane->close();
}

std::size_t RingTransport::lane_count() const { return lanes_.size(); }

std::expected<std::unique_ptr<RingTransport>, std::string> RingTransport::create(
    std::vector<asio::any_io_executor> executors, int device_fd, std::size_t queues, RingOptions options) {
  const std::size_t depth = options.depth != 0 ? options.depth : default_ring_depth(queues);
  std::vector<std::shared_ptr<RingLane>> lanes;
  auto counts = std::make_shared<TransportCounts>();
  for (std::size_t index = 0; index < executors.size() && index < queues; ++index) {
    std::vector<std::uint16_t> served;
    for (std::size_t queue = index; queue < queues; queue += executors.size()) {
      served.push_back(static_cast<std::uint16_t>(queue));
    }
    std::vector<RingLane::Other> others;
    for (std::size_t step = 1; step < executors.size(); ++step) {
      const std::size_t other = (index + step) % executors.size();
      others.push_back(RingLane::Other{executors[other], other, {}});
    }
    auto lane = std::make_shared<RingLane>(executors[index], device_fd, index, std::move(others), counts);
    if (auto made = lane->create(served, depth, queues * depth); !made) return std::unexpected(made.error());
    lanes.push_back(std::move(lane));
  }
  for (auto& lane : lanes) lane->link(lanes);
  auto transport = std::unique_ptr<RingTransport>(new RingTransport(std::move(lanes), queues, depth));
  transport->refused_queue_ = options.refused_queue;
  return transport;
}

asio::awaitable<std::expected<void, std::string>> RingTransport::register_entries() {
  // The work on each lane is a named local: GCC 12 destroys some
  // temporaries of a co_await expression twice.
  std::optional<std::string> failure;
  for (auto& lane : lanes_) {
    auto registering = [lane, queues = queues_,
                        refused = refused_queue_]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return lane->register_entries(queues, refused);
    };
    auto registered = co_await asio::co_spawn(lane->executor(), std::move(registering), asio::use_awaitable);
    if (!registered) {
      failure = registered.error();
      break;
    }
  }
  if (!failure) co_return std::expected<void, std::string>{};
  // Whatever the kernel made of the refusal, after this one it serves the
  // connection through the device.
  const std::shared_ptr<RingLane> first = lanes_.front();
  auto refusing = [first, queues = queues_]() -> asio::awaitable<void> {
    first->refuse_one(queues);
    co_return;
  };
  co_await asio::co_spawn(first->executor(), std::move(refusing), asio::use_awaitable);
  for (auto& lane : lanes_) {
    auto closing = [lane]() -> asio::awaitable<void> {
      lane->close();
      co_return;
    };
    co_await asio::co_spawn(lane->executor(), std::move(closing), asio::use_awaitable);
  }
  co_return std::unexpected(*failure);
}

asio::awaitable<std::expected<void, SessionError>> RingTransport::serve_lane(std::size_t index,
                                                                             std::shared_ptr<Router> router) {
  const std::shared_ptr<RingLane> lane = lanes_.at(index);
  co_return co_await lane->serve(std::move(router));
}

const asio::any_io_executor& RingTransport::lane_executor(std::size_t lane) const {
  return lanes_.at(lane)->executor();
}

}  // namespace dravik::fuse
