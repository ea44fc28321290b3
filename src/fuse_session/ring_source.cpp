#include "fuse_session/ring_source.hpp"

#include <sys/eventfd.h>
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

// user_data that is no entry: the deliberately refused REGISTER, and the
// poll of the lane's wake descriptor. Entries are pointers, never these.
constexpr std::uint64_t kNoEntry = 0;
constexpr std::uint64_t kWake = 1;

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

// Completions taken from the ring at a time.
constexpr std::size_t kCompletionBatch = 64;

// At most this many requests routed in a row before the lane lets the rest
// of its event loop run.
constexpr std::size_t kRequestsBetweenYields = 16;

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
  RingEntry(RingSource& home, std::uint16_t qid, ring_abi::RequestHeaderArea* header, std::byte* payload,
            std::size_t payload_size)
      : home_(home), qid_(qid), header_(header), payload_(payload), payload_size_(payload_size) {
    buffers_[0] = iovec{header_, sizeof *header_};
    buffers_[1] = iovec{payload_, payload_size_};
  }

  Result send(std::span<const std::byte> header, std::span<const std::span<const std::byte>> body) override;
  std::span<std::byte> reply_space(std::size_t size) override;
  Result send_in_place(std::span<const std::byte> header, std::size_t size) override;
  void release_space() override;

  RingSource& home_;
  const std::uint16_t qid_;
  ring_abi::RequestHeaderArea* const header_;
  std::byte* const payload_;
  const std::size_t payload_size_;
  iovec buffers_[2];
  std::uint64_t commit_id_ = 0;
  bool held_ = false;  // a request is in it, not yet answered
  // The lane a large READ runs on, which commits it (see above); none
  // for every other request, committed by the home lane.
  std::weak_ptr<RingSource> committer_;
  std::size_t reply_size_ = 0;  // bytes of the reply last put in the payload
  bool tail_kept_ = false;  // one of the kKeptTails entries
  // The payload is the request's reply memory (reply_space): its task may
  // write there until it ends, so a reply sent otherwise meanwhile (an
  // INTERRUPT's EINTR) is committed only once it has (release_space).
  bool lent_ = false;
  bool commit_held_ = false;

 private:
  // The reply is in the entry: commit it on the lane that ran the request.
  Result finish(fuse_out_header out, std::size_t size);
  void hand_to_committer();
};

// Kept for the whole ring, by every lane.
struct RingCounts {
  // Entries the kernel has not ended: an entry may end on another lane's
  // ring than its own.
  std::atomic<std::size_t> live = 0;
  // Entries whose payload pages stay (see kKeptTails); past the limit, the
  // count goes on rising and means nothing more.
  std::atomic<std::size_t> kept_tails = 0;
};

class RingSource final : public RequestSource, public std::enable_shared_from_this<RingSource> {
 public:
  // A lane large reads are handed to, and its ring source (none when the
  // runtime has more lanes than queues: it has no ring).
  struct Other {
    runtime::Lane* lane;
    std::weak_ptr<RingSource> ring;
  };

  // `sleeps`: whether the lane may sleep in io_uring_enter (all but serve's
  // own). `others` are every lane of the runtime but this one.
  RingSource(runtime::Lane& lane, std::unique_ptr<RingQueue> queue, bool sleeps, std::vector<Other> others,
             std::shared_ptr<RingCounts> counts)
      : lane_(lane), queue_(std::move(queue)), sleeps_(sleeps), others_(std::move(others)), counts_(std::move(counts)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  RingSource(const RingSource&) = delete;
  RingSource& operator=(const RingSource&) = delete;

  ~RingSource() override {
    close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (payloads_ != nullptr) ::munmap(payloads_, payloads_size_);
  }

  runtime::Lane& lane() const override { return lane_; }

  // Once every lane of the ring is made: the ring source of each other.
  void link(const std::vector<std::shared_ptr<RingSource>>& sources) {
    for (Other& other : others_) {
      for (const auto& source : sources) {
        if (&source->lane() == other.lane) other.ring = source;
      }
    }
  }
  // Asked by replies from other lanes too.
  bool open() const { return open_.load(std::memory_order_acquire); }

  // The buffers of `depth` entries for each queue.
  std::expected<void, std::string> make_entries(const std::vector<std::uint16_t>& queues, std::size_t depth) {
    open_.store(true, std::memory_order_release);
    const std::size_t count = queues.size() * depth;
    headers_ = std::make_unique<ring_abi::RequestHeaderArea[]>(count);
    payloads_size_ = count * kRingPayloadSize;
    // Only the pages a request or reply touches become resident.
    void* payloads = ::mmap(nullptr, payloads_size_, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (payloads == MAP_FAILED) {
      payloads_size_ = 0;
      return std::unexpected(
          fmt::format("allocating the buffers of lane {} failed: {}", lane_.index(), error_text(errno)));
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
      queue_->prepare_command(ring_abi::kRegister, reinterpret_cast<std::uint64_t>(entry.get()),
                              refuse ? static_cast<std::uint16_t>(queue_count) : entry->qid_, 0, entry->buffers_);
    }
    counts_->live.fetch_add(entries_.size(), std::memory_order_acq_rel);
    if (int submitted = queue_->submit(false); submitted < 0) {
      return std::unexpected(fmt::format("registering queue {} failed: {}", entries_.front()->qid_,
                                         error_text(-submitted)));
    }
    std::optional<std::string> failure;
    RingQueue::Completion completions[kCompletionBatch];
    while (const std::size_t n = queue_->take_completions(completions, kCompletionBatch)) {
      for (std::size_t i = 0; i < n; ++i) {
        auto* entry = reinterpret_cast<RingEntry*>(completions[i].user_data);
        if (completions[i].result == 0) {
          // The last queue's entries: requests held until now arrive at once.
          take(*entry);
          early_.push_back(entry);
          continue;
        }
        counts_->live.fetch_sub(1, std::memory_order_acq_rel);
        if (!failure) {
          failure =
              fmt::format("registering queue {} failed: {}", entry->qid_, error_text(-completions[i].result));
        }
      }
    }
    if (failure) return std::unexpected(*failure);
    return {};
  }

  // On the lane's thread: a REGISTER naming a queue the kernel does not
  // have, which it refuses after it has looked at the connection, and so
  // turns the ring off for the connection.
  void refuse_one(std::size_t queue_count) {
    if (!open() || entries_.empty()) return;
    queue_->prepare_command(ring_abi::kRegister, kNoEntry, static_cast<std::uint16_t>(queue_count), 0,
                            entries_.front()->buffers_);
    if (int submitted = queue_->submit(false); submitted < 0) {
      log::debug(kTarget, "ring: the refused REGISTER could not be submitted: {}", error_text(-submitted));
    }
  }

  std::expected<void, std::string> hold(int fd) { return queue_->hold(fd); }

  // On the lane's thread (or once nothing else uses the lane).
  void close() {
    if (!open_.exchange(false, std::memory_order_acq_rel)) return;
    queue_->close();
  }

  // On the lane's thread: the reply is in the entry's buffers.
  void commit(RingEntry& entry) {
    if (!open()) return;
    queue_->prepare_command(ring_abi::kCommitAndFetch, reinterpret_cast<std::uint64_t>(&entry), entry.qid_,
                            entry.commit_id_, nullptr);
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
      asio::post(lane_.executor(), [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->submit_now();
      });
    }
  }

  // From any thread: the eventfd whose poll is armed in the ring. Its
  // count stays set until the lane reads it, so a wake that comes before
  // the sleep ends the sleep at once: none is lost.
  void wake() override {
    if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
  }

  asio::awaitable<std::expected<void, SessionError>> serve(std::shared_ptr<Router> router) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    // Outside the CPUs the process may use, the lane runs where it is let.
    if (!lane_.pin()) log::debug(kTarget, "ring: lane {} stays unpinned: {}", lane_.index(), error_text(errno));
    router_ = std::move(router);
    for (RingEntry* entry : std::exchange(early_, {})) route(*entry);
    if (wake_fd_ >= 0 && !queue_->prepare_poll(wake_fd_, kWake)) {
      log::debug(kTarget, "ring: lane {} cannot watch its wake descriptor; it does not sleep", lane_.index());
      sleeps_ = false;
    }
    std::optional<BorrowedDescriptor> readiness;
    for (;;) {
      routing_ = true;
      drain();
      routing_ = false;
      // The last of the ring's entries ended here; the session then ends
      // the other lanes' loops.
      if (counts_->live.load(std::memory_order_acquire) == 0) {
        log::trace(kTarget, "serve: the kernel ended every entry (the last on lane {})", lane_.index());
        break;
      }
      // Handed work (a large READ's task) or the session's stop, or many
      // requests answered in a row (each task that ended at once left its
      // last step queued): let the rest of the event loop run, and see
      // whether this loop was cancelled.
      if (std::exchange(woken_, false) || routed_ >= kRequestsBetweenYields) {
        routed_ = 0;
        co_await asio::post(lane_.executor(), asio::use_awaitable);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
        continue;
      }
      if (sleeps_ && lane_.tasks() == 0) {
        // Nothing runs on the lane: the commits of what was just answered
        // and the sleep until the next request (or a wake) are one system
        // call. The pages of long replies go before the sleep, once their
        // commits are in.
        if (!long_replies_.empty()) submit_now();
        const int submitted = queue_->submit(true);
        if (submitted < 0 && submitted != -EINTR && submitted != -ETIME) {
          close();
          co_return std::unexpected(io_error("waiting for the ring", -submitted));
        }
        // A signal ended the wait: what it means is the event loop's.
        if (submitted == -EINTR) woken_ = true;
        continue;
      }
      // Requests answered from memory while they were routed (most lookups
      // and attributes) are committed now, before the ends of their tasks
      // and the rest of the event loop run: the process waiting for an
      // answer goes on the sooner, and the lane is the sooner ready for its
      // next request.
      submit_now();
      if (!readiness) readiness.emplace(lane_.executor(), queue_->descriptor());
      auto [error] = co_await readiness->get().async_wait(asio::posix::stream_descriptor::wait_read,
                                                          asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) break;
      if (error) {
        close();
        co_return std::unexpected(io_error("waiting for the ring", error.value()));
      }
    }
    readiness.reset();
    close();
    co_return std::expected<void, SessionError>{};
  }

 private:
  void submit_now() {
    if (!open()) return;
    if (int submitted = queue_->submit(false); submitted < 0) {
      log::warn(kTarget, "ring: submitting replies on lane {} failed: {}", lane_.index(), error_text(-submitted));
    }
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
    if (open() && queue_->unsubmitted() != 0) {
      long_replies_.clear();
      return;
    }
    for (RingEntry* entry : long_replies_) {
      if (::madvise(entry->payload_ + kKeptHead, entry->payload_size_ - kKeptHead, MADV_DONTNEED) != 0) {
        log::debug(kTarget, "ring: dropping the pages of a reply on lane {} failed: {}", lane_.index(),
                   error_text(errno));
      }
    }
    long_replies_.clear();
  }

  void take(RingEntry& entry) {
    entry.commit_id_ = entry.header_->ring_ent_in_out.commit_id;
    entry.held_ = true;
    entry.committer_.reset();
  }

  void drain() {
    RingQueue::Completion completions[kCompletionBatch];
    while (const std::size_t n = queue_->take_completions(completions, kCompletionBatch)) {
      for (std::size_t i = 0; i < n; ++i) {
        const RingQueue::Completion& completion = completions[i];
        if (completion.user_data == kNoEntry) continue;
        if (completion.user_data == kWake) {
          eventfd_t count;
          (void)::eventfd_read(wake_fd_, &count);
          woken_ = true;
          if ((completion.flags & IORING_CQE_F_MORE) == 0 && open() && !queue_->prepare_poll(wake_fd_, kWake)) {
            sleeps_ = false;
          }
          continue;
        }
        auto* entry = reinterpret_cast<RingEntry*>(completion.user_data);
        if (completion.result == 0) {
          take(*entry);
          route(*entry);
          ++routed_;
          continue;
        }
        // The kernel is done with the entry: the connection ended (ENOTCONN,
        // ECONNABORTED) or, never expected, the entry was refused.
        counts_->live.fetch_sub(1, std::memory_order_acq_rel);
        if (completion.result != -ENOTCONN && completion.result != -ECONNABORTED) {
          log::warn(kTarget, "ring: the kernel ended an entry of queue {}: {}", entry->qid_,
                    error_text(-completion.result));
        }
      }
    }
  }

  // The request in the entry, decoded where the kernel put it: the header
  // in the header area, its first argument beside it, the rest in the
  // payload. Routed with the entry as its reply sink.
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
    const std::span<const std::byte> first(reinterpret_cast<const std::byte*>(entry.header_->op_in),
                                           header.len - sizeof header - payload);
    const std::span<const std::byte> rest(entry.payload_, payload);
    // The arguments are in one of the two places for every request the
    // session decodes; a request with both (GETXATTR: its fuse_getxattr_in
    // and the name; the kernel stops sending it once answered ENOSYS) is put
    // together.
    std::span<const std::byte> arguments = first.empty() ? rest : first;
    if (!first.empty() && !rest.empty()) {
      joined_.assign(first.begin(), first.end());
      joined_.insert(joined_.end(), rest.begin(), rest.end());
      arguments = joined_;
    }
    RingSource* elsewhere = nullptr;
    runtime::Lane& lane = task_lane(header.opcode, entry, elsewhere);
    router_->route(header, arguments, sink, lane, std::nullopt);
    // Its task waits on another lane, which may be asleep in the kernel.
    if (elsewhere != nullptr) elsewhere->wake();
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
  // the entry's home lane, which this one may not be (an entry comes home
  // with its next request after a large READ took it away). `elsewhere` is
  // the ring source of the lane it goes to when that is not this one.
  runtime::Lane& task_lane(std::uint32_t opcode, RingEntry& entry, RingSource*& elsewhere) {
    std::uint32_t read_size = 0;
    if (opcode == FUSE_READ) std::memcpy(&read_size, entry.header_->op_in + offsetof(fuse_read_in, size), sizeof read_size);
    if (read_size < kHandOverFrom) {
      if (&entry.home_ != this) elsewhere = &entry.home_;
      return entry.home_.lane();
    }
    RingSource* runs_on = this;
    if (&entry.home_ == this && !others_.empty()) {
      const Other& other = others_[next_other_];
      next_other_ = (next_other_ + 1) % others_.size();
      entry.committer_ = other.ring;
      elsewhere = other.ring.lock().get();
      log::trace(kTarget, "serve: a READ of {} bytes from queue {} runs on lane {}", read_size, entry.qid_,
                 other.lane->index());
      return *other.lane;
    }
    if (&entry.home_ != this) entry.committer_ = weak_from_this();
    log::trace(kTarget, "serve: a READ of {} bytes from queue {} runs on lane {}", read_size, entry.qid_,
               runs_on->lane_.index());
    return lane_;
  }

  runtime::Lane& lane_;
  const std::unique_ptr<RingQueue> queue_;
  bool sleeps_;
  std::vector<Other> others_;
  std::size_t next_other_ = 0;
  const std::shared_ptr<RingCounts> counts_;
  int wake_fd_ = -1;
  std::atomic<bool> open_ = false;
  std::unique_ptr<ring_abi::RequestHeaderArea[]> headers_;
  std::byte* payloads_ = nullptr;
  std::size_t payloads_size_ = 0;
  std::vector<std::unique_ptr<RingEntry>> entries_;
  std::vector<RingEntry*> early_;
  bool flush_posted_ = false;
  std::vector<RingEntry*> long_replies_;  // committed, their tails to drop
  bool routing_ = false;  // the serve loop is routing what arrived
  bool woken_ = false;    // a wake came: the event loop has work to run
  std::size_t routed_ = 0;  // requests routed since the loop last yielded
  std::shared_ptr<Router> router_;
  std::vector<std::byte> joined_;  // a request's two pieces of arguments, rarely needed
};

RingEntry::Result RingEntry::send(std::span<const std::byte> header,
                                  std::span<const std::span<const std::byte>> body) {
  fuse_out_header out{};
  std::memcpy(&out, header.data(), std::min(header.size(), sizeof out));
  std::size_t total = 0;
  for (const auto& piece : body) total += piece.size();
  if (!held_) return std::unexpected(make_error_code(ReplyFailure::AlreadyReplied));
  if (total > payload_size_) {
    // Never asked for: the kernel's reads fit the payload it was told of.
    return finish(encode_out_header(out.unique, EIO, 0), 0);
  }
  // A reply made while the payload is lent to the request's task (which
  // may still write there) only gives its header: a body would be written
  // where the task writes.
  if (lent_ && total != 0) return finish(encode_out_header(out.unique, EIO, 0), 0);
  std::size_t at = 0;
  for (const auto& piece : body) {
    if (!piece.empty()) std::memcpy(payload_ + at, piece.data(), piece.size());
    at += piece.size();
  }
  return finish(out, total);
}

std::span<std::byte> RingEntry::reply_space(std::size_t size) {
  lent_ = true;
  return {payload_, std::min(size, payload_size_)};
}

RingEntry::Result RingEntry::send_in_place(std::span<const std::byte> header, std::size_t size) {
  if (!held_) return std::unexpected(make_error_code(ReplyFailure::AlreadyReplied));
  fuse_out_header out{};
  std::memcpy(&out, header.data(), std::min(header.size(), sizeof out));
  // The task has its bytes in place and writes no more.
  lent_ = false;
  return finish(out, std::min(size, payload_size_));
}

void RingEntry::release_space() {
  lent_ = false;
  if (std::exchange(commit_held_, false)) hand_to_committer();
}

RingEntry::Result RingEntry::finish(fuse_out_header out, std::size_t size) {
  std::shared_ptr<RingSource> committer = committer_.lock();
  if (!committer) committer = home_.shared_from_this();
  if (!committer->open()) return std::unexpected(make_error_code(ReplyFailure::ChannelClosed));
  std::memcpy(header_->in_out, &out, sizeof out);
  header_->ring_ent_in_out.payload_sz = static_cast<std::uint32_t>(size);
  reply_size_ = size;
  held_ = false;
  if (lent_) {
    commit_held_ = true;
    return {};
  }
  hand_to_committer();
  return {};
}

void RingEntry::hand_to_committer() {
  // A lane without a ring (more lanes than queues) leaves it to the home.
  std::shared_ptr<RingSource> committer = committer_.lock();
  if (!committer) committer = home_.shared_from_this();
  // A lane alone submits to its ring; the reply normally comes on the
  // committer's own thread already.
  asio::dispatch(committer->lane().executor(), [committer, this] { committer->commit(*this); });
}

Ring::Ring(std::vector<std::shared_ptr<RingSource>> lanes, std::size_t queues, std::size_t depth)
    : lanes_(std::move(lanes)), queues_(queues), depth_(depth) {}

// Every ring closes before any lane's buffers go: an entry may be held on
// another lane's ring than its own.
Ring::~Ring() {
  for (auto& lane : lanes_) lane->close();
}

std::vector<std::shared_ptr<RequestSource>> Ring::sources() const { return {lanes_.begin(), lanes_.end()}; }

std::expected<void, std::string> Ring::hold(int fd) {
  for (auto& lane : lanes_) {
    if (auto held = lane->hold(fd); !held) return held;
  }
  return {};
}

std::expected<std::unique_ptr<Ring>, std::string> Ring::create(runtime::Lane& here, int device_fd,
                                                               std::size_t queues, RingOptions options) {
  const RingOptions::QueueMaker make_queue = options.make_queue ? options.make_queue : make_io_uring;
  const std::vector<runtime::Lane*>& all = here.lanes();
  const std::size_t depth = options.depth != 0 ? options.depth : default_ring_depth(queues);
  const std::size_t ring_lanes = std::min(all.size(), queues);
  std::vector<std::shared_ptr<RingSource>> lanes;
  auto counts = std::make_shared<RingCounts>();
  for (std::size_t index = 0; index < ring_lanes; ++index) {
    std::vector<std::uint16_t> served;
    for (std::size_t queue = index; queue < queues; queue += ring_lanes) {
      served.push_back(static_cast<std::uint16_t>(queue));
    }
    std::vector<RingSource::Other> others;
    for (std::size_t step = 1; step < all.size(); ++step) others.push_back({all[(index + step) % all.size()], {}});
    // Any entry may come to be committed on this ring (see RingEntry), and
    // each command there completes once: room for the completions of all
    // (past the kernel's limit, completions wait in the kernel for room),
    // the refused REGISTER and the wake. Room for the commands of every
    // entry of its own, those two and a few more; the commits of entries
    // from elsewhere go in another submission when they do not fit.
    auto queue = make_queue(device_fd, static_cast<unsigned>(served.size() * depth + 2),
                            static_cast<unsigned>(queues * depth + 2));
    if (!queue) return std::unexpected(fmt::format("creating the ring of lane {} failed: {}", index, queue.error()));
    auto lane = std::make_shared<RingSource>(*all[index], std::move(*queue), all[index] != &here, std::move(others),
                                             counts);
    if (auto made = lane->make_entries(served, depth); !made) return std::unexpected(made.error());
    lanes.push_back(std::move(lane));
  }
  for (auto& lane : lanes) lane->link(lanes);
  auto ring = std::unique_ptr<Ring>(new Ring(std::move(lanes), queues, depth));
  ring->refused_queue_ = options.refused_queue;
  return ring;
}

asio::awaitable<std::expected<void, std::string>> Ring::register_entries() {
  // The work on each lane is a named local: GCC 12 destroys some
  // temporaries of a co_await expression twice.
  std::optional<std::string> failure;
  for (auto& lane : lanes_) {
    auto registering = [lane, queues = queues_,
                        refused = refused_queue_]() -> asio::awaitable<std::expected<void, std::string>> {
      co_return lane->register_entries(queues, refused);
    };
    auto registered = co_await asio::co_spawn(lane->lane().executor(), std::move(registering), asio::use_awaitable);
    if (!registered) {
      failure = registered.error();
      break;
    }
  }
  if (!failure) co_return std::expected<void, std::string>{};
  // Whatever the kernel made of the refusal, after this one it serves the
  // connection through the device.
  const std::shared_ptr<RingSource> first = lanes_.front();
  auto refusing = [first, queues = queues_]() -> asio::awaitable<void> {
    first->refuse_one(queues);
    co_return;
  };
  co_await asio::co_spawn(first->lane().executor(), std::move(refusing), asio::use_awaitable);
  for (auto& lane : lanes_) {
    auto closing = [lane]() -> asio::awaitable<void> {
      lane->close();
      co_return;
    };
    co_await asio::co_spawn(lane->lane().executor(), std::move(closing), asio::use_awaitable);
  }
  co_return std::unexpected(*failure);
}

}  // namespace dravik::fuse
