#include "client/http_driver.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "client/transfer_policy.hpp"
#include "log/log.hpp"
#include "runtime/exit_status.hpp"

namespace dravik::client {
namespace {

// Timeouts libcurl asks to run at once are run in the same call, up to this
// many in a row; past that the timer takes them, so that other sockets get
// their turn.
constexpr int kInlineTimeouts = 8;
// Idle range buffers a lane keeps, in bytes of capacity: two reads of the
// kernel's largest size (1 MiB), about what one lane has in flight at a
// time on a sequential read, since the reads spread over the lanes.
constexpr std::size_t kKeptBufferBytes = 2u << 20;
// The connection pool is not bounded by libcurl's default (four per handle
// added); idle connections leave it only by age.
constexpr long kMaxConnections = 1L << 16;

[[noreturn]] void cannot_build(std::string_view what) {
  log::error(log::kClient, "The HTTP client cannot be built: {}", what);
  exit_now(ExitStatus::Failure);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) cannot_build(curl_easy_strerror(code));
  });
}

}  // namespace

namespace asio = boost::asio;

namespace {

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

}  // namespace

struct HTTP::Driver::Pending {
  std::unique_ptr<Transfer> transfer;
  HTTP::Driver::Completion completion;
  curl_slist* headers = nullptr;
};

// Lets the drivers bound to an io_context know when it shuts down, while
// its reactor still runs, so that they drop their waits in time.
class HTTP::Driver::ContextWatch : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ContextWatch(asio::execution_context& context) : service(context) {}

  void add(HTTP::Driver* driver) {
    std::lock_guard lock(mutex_);
    drivers_.emplace_back(driver, driver->weak_from_this());
  }

  void remove(HTTP::Driver* driver) {
    std::lock_guard lock(mutex_);
    std::erase_if(drivers_, [driver](const auto& entry) { return entry.first == driver; });
  }

 private:
  void shutdown() override {
    std::vector<std::pair<HTTP::Driver*, std::weak_ptr<HTTP::Driver>>> drivers;
    {
      std::lock_guard lock(mutex_);
      drivers.swap(drivers_);
    }
    for (auto& [raw, weak] : drivers) {
      if (auto driver = weak.lock()) driver->context_ending(this);
    }
  }

  std::mutex mutex_;
  std::vector<std::pair<HTTP::Driver*, std::weak_ptr<HTTP::Driver>>> drivers_;
};

void HTTP::Driver::SocketWatch::drop() {
  if (!descriptor) return;
  // Stops watching without closing: the socket is libcurl's.
  boost::system::error_code ignored;
  descriptor->cancel(ignored);
  (void)descriptor->release();
  descriptor.reset();
  read_armed = false;
  write_armed = false;
}

HTTP::Driver::Driver(ClientSettings settings) : settings_(std::move(settings)) {
  global_init();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) cannot_build("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HTTP::Driver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HTTP::Driver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  share_ = curl_share_init();
  if (share_ == nullptr) cannot_build("curl_share_init failed");
  // TLS sessions are resumed across handles; every use of the share is
  // under the driver's lock, so it needs no locks of its own.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

HTTP::Driver::~Driver() {
  shutdown();
  std::lock_guard lock(mutex_);
  easy_pool_.clear();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (share_ != nullptr) curl_share_cleanup(share_);
  watches_.clear();
}

void HTTP::Driver::shutdown() {
  Finished done;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    while (!active_.empty()) {
      Pending* pending = *active_.begin();
      pending->transfer->shut_down = true;
      finish(pending, CURLE_ABORTED_BY_CALLBACK);
    }
    unbind();
    done.swap(finished_);
  }
  complete(done, false);
}

void HTTP::Driver::cancel(std::uint64_t id) {
  Finished done;
  {
    std::lock_guard lock(mutex_);
    for (Pending* pending : active_) {
      if (pending->transfer->id != id) continue;
      pending->transfer->cancelled = true;
      // Removing a handle whose answer is not complete closes its
      // connection, so a server that stalls is let go of as well.
      finish(pending, CURLE_ABORTED_BY_CALLBACK);
      break;
    }
    done.swap(finished_);
  }
  // Called from a cancellation handler: the requester resumes later,
  // through its executor, never inside the handler.
  complete(done, false);
}

Bytes HTTP::Driver::take_buffer() {
  std::lock_guard lock(buffers_mutex_);
  if (buffers_.empty()) return {};
  Bytes buffer = std::move(buffers_.back());
  buffers_.pop_back();
  buffered_bytes_ -= buffer.capacity();
  return buffer;
}

void HTTP::Driver::give_back(Bytes buffer) {
  buffer.clear();
  std::lock_guard lock(buffers_mutex_);
  if (buffer.capacity() == 0 || buffered_bytes_ + buffer.capacity() > kKeptBufferBytes) return;
  buffered_bytes_ += buffer.capacity();
  buffers_.push_back(std::move(buffer));
}

void HTTP::Driver::submit(std::unique_ptr<Transfer> transfer, asio::any_io_executor executor, Completion completion) {
  auto pending = std::make_unique<Pending>();
  pending->transfer = std::move(transfer);
  pending->completion = std::move(completion);
  Finished done;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      pending->transfer->shut_down = true;
      finished_.push_back(std::move(pending));
    } else {
      start(std::move(pending), executor);
    }
    done.swap(finished_);
  }
  // The requester is suspending right now; it resumes through its executor.
  complete(done, false);
}

void HTTP::Driver::complete(Finished& finished, bool may_resume_inline) {
  for (auto& pending : finished) pending->completion(std::move(pending->transfer), may_resume_inline);
  finished.clear();
}

void HTTP::Driver::start(std::unique_ptr<Pending> pending, const asio::any_io_executor& executor) {
  CURL* easy = easy_pool_.take();
  Transfer& transfer = *pending->transfer;
  if (easy == nullptr) {
    transfer.result = CURLE_OUT_OF_MEMORY;
    transfer.error_text = "cannot create a transfer";
    finished_.push_back(std::move(pending));
    return;
  }
  transfer.easy = easy;
  if (!configure_transfer(easy, transfer, settings_, share_, static_cast<void*>(pending.get()), pending->headers) ||
      curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    transfer.result = CURLE_FAILED_INIT;
    if (transfer.error_text.empty()) transfer.error_text = "cannot start the transfer";
    transfer.easy = nullptr;
    curl_slist_free_all(pending->headers);
    pending->headers = nullptr;
    curl_easy_cleanup(easy);
    finished_.push_back(std::move(pending));
    return;
  }
  if (!executor_) bind(executor);
  active_.insert(pending.release());
  // libcurl asks for an immediate timeout on every new transfer: running
  // it here sends the request without waiting for the loop.
  act(CURL_SOCKET_TIMEOUT, 0);
}

int HTTP::Driver::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* driver = static_cast<HTTP::Driver*>(user);
  if (what == CURL_POLL_REMOVE) {
    // Called before libcurl closes the socket, so the wait goes first.
    driver->watches_.erase(socket);
    return 0;
  }
  try {
    auto [it, added] = driver->watches_.try_emplace(socket);
    SocketWatch& watch = it->second;
    if (added) watch.id = ++driver->next_watch_id_;
    watch.wanted = what;
    driver->arm(socket, watch);
    return 0;
  } catch (const std::exception&) {
    // No exception may cross libcurl; it fails the transfer instead.
    return -1;
  }
}

int HTTP::Driver::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* driver = static_cast<HTTP::Driver*>(user);
  if (timeout_ms < 0) {
    driver->deadline_.reset();
  } else {
    driver->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void HTTP::Driver::bind(const asio::any_io_executor& executor) {
  asio::execution_context& context = context_of(executor);
  if (!asio::has_service<ContextWatch>(context)) {
    // Services shut down in the reverse order of their making: the watch
    // comes after the timer and descriptor services so that it runs first.
    asio::steady_timer timer(executor);
    asio::posix::stream_descriptor descriptor(executor);
  }
  context_watch_ = &asio::use_service<ContextWatch>(context);
  context_watch_->add(this);
  executor_ = executor;
  for (auto& [socket, watch] : watches_) arm(socket, watch);
}

void HTTP::Driver::unbind() {
  if (context_watch_ != nullptr) context_watch_->remove(this);
  context_watch_ = nullptr;
  drop_waits();
}

void HTTP::Driver::drop_waits() {
  // Nothing may stay tied to an io_context that may end once its requests
  // are done; waits still queued find their generation or id outdated.
  for (auto& [socket, watch] : watches_) {
    watch.drop();
    watch.id = ++next_watch_id_;
  }
  timer_.reset();
  armed_.reset();
  ++timer_generation_;
  executor_.reset();
}

void HTTP::Driver::context_ending(ContextWatch* watch) {
  std::lock_guard lock(mutex_);
  if (context_watch_ != watch) return;
  context_watch_ = nullptr;
  drop_waits();
}

void HTTP::Driver::arm(curl_socket_t socket, SocketWatch& watch) {
  if (!executor_ || stopping_) return;
  if (!watch.descriptor) {
    watch.descriptor.emplace(*executor_);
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
  if ((watch.wanted & CURL_POLL_IN) != 0 && !watch.read_armed) {
    watch.read_armed = true;
    watch.descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                                 [self, socket, id](const boost::system::error_code& error) {
                                   self->on_ready({socket, id, CURL_CSELECT_IN}, error);
                                 });
  }
  if ((watch.wanted & CURL_POLL_OUT) != 0 && !watch.write_armed) {
    watch.write_armed = true;
    watch.descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                                 [self, socket, id](const boost::system::error_code& error) {
                                   self->on_ready({socket, id, CURL_CSELECT_OUT}, error);
                                 });
  }
}

bool HTTP::Driver::timeout_due() const { return deadline_ && *deadline_ <= Clock::now(); }

void HTTP::Driver::act(curl_socket_t socket, int events) {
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

void HTTP::Driver::sync_timer() {
  if (!executor_ || stopping_ || !deadline_) return;
  // A timer that fires no later than needed is left alone: libcurl moves
  // its timeout on with nearly every transfer, and an early wake-up costs
  // less than re-arming each time. Nor is it stopped when libcurl drops its
  // timeout; it then finds nothing to do.
  if (armed_ && *armed_ <= *deadline_) return;
  armed_ = deadline_;
  const std::uint64_t generation = ++timer_generation_;
  if (!timer_) timer_.emplace(*executor_);
  timer_->expires_at(*deadline_);
  auto self = shared_from_this();
  timer_->async_wait([self, generation](const boost::system::error_code& error) {
    self->on_ready({CURL_SOCKET_TIMEOUT, generation, 1}, error);
  });
}

void HTTP::Driver::on_ready(Readiness readiness, const boost::system::error_code& error) {
  // A cancelled wait was replaced or dropped on purpose; any other error is
  // left for libcurl to find on the socket.
  if (error == asio::error::operation_aborted) readiness.event = 0;
  {
    std::lock_guard lock(ready_mutex_);
    ready_.push_back(readiness);
    if (draining_) return;
    draining_ = true;
  }
  drain();
}

void HTTP::Driver::drain() {
  std::vector<Readiness> batch;
  Finished done;
  for (;;) {
    {
      std::lock_guard lock(ready_mutex_);
      if (ready_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(ready_);
    }
    {
      std::lock_guard lock(mutex_);
      for (const Readiness& readiness : batch) handle(readiness);
      done.swap(finished_);
    }
    batch.clear();
    complete(done, true);
  }
}

void HTTP::Driver::handle(const Readiness& readiness) {
  if (stopping_) return;
  if (readiness.socket == CURL_SOCKET_TIMEOUT) {
    if (readiness.id != timer_generation_) return;
    armed_.reset();
    if (readiness.event == 0 || !deadline_) return;
    // The timer is left running when libcurl moves its timeout later, so
    // it may fire early: then it only waits again.
    if (!timeout_due()) {
      sync_timer();
      return;
    }
    act(CURL_SOCKET_TIMEOUT, 0);
    return;
  }
  auto it = watches_.find(readiness.socket);
  if (it == watches_.end() || it->second.id != readiness.id) return;
  (readiness.event == CURL_CSELECT_IN ? it->second.read_armed : it->second.write_armed) = false;
  if (readiness.event == 0) return;
  act(readiness.socket, readiness.event);
  // libcurl reports only changes of what it waits for: a socket it still
  // reads from needs its wait renewed here.
  it = watches_.find(readiness.socket);
  if (it != watches_.end() && it->second.id == readiness.id) arm(readiness.socket, it->second);
}

void HTTP::Driver::collect_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Pending* pending = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&pending));
    finish(pending, message->data.result);
  }
}

void HTTP::Driver::finish(Pending* raw, CURLcode result) {
  std::unique_ptr<Pending> pending(raw);
  active_.erase(raw);
  Transfer& transfer = *pending->transfer;
  CURL* easy = transfer.easy;
  transfer.result = result;
  if (transfer.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.status);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    transfer.effective_url = effective;
  }
  transfer.error_text = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer) : curl_easy_strerror(result);
  curl_multi_remove_handle(multi_, easy);
  transfer.easy = nullptr;
  curl_slist_free_all(pending->headers);
  pending->headers = nullptr;
  easy_pool_.give_back(easy, result);
  finished_.push_back(std::move(pending));
  if (active_.empty()) unbind();
}

}  // namespace dravik::client
