#include "client/http_driver.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "client/retry.hpp"
#include "client/transfer_policy.hpp"
#include "log/log.hpp"

namespace dravik::client {
namespace {

// Timeouts libcurl asks to run at once are run in the same call, up to this
// many in a row; past that the timer takes them, so that other sockets get
// their turn.
constexpr int kInlineTimeouts = 8;
// Range answers of at least this many bytes are acknowledged promptly
// while they arrive (see acknowledge_promptly). A smaller answer fits in one
// segment on loopback and in a few elsewhere, and its acknowledgement rides
// on the next request for free; acknowledging it at once only adds packets.
// Only the shorter ones keep the lane awake while they are in flight (the
// lane's idle policy says for how long): their wait is most of their cost,
// where a long answer streams in and pays for its wake-ups many times over,
// and lanes that poll through it would take CPU time from the server and
// the readers on the same machine.
constexpr std::uint64_t kPromptAckFrom = 32 * 1024;
// An idle driver keeps its timer armed if it fires within this time (see
// drop_waits); its io_context runs out of work at most that much later.
constexpr std::chrono::seconds kTimerKeptWhileIdle{2};
// The connection pool is not bounded by libcurl's default (four per handle
// added); idle connections leave it only by age.
constexpr long kMaxConnections = 1L << 16;

std::string cannot_build(std::string_view what) { return fmt::format("The HTTP client cannot be built: {}", what); }

// The outcome of the process's one curl_global_init.
const std::optional<std::string>& global_init() {
  static const std::optional<std::string> failed = []() -> std::optional<std::string> {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) return cannot_build(curl_easy_strerror(code));
    return std::nullopt;
  }();
  return failed;
}

// Has the kernel acknowledge what arrives on the socket at once instead
// of delaying it. A server that corks its answers (nginx with sendfile and
// tcp_nopush, as distributions ship it) holds the last, partial segment of
// each answer until the segments before it are acknowledged; a receiver
// that has just sent a request delays that acknowledgement, and so each
// answer's tail waited for this process to wake up and read, a round trip
// through both processes per range. The setting does not last (the kernel
// goes back to delaying once the next request is sent), so it is renewed
// each time the socket turns readable, before libcurl reads. On anything
// but a TCP socket the call fails harmlessly.
void acknowledge_promptly(curl_socket_t socket) {
  const int on = 1;
  (void)::setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace

namespace asio = boost::asio;

struct HttpDriver::Pending {
  std::unique_ptr<Transfer> transfer;
  HttpDriver::Completion completion;
  curl_slist* headers = nullptr;
  // The socket libcurl last named for this transfer, if any.
  curl_socket_t socket = CURL_SOCKET_BAD;
  bool prompt_ack = false;  // a range long enough to be acknowledged at once
  bool keeps_awake = false;  // a short range (see kAwakeAfterEvent)
};

void HttpDriver::SocketWatch::drop() {
  if (!descriptor) return;
  // Stops watching without closing: the socket is libcurl's.
  boost::system::error_code ignored;
  descriptor->cancel(ignored);
  (void)descriptor->release();
  descriptor.reset();
  read_armed = false;
  write_armed = false;
}

void HttpDriver::SocketWatch::pause(std::uint64_t new_id) {
  if (descriptor && (read_armed || write_armed)) {
    boost::system::error_code ignored;
    descriptor->cancel(ignored);
  }
  read_armed = false;
  write_armed = false;
  wanted = 0;
  user = nullptr;
  id = new_id;
}

HttpDriver::HttpDriver(ClientSettings settings, runtime::Lane& lane)
    : settings_(std::move(settings)), lane_(lane), executor_(lane.executor()), shard_(settings_.statistics->on(lane)) {
  if ((broken_ = global_init())) return;
  multi_ = curl_multi_init();
  if (multi_ == nullptr) {
    broken_ = cannot_build("curl_multi_init failed");
    return;
  }
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpDriver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpDriver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  share_ = curl_share_init();
  if (share_ == nullptr) {
    broken_ = cannot_build("curl_share_init failed");
    return;
  }
  // TLS sessions are resumed across handles; the share is only used from
  // the driver's thread, so it needs no locks of its own.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HttpDriver::~HttpDriver() {
  // The last holder may be a handler dropped on another thread once the
  // io_context has stopped; nothing runs on it any more then.
  end_transfers();
  // Completions still here have no io_context to run on; dropping them
  // drops their coroutines.
  finished_.clear();
  drop_waits();
  easy_pool_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
  watches_.clear();
}

void HttpDriver::shutdown() {
  if (context_gone_) return;
  asio::post(executor_, [self = shared_from_this()] { self->stop(); });
}

void HttpDriver::cancel(std::uint64_t id) {
  if (context_gone_) return;
  asio::post(executor_, [self = shared_from_this(), id] { self->cancel_now(id); });
}

void HttpDriver::end_transfers() {
  stopping_ = true;
  while (!active_.empty()) {
    Pending* pending = *active_.begin();
    pending->transfer->shut_down = true;
    finish(pending, CURLE_ABORTED_BY_CALLBACK);
  }
}

void HttpDriver::stop() {
  end_transfers();
  drop_waits();
  complete_finished(false);
}

void HttpDriver::cancel_now(std::uint64_t id) {
  for (Pending* pending : active_) {
    if (pending->transfer->id != id) continue;
    pending->transfer->cancelled = true;
    // Removing a handle whose answer is not complete closes its
    // connection, so a server that stalls is let go of as well.
    finish(pending, CURLE_ABORTED_BY_CALLBACK);
    break;
  }
  // The requester resumes through its executor, never inside this call.
  complete_finished(false);
}

void HttpDriver::context_ending() {
  stop();
  // The completions were queued on the io_context, which drops them with
  // its other handlers. The connections go now: no wait can be made for
  // them any more.
  easy_pool_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  watches_.clear();
  context_gone_ = true;
}

void HttpDriver::submit(std::unique_ptr<Transfer> transfer, Completion completion) {
  auto pending = std::make_unique<Pending>();
  pending->transfer = std::move(transfer);
  pending->completion = std::move(completion);
  if (stopping_) {
    pending->transfer->shut_down = true;
    finished_.push_back(std::move(pending));
  } else {
    start(std::move(pending));
  }
  // The requester is suspending right now; it resumes through its executor.
  complete_finished(false);
}

void HttpDriver::complete_finished(bool may_resume_inline) {
  // A completion may resume a coroutine that submits again, which adds to
  // finished_: complete a batch taken out of it.
  Finished done;
  done.swap(finished_);
  for (auto& pending : done) pending->completion(std::move(pending->transfer), may_resume_inline);
}

void HttpDriver::start(std::unique_ptr<Pending> pending) {
  Transfer& transfer = *pending->transfer;
  if (broken_) {
    transfer.result = CURLE_FAILED_INIT;
    transfer.error_text = *broken_;
    finished_.push_back(std::move(pending));
    return;
  }
  CURL* easy = easy_pool_.take();
  if (easy == nullptr) {
    transfer.result = CURLE_OUT_OF_MEMORY;
    transfer.error_text = "cannot create a transfer";
    finished_.push_back(std::move(pending));
    return;
  }
  transfer.easy = easy;
  pending->prompt_ack = transfer.mode == Transfer::Mode::Range && transfer.size >= kPromptAckFrom;
  pending->keeps_awake = transfer.mode == Transfer::Mode::Range && transfer.size < kPromptAckFrom;
  if (!configure_transfer(easy, transfer, settings_, share_, static_cast<void*>(pending.get()), pending->headers) ||
      !watch_sockets(easy) || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    transfer.result = CURLE_FAILED_INIT;
    if (transfer.error_text.empty()) transfer.error_text = "cannot start the transfer";
    transfer.easy = nullptr;
    curl_slist_free_all(pending->headers);
    pending->headers = nullptr;
    curl_easy_cleanup(easy);
    finished_.push_back(std::move(pending));
    return;
  }
  const bool was_idle = active_.empty();
  shard_->http_started.add();
  if (pending->keeps_awake) ++awake_transfers_;
  active_.insert(pending.release());
  // Sockets libcurl kept watching while the driver was idle (an idle
  // connection's) have their waits back: libcurl names them only when
  // what it waits for changes.
  if (was_idle) {
    for (auto& [socket, watch] : watches_) arm(socket, watch);
  }
  // libcurl asks for an immediate timeout on every new transfer: running
  // it here sends the request without waiting for the loop.
  act(CURL_SOCKET_TIMEOUT, 0);
  stay_awake();
}

bool HttpDriver::watch_sockets(CURL* easy) {
  // A connection keeps the callbacks and their data of the handle that
  // opened it for its whole life, past that handle's reset: the driver,
  // which outlives its connections.
  void* self = static_cast<void*>(this);
  return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &HttpDriver::on_open_socket) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, self) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &HttpDriver::on_close_socket) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, self) == CURLE_OK;
}

void HttpDriver::stay_awake() {
  if (!wants_awake()) return;
  awake_until_ = Clock::now() + (lingering_ ? lane_.idle().linger_after_read() : lane_.idle().poll_after_event());
  if (awake_) return;
  awake_ = true;
  asio::post(executor_, [self = shared_from_this()] { self->awake_turn(); });
}

void HttpDriver::awake_turn() {
  // While a handler is queued the loop polls its reactor without blocking
  // before it runs the next one: each turn of this one is one look at the
  // sockets, and at everything else the lane waits for.
  if (!wants_awake() || Clock::now() >= awake_until_) {
    awake_ = false;
    if (lingering_) {
      lingering_ = false;
      if (active_.empty()) drop_waits();
    }
    return;
  }
  asio::post(executor_, [self = shared_from_this()] { self->awake_turn(); });
}

int HttpDriver::on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
  auto* driver = static_cast<HttpDriver*>(user);
  if (what == CURL_POLL_REMOVE) {
    auto it = driver->watches_.find(socket);
    if (it == driver->watches_.end()) return 0;
    // A connection going back to the pool keeps its registration; any other
    // socket may be closed right after this call, so its wait goes first.
    if (it->second.lasting) {
      it->second.pause(++driver->next_watch_id_);
    } else {
      driver->watches_.erase(it);
    }
    return 0;
  }
  try {
    auto [it, added] = driver->watches_.try_emplace(socket);
    SocketWatch& watch = it->second;
    if (added) watch.id = ++driver->next_watch_id_;
    watch.wanted = what;
    Pending* pending = nullptr;
    if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&pending)) == CURLE_OK &&
        pending != nullptr && driver->active_.contains(pending)) {
      watch.user = pending;
      pending->socket = socket;
    }
    driver->arm(socket, watch);
    return 0;
  } catch (const std::exception&) {
    // No exception may cross libcurl; it fails the transfer instead.
    return -1;
  }
}

int HttpDriver::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* driver = static_cast<HttpDriver*>(user);
  if (timeout_ms < 0) {
    driver->deadline_.reset();
  } else {
    driver->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

curl_socket_t HttpDriver::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* driver = static_cast<HttpDriver*>(user);
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  try {
    // The number may have been another socket's that libcurl closed by
    // itself: nothing of that one's waits or registration may stay.
    driver->watches_.erase(socket);
    SocketWatch& watch = driver->watches_[socket];
    watch.id = ++driver->next_watch_id_;
    watch.lasting = true;
  } catch (const std::exception&) {
    ::close(socket);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

int HttpDriver::on_close_socket(void* user, curl_socket_t socket) {
  // The registration goes before the number can be given to a new socket.
  static_cast<HttpDriver*>(user)->watches_.erase(socket);
  return ::close(socket);
}

void HttpDriver::drop_waits() {
  // Nothing stays tied to the io_context for long while no transfer is in
  // flight, so that it may run out of work and end; waits still queued find
  // their generation or id outdated. A connection's socket keeps its
  // registration, which holds no work.
  for (auto& [socket, watch] : watches_) {
    if (watch.lasting) {
      watch.pause(++next_watch_id_);
    } else {
      watch.drop();
      watch.id = ++next_watch_id_;
    }
  }
  // A timer that fires soon may stay: libcurl sets one about a second
  // ahead for every transfer that watches for stalls, and a reader's next
  // transfer, which usually comes long before it fires, then finds it armed
  // early enough instead of arming it again (a system call per request).
  // Once it has fired on an idle driver, nothing is left.
  if (!stopping_ && armed_ && *armed_ <= Clock::now() + kTimerKeptWhileIdle) return;
  timer_.reset();
  armed_.reset();
  ++timer_generation_;
}

void HttpDriver::arm(curl_socket_t socket, SocketWatch& watch) {
  if (stopping_ || active_.empty()) return;
  if (!watch.descriptor) {
    watch.descriptor.emplace(executor_);
    boost::system::error_code error;
    watch.descriptor->assign(socket, error);
    if (error) {
      watch.descriptor.reset();
      log::error(log::kClient, "Cannot watch a connection's socket: {}", error.message());
      return;
    }
  }
  auto self = shared_from_this();
  const std::uint64_t id = watch.id;
  auto waited = [self, socket, id](int event) {
    return [self, socket, id, event](const boost::system::error_code& error) {
      // A cancelled wait was replaced or dropped on purpose; any other
      // error is left for libcurl to find on the socket.
      self->on_socket_ready(socket, id, error == asio::error::operation_aborted ? 0 : event);
    };
  };
  if ((watch.wanted & CURL_POLL_IN) != 0 && !watch.read_armed) {
    watch.read_armed = true;
    watch.descriptor->async_wait(asio::posix::stream_descriptor::wait_read, waited(CURL_CSELECT_IN));
  }
  if ((watch.wanted & CURL_POLL_OUT) != 0 && !watch.write_armed) {
    watch.write_armed = true;
    watch.descriptor->async_wait(asio::posix::stream_descriptor::wait_write, waited(CURL_CSELECT_OUT));
  }
}

bool HttpDriver::timeout_due() const { return deadline_ && *deadline_ <= Clock::now(); }

void HttpDriver::act(curl_socket_t socket, int events) {
  int running = 0;
  // libcurl's timer is one-shot: running it uses it up, and libcurl sets
  // the next one during the call if it needs one.
  if (socket == CURL_SOCKET_TIMEOUT) deadline_.reset();
  curl_multi_socket_action(multi_, socket, events, &running);
  for (int round = 0; round < kInlineTimeouts && timeout_due(); ++round) {
    deadline_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  collect_finished();
  sync_timer();
}

void HttpDriver::sync_timer() {
  if (stopping_ || active_.empty() || !deadline_) return;
  // A timer that fires no later than needed is left alone: libcurl moves
  // its timeout on with nearly every transfer, and an early wake-up costs
  // less than re-arming each time. Nor is it stopped when libcurl drops its
  // timeout; it then finds nothing to do.
  if (armed_ && *armed_ <= *deadline_) return;
  armed_ = deadline_;
  const std::uint64_t generation = ++timer_generation_;
  if (!timer_) timer_.emplace(executor_);
  timer_->expires_at(*deadline_);
  timer_->async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
    self->on_timer_fired(generation, error != asio::error::operation_aborted);
  });
}

void HttpDriver::on_timer_fired(std::uint64_t generation, bool fired) {
  if (stopping_ || generation != timer_generation_) return;
  armed_.reset();
  if (!fired || !deadline_) return;
  // The timer is left running when libcurl moves its timeout later, so it
  // may fire early: then it only waits again.
  if (!timeout_due()) {
    sync_timer();
    return;
  }
  act(CURL_SOCKET_TIMEOUT, 0);
  complete_finished(true);
}

void HttpDriver::on_socket_ready(curl_socket_t socket, std::uint64_t id, int event) {
  if (stopping_) return;
  auto it = watches_.find(socket);
  if (it == watches_.end() || it->second.id != id) return;
  (event == CURL_CSELECT_IN ? it->second.read_armed : it->second.write_armed) = false;
  if (event == 0) return;
  if (event == CURL_CSELECT_IN && it->second.user != nullptr && it->second.user->prompt_ack) {
    acknowledge_promptly(socket);
  }
  act(socket, event);
  // libcurl reports only changes of what it waits for: a socket it still
  // reads from needs its wait renewed here.
  it = watches_.find(socket);
  if (it != watches_.end() && it->second.id == id) arm(socket, it->second);
  stay_awake();
  complete_finished(true);
}

void HttpDriver::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Pending* pending = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&pending));
    finish(pending, message->data.result);
  }
}

void HttpDriver::count(const Transfer& transfer) {
  shard_->http_ended.add();
  shard_->requests[static_cast<std::size_t>(kind_of(transfer))][static_cast<std::size_t>(outcome_of(transfer))].add();
  // The final answer's body: what a range's write callback saw of it, or
  // the listing's whole body.
  shard_->bytes_received.add(transfer.mode == Transfer::Mode::Range ? transfer.seen : transfer.body.size());
}

void HttpDriver::finish(Pending* raw, CURLcode result) {
  std::unique_ptr<Pending> pending(raw);
  active_.erase(raw);
  if (pending->keeps_awake) --awake_transfers_;
  Transfer& transfer = *pending->transfer;
  CURL* easy = transfer.easy;
  transfer.result = result;
  if (transfer.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    transfer.effective_url = effective;
  }
  transfer.error_text = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer) : curl_easy_strerror(result);
  count(transfer);
  curl_multi_remove_handle(multi_, easy);
  if (pending->socket != CURL_SOCKET_BAD) {
    auto watch = watches_.find(pending->socket);
    if (watch != watches_.end() && watch->second.user == raw) watch->second.user = nullptr;
  }
  transfer.easy = nullptr;
  curl_slist_free_all(pending->headers);
  pending->headers = nullptr;
  easy_pool_.give_back(easy, result);
  const bool kept_awake = pending->keeps_awake;
  finished_.push_back(std::move(pending));
  if (!active_.empty()) return;
  // A reader that reads one short range after another sends the next one
  // soon after this answer reaches it: the lane stays awake for it as for
  // an answer, so that it is taken up without waking the thread, and keeps
  // its timer, which the next transfer then finds armed early enough. The
  // waits go once that time passed without a transfer.
  if (kept_awake && !stopping_ && lane_.idle().linger_after_read().count() > 0) {
    lingering_ = true;
    stay_awake();
    return;
  }
  drop_waits();
}

}  // namespace dravik::client
