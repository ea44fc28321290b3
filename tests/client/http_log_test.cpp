// What the client's log lines show of a server URL that carries a password.
#include <gtest/gtest.h>

#include "client/http.hpp"
#include "log/log.hpp"
#include "support/nginx.hpp"
#include "support/run_task.hpp"

namespace dravik::client {
namespace {

TEST(HttpLog, ThePasswordOfTheServerUrlShowsAsStars) {
  log::install(log::Filter::parse("debug"), false);
  const std::string port = std::to_string(testing::free_loopback_port());
  ::testing::internal::CaptureStderr();
  {
    HTTP http("http://reader:t0psecret@127.0.0.1:" + port, std::nullopt, std::nullopt);
    auto listed = testing::run_task(http.list("/docs"));
    EXPECT_FALSE(listed.has_value());
    auto read = testing::run_task(http.read_range("/docs/a.txt", 0, 10));
    EXPECT_FALSE(read.has_value());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DEBUG dravik::client] Fetching path 'http://reader:***@127.0.0.1:" + port + "//docs'"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Reading path '/docs/a.txt' range bytes=0-9 (10 bytes)"), std::string::npos) << err;
  EXPECT_EQ(err.find("t0psecret"), std::string::npos) << err;
}

TEST(HttpLog, APasswordHoldingAnAtShowsAsStarsWhole) {
  log::install(log::Filter::parse("debug"), false);
  const std::string port = std::to_string(testing::free_loopback_port());
  ::testing::internal::CaptureStderr();
  {
    HTTP http("http://bob:ss@LEAK@127.0.0.1:" + port, std::nullopt, std::nullopt);
    EXPECT_FALSE(testing::run_task(http.list("/docs")).has_value());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Fetching path 'http://bob:***@127.0.0.1:" + port + "//docs'"), std::string::npos) << err;
  EXPECT_EQ(err.find("LEAK"), std::string::npos) << err;
}

TEST(HttpLog, AFailedListingIsLoggedWithItsCause) {
  log::install(log::Filter::parse("debug"), false);
  const std::string server = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  ::testing::internal::CaptureStderr();
  {
    HTTP http(server, std::nullopt, std::nullopt);
    EXPECT_FALSE(testing::run_task(http.list("/docs")).has_value());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("DEBUG dravik::client] list: Listing of '/docs' failed: error sending request for url (" + server +
                     "//docs/): "),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace dravik::client
