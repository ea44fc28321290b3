// The Remote that main builds: the HTTP client of the settings.
#include "client/http.hpp"
#include "filesystem/remote.hpp"

namespace dravik::filesystem {

namespace {

// Shifting by 20 turns MiB into bytes: 512 becomes 536,870,912. A timeout that is none is passed
// on as none.
client::RequestLimits request_limits(const config::Settings& settings) {
  // The configuration keeps max_listing_mb small enough for its bytes to fit.
  return client::RequestLimits{.max_listing_bytes = settings.max_listing_mb << 20,
                               .connect_timeout = settings.connect_timeout,
                               .stall_timeout = settings.stall_timeout};
}

// Adapts the HTTP client to the Remote interface by plain forwarding; the client is its only
// state.
class HttpRemote final : public Remote {
 public:
  explicit HttpRemote(const config::Settings& settings)
      : http_(settings.server, settings.username, settings.password, request_limits(settings)) {}

  boost::asio::awaitable<Result<std::vector<client::RemoteEntry>>> list(std::string path) override {
    // Not a coroutine itself: the client's awaitable is handed on, so this object has to stay
    // alive until that has finished.
    return http_.list(std::move(path));
  }
  boost::asio::awaitable<Result<client::RangeAnswer>> read_range(std::string path, std::uint64_t offset,
                                                                 std::uint64_t size) override {
    return http_.read_answer(std::move(path), offset, size);
  }
  void recycle(const boost::asio::any_io_executor& lane, client::Bytes bytes) override {
    // The buffer goes back under the lane that read it, for that lane's next read.
    http_.recycle(lane, std::move(bytes));
  }
  std::expected<void, std::string> prepare(const boost::asio::any_io_executor& lane) override {
    return http_.prepare(lane);
  }

 private:
  client::HTTP http_;
};

}  // namespace

// HttpRemote is local to this file, so callers can reach it only through Remote.
std::shared_ptr<Remote> http_remote(const config::Settings& settings) {
  return std::make_shared<HttpRemote>(settings);
}

}  // namespace dravik::filesystem
