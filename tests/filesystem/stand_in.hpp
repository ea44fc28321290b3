// A server for the filesystem's handlers without a network: a tree of
// directories and files in memory, listed and read as nginx would answer
// (a 206 with the complete length, a 416 past the end), recording what it
// was asked. Listings can be made to fail, or held until let go, to show
// what happens while they are in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "filesystem/remote.hpp"

namespace dravik::filesystem::testing {

class StandInServer final : public Remote {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::int64_t kTime = 1591106759;  // Tue, 02 Jun 2020 14:05:59 GMT

  StandInServer() { add_directory("/"); }

  // Paths as the tree names them: "/docs", "/docs/a.txt"; parents are made
  // as they are needed.
  void add_directory(const std::string& path, std::int64_t mtime = kTime) {
    std::lock_guard lock(mutex_);
    add_parents(path);
    nodes_[path] = Entry{true, {}, mtime};
  }
  void add_file(const std::string& path, std::string bytes, std::int64_t mtime = kTime) {
    std::lock_guard lock(mutex_);
    add_parents(path);
    nodes_[path] = Entry{false, std::move(bytes), mtime};
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(nodes_, [&](const auto& item) { return item.first == path || item.first.starts_with(path + "/"); });
  }
  // Listings of the path fail as a page that is not a listing would
  // (false: they no longer do).
  void refuse_listing(const std::string& path, bool refused = true) {
    std::lock_guard lock(mutex_);
    if (refused) {
      refused_.insert(path);
    } else {
      refused_.erase(path);
    }
  }
  // Everything fails as when the server is away.
  void stop() { stopped_ = true; }
  // While held, listings wait (cancellably) until let go.
  void hold_listings(bool held) { held_ = held; }

  // The paths listed so far, in order of asking, and the ranges read.
  std::vector<std::string> listed() const {
    std::lock_guard lock(mutex_);
    return listed_;
  }
  std::vector<std::string> reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  void forget_requests() {
    std::lock_guard lock(mutex_);
    listed_.clear();
    reads_.clear();
  }
  int listings_waiting() const { return waiting_; }
  int listings_cancelled() const { return cancelled_; }

  boost::asio::awaitable<Result<std::vector<client::ListedEntry>>> list(runtime::Lane&, std::string path) override {
    {
      std::lock_guard lock(mutex_);
      listed_.push_back(path);
    }
    if (held_) {
      ++waiting_;
      try {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (held_) {
          timer.expires_after(std::chrono::milliseconds(2));
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
      } catch (const boost::system::system_error&) {
        --waiting_;
        ++cancelled_;
        throw;
      }
      --waiting_;
    }
    if (stopped_) co_return std::unexpected(away(path));
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(path);
    if (found == nodes_.end() || !found->second.is_directory || refused_.contains(path)) {
      co_return std::unexpected(
          client::HttpError{client::HttpError::Kind::Decode, std::nullopt, std::nullopt, "expected value at line 1 column 1"});
    }
    std::vector<client::ListedEntry> entries;
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (auto it = nodes_.upper_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix); ++it) {
      const std::string name = it->first.substr(prefix.size());
      if (name.empty() || name.find('/') != std::string::npos) continue;
      const Entry& entry = it->second;
      entries.push_back(client::ListedEntry{
          name, entry.is_directory ? client::ListedEntry::Kind::Directory : client::ListedEntry::Kind::File,
          entry.bytes.size(), Clock::time_point{std::chrono::seconds{entry.mtime}}});
    }
    co_return entries;
  }

  boost::asio::awaitable<Result<client::RangeAnswer>> read_range(
      runtime::Lane&, std::string path, std::uint64_t offset, std::span<char> into,
      std::shared_ptr<const client::VersionStamp>) override {
    const std::uint64_t size = into.size();
    std::lock_guard lock(mutex_);
    reads_.push_back(fmt::format("{} bytes={}-{}", path, offset, offset + size - 1));
    if (stopped_) co_return std::unexpected(away(path));
    auto found = nodes_.find(path);
    if (found == nodes_.end() || found->second.is_directory) {
      co_return std::unexpected(client::HttpError{client::HttpError::Kind::Status, 404, "http://stand-in/" + path, std::nullopt});
    }
    const std::string& bytes = found->second.bytes;
    client::RangeAnswer answer;
    answer.stamp.complete_length = bytes.size();
    if (offset >= bytes.size()) {
      answer.past_end = true;
      co_return answer;
    }
    answer.size = bytes.copy(into.data(), size, offset);
    co_return answer;
  }

 private:
  struct Entry {
    bool is_directory = false;
    std::string bytes;
    std::int64_t mtime = kTime;
  };

  static client::HttpError away(const std::string& path) {
    return client::HttpError{client::HttpError::Kind::Request, std::nullopt, "http://stand-in/" + path,
                             "Connection refused"};
  }

  // Under the lock.
  void add_parents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      nodes_.try_emplace(path.substr(0, slash), Entry{true, {}, kTime});
    }
  }

  mutable std::mutex mutex_;
  std::map<std::string, Entry> nodes_;
  std::set<std::string> refused_;
  std::vector<std::string> listed_;
  std::vector<std::string> reads_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> held_{false};
  std::atomic<int> waiting_{0};
  std::atomic<int> cancelled_{0};
};

}  // namespace dravik::filesystem::testing
