// The Remote that main builds: the HTTP client of the settings.
#include "client/http.hpp"
#include "filesystem/remote.hpp"

namespace dravik::filesystem {

namespace {

class HttpRemote final : public Remote {
 public:
  HttpRemote(const config::Settings& settings, std::shared_ptr<statistics::Statistics> statistics)
      : http_(settings, nullptr, std::move(statistics)) {}

  boost::asio::awaitable<Result<std::vector<client::ListedEntry>>> list(runtime::Lane& lane,
                                                                         std::string path) override {
    return http_.list(lane, std::move(path));
  }
  boost::asio::awaitable<Result<client::RangeAnswer>> read_range(
      runtime::Lane& lane, std::string path, std::uint64_t offset, std::span<char> into,
      std::shared_ptr<const client::VersionStamp> expected) override {
    return http_.read_answer(lane, std::move(path), offset, into, std::move(expected));
  }
  std::expected<void, std::string> prepare(runtime::Lane& lane) override { return http_.prepare(lane); }

 private:
  client::HTTP http_;
};

}  // namespace

std::shared_ptr<Remote> http_remote(const config::Settings& settings,
                                    std::shared_ptr<statistics::Statistics> statistics) {
  return std::make_shared<HttpRemote>(settings, std::move(statistics));
}

}  // namespace dravik::filesystem
