// Whether the server answers, for all lanes at once. A request that times
// out (connecting, or nothing received for stall_timeout) makes the server
// one that does not answer: one WARN line, and from then on requests fail
// at once, without being sent, rather than each waiting out its own
// timeouts and retries; a read the kernel asks again after a failure then
// fails in a moment instead of after another cycle. Meanwhile a probe (a
// HEAD request for the root listing) goes out at once and then every
// probe interval; the first answer of any kind makes the server answering
// again, with one INFO line. A request that timed out waits a moment for
// the probe's first answer, and tries again if it comes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/lane.hpp"

namespace dravik::client {

class HttpDriver;

class ServerWatch : public std::enable_shared_from_this<ServerWatch> {
 public:
  // `probe_url` is checked already; a probe has the transfer limits of the
  // driver it runs on.
  ServerWatch(std::string probe_url, bool https, std::chrono::seconds interval)
      : probe_url_(std::move(probe_url)), https_(https), interval_(interval) {}

  // From any lane.
  bool answering() const { return answering_.load(std::memory_order_acquire); }
  // A request through `driver` timed out with that cause. The first to say
  // so logs it and starts the probe on the driver's lane.
  void timed_out(const std::shared_ptr<HttpDriver>& driver, std::string_view cause);

  // Waits up to `limit` for the server to be answering (at once when it
  // is); whether it is. A request that timed out tries again only when
  // the probe finds the server answering soon: a connection that hung by
  // itself costs a retry, a server that does not answer no more than this.
  // A cancellation ends the wait as it ends a transfer.
  boost::asio::awaitable<bool> answers_within(std::chrono::milliseconds limit) const;

  // The pause between probes: 5 s, or stall_timeout when shorter.
  static std::chrono::seconds interval_for(std::optional<std::chrono::seconds> stall_timeout);

 private:
  boost::asio::awaitable<void> probe(std::shared_ptr<HttpDriver> driver, runtime::Lane::Task busy);

  const std::string probe_url_;
  const bool https_;
  const std::chrono::seconds interval_;
  std::atomic<bool> answering_{true};
};

}  // namespace dravik::client
