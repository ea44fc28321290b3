#include "client/server_watch.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/http_driver.hpp"
#include "log/log.hpp"
#include "runtime/lane.hpp"

namespace dravik::client {

namespace asio = boost::asio;

std::chrono::seconds ServerWatch::interval_for(std::optional<std::chrono::seconds> stall_timeout) {
  constexpr std::chrono::seconds kProbeInterval{5};
  return stall_timeout ? std::min(*stall_timeout, kProbeInterval) : kProbeInterval;
}

void ServerWatch::timed_out(const std::shared_ptr<HttpDriver>& driver, std::string_view cause) {
  bool was_answering = true;
  if (!answering_.compare_exchange_strong(was_answering, false, std::memory_order_acq_rel)) return;
  log::warn(log::kClient,
            "The server does not answer ({}); requests fail at once until it answers again, asked every {} s",
            cause, interval_.count());
  // The probe counts as a task of the lane, which then waits through its
  // reactor rather than asleep in the kernel for a request: the probe's
  // timers must fire with no request in sight. Taken here, on the lane,
  // before the request that timed out ends.
  runtime::Lane::Task busy(driver->lane());
  asio::co_spawn(driver->executor(), probe(driver, std::move(busy)), asio::detached);
}

asio::awaitable<bool> ServerWatch::answers_within(std::chrono::milliseconds limit) const {
  // Looked at every few milliseconds: only a request that timed out waits
  // here, and only for a moment.
  constexpr std::chrono::milliseconds kLook{25};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!answering()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(kLook);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<void> ServerWatch::probe(std::shared_ptr<HttpDriver> driver, runtime::Lane::Task) {
  // Holds the watch for as long as it probes; the driver ends its
  // transfers (shut_down) once the HTTP record is gone, which ends this.
  auto self = shared_from_this();
  try {
    for (bool first = true;; first = false) {
      if (!first) {
        asio::steady_timer pause(driver->executor(), interval_);
        co_await pause.async_wait(asio::use_awaitable);
      }
      auto transfer = std::make_unique<Transfer>();
      transfer->url = probe_url_;
      transfer->https = https_;
      transfer->mode = Transfer::Mode::Whole;
      transfer->head_only = true;
      auto done = co_await driver->perform(std::move(transfer));
      if (done->shut_down) co_return;
      if (done->head_complete) break;
      log::debug(log::kClient, "The server's probe got no answer: {}", done->error_text);
    }
  } catch (const std::exception&) {
    co_return;  // the lane is shutting down
  }
  answering_.store(true, std::memory_order_release);
  log::info(log::kClient, "The server answers again");
}

}  // namespace dravik::client
