#include "fuse_session/interrupts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "fuse_session/protocol.hpp"
#include "fuse_session/unique_fd.hpp"
#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::fuse {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "dravik::fuse_session";
// A process whose request was interrupted without being killed is looked at
// again after this long, then twice as long each time, up to the last.
constexpr auto kFirstLookAgain = std::chrono::milliseconds(50);
constexpr auto kLastLookAgain = std::chrono::milliseconds(1000);
// A status file is about 1.5 KiB; the signal lines come in its first half.
constexpr std::size_t kStatusBytes = 8192;

// The value of a "Name:\tHEX" line of a status text, if the line is there.
std::optional<std::uint64_t> hex_field(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return log::unsigned_number(line, 16);
  }
  return std::nullopt;
}

}  // namespace

bool fatal_signal_pending(std::string_view status) {
  constexpr std::uint64_t kill_bit = std::uint64_t{1} << (SIGKILL - 1);
  for (std::string_view field : {"SigPnd", "ShdPnd"}) {
    if (auto mask = hex_field(status, field); mask && (*mask & kill_bit) != 0) return true;
  }
  return false;
}

bool process_dying(std::uint32_t pid) {
  if (pid == 0) return false;
  // /proc/<tid> names any thread, also one that is not a group leader.
  const std::string path = fmt::format("/proc/{}/status", pid);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string status(kStatusBytes, '\0');
  std::size_t filled = 0;
  while (filled < status.size()) {
    const ssize_t n = ::read(fd.get(), status.data() + filled, status.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  status.resize(filled);
  return fatal_signal_pending(status);
}

// --- TrackedRequest -------------------------------------------------------

TrackedRequest::TrackedRequest(std::shared_ptr<InterruptRegistry> registry, std::uint64_t unique, std::uint32_t pid,
                               asio::any_io_executor executor)
    : registry_(std::move(registry)), unique_(unique), pid_(pid), executor_(std::move(executor)) {}

asio::cancellation_slot_binder<TrackedRequest::Keeper, asio::cancellation_slot> TrackedRequest::completion() {
  return asio::bind_cancellation_slot(signal_.slot(), Keeper{shared_from_this()});
}

TrackedRequest::Attachment TrackedRequest::attach(RequestContext& context) {
  context_ = &context;
  if (publish_on_attach_) publish();
  return Attachment(shared_from_this());
}

void TrackedRequest::publish() {
  if (context_ == nullptr || published_) return;
  published_ = true;
  // An INTERRUPT that came before is acted on once the task waits, never
  // inside it: a task cancelled before it ever waited would fail again in
  // co_spawn's own last step.
  if (registry_->add(shared_from_this())) {
    asio::post(executor_, [self = shared_from_this()] { self->consider(); });
  }
}

TrackedRequest::Attachment::~Attachment() {
  if (request_) request_->detach();
}

void TrackedRequest::detach() {
  if (published_) registry_->remove(*this);
  context_ = nullptr;
  if (look_again_) look_again_->cancel();
}

void TrackedRequest::consider() {
  // A task that has ended already has nothing left to answer.
  if (context_ == nullptr || context_->replied()) return;
  if (!registry_->dying_(pid_)) {
    if (look_again_after_ == std::chrono::milliseconds{}) {
      log::trace(kTarget, "interrupt: request {} of process {} goes on: the process is not being killed", unique_,
                 pid_);
    }
    look_again_later();
    return;
  }
  if (look_again_) look_again_->cancel();
  auto sent = context_->reply_error(EINTR);
  if (sent) {
    log::trace(kTarget, "interrupt: request {} of process {} answered EINTR: the process is being killed", unique_,
               pid_);
  } else {
    log::trace(kTarget, "interrupt: EINTR for request {} failed: {}", unique_, sent.error().message());
  }
  // The task's wait ends with operation_aborted; whatever it answers later
  // is refused by the context, which has replied.
  signal_.emit(asio::cancellation_type::terminal);
}

void TrackedRequest::look_again_later() {
  look_again_after_ = look_again_after_ == std::chrono::milliseconds{}
                          ? kFirstLookAgain
                          : std::min(look_again_after_ * 2, kLastLookAgain);
  if (!look_again_) look_again_.emplace(executor_);
  look_again_->expires_after(look_again_after_);
  look_again_->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (!error) self->consider();
  });
}

// --- InterruptRegistry ----------------------------------------------------

InterruptRegistry::InterruptRegistry(DyingCheck dying) : dying_(std::move(dying)) {}

InterruptRegistry::Shard& InterruptRegistry::shard_of(std::uint64_t unique) {
  // The kernel counts uniques in steps of two (the low bit marks its
  // INTERRUPTs), so the bits above it spread requests over the shards.
  return shards_[(unique >> 1) % kShards];
}

std::shared_ptr<TrackedRequest> InterruptRegistry::track(std::uint64_t unique, std::uint32_t pid,
                                                         asio::any_io_executor executor) {
  return std::make_shared<TrackedRequest>(shared_from_this(), unique, pid, std::move(executor));
}

bool InterruptRegistry::add(const std::shared_ptr<TrackedRequest>& request) {
  Shard& shard = shard_of(request->unique_);
  std::lock_guard lock(shard.mutex);
  shard.requests[request->unique_] = request;
  for (auto& early : shard.early) {
    if (early == request->unique_) {
      early = 0;
      return true;
    }
  }
  return false;
}

void InterruptRegistry::remove(const TrackedRequest& request) {
  Shard& shard = shard_of(request.unique_);
  std::lock_guard lock(shard.mutex);
  auto found = shard.requests.find(request.unique_);
  if (found == shard.requests.end()) return;
  // A unique reused by a later request (only a test's kernel does that)
  // keeps that request's entry.
  auto current = found->second.lock();
  if (current == nullptr || current.get() == &request) shard.requests.erase(found);
}

void InterruptRegistry::interrupt(std::span<const std::byte> request) {
  auto header = decode_header(request);
  if (!header) {
    log::trace(kTarget, "interrupt: malformed INTERRUPT: {}", header.error().message);
    return;
  }
  auto named = decode_interrupt(request.subspan(sizeof(fuse_in_header)));
  if (!named) {
    log::trace(kTarget, "interrupt: malformed INTERRUPT: {}", named.error().message);
    return;
  }
  const std::uint64_t unique = *named;
  if (unique == 0) return;
  std::shared_ptr<TrackedRequest> target;
  {
    Shard& shard = shard_of(unique);
    std::lock_guard lock(shard.mutex);
    if (auto found = shard.requests.find(unique); found != shard.requests.end()) target = found->second.lock();
    if (target == nullptr) {
      // Its task has not started yet, or it has ended already.
      shard.early[shard.next_early] = unique;
      shard.next_early = (shard.next_early + 1) % kEarlyPerShard;
      return;
    }
  }
  asio::post(target->executor_, [target] { target->consider(); });
}

}  // namespace dravik::fuse
