// The client against a real nginx: listings, ranges, the URLs and headers
// the server sees, credentials, and many requests in flight at once.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "client/http.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/nginx.hpp"
#include "support/run_task.hpp"
#include "support/scoped_environment.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"

namespace dravik::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::AccessLogEntry;
using testing::Nginx;
using testing::NginxOptions;
using testing::TempDir;
using testing::write_file;

template <typename T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

constexpr std::uint64_t kFileSize = 1 << 20;

class HttpNginx : public ::testing::Test {
 protected:
  HttpNginx() {
    fs::create_directories(tree.path() / "docs" / "img");
    write_file(tree.path() / "a.txt", "0123456789");
    write_file(tree.path() / "docs" / "b.txt", "bee");
    write_file(tree.path() / "big.bin", testing::generated_body(0, kFileSize));
  }

  TempDir tree;
  std::unique_ptr<Nginx> nginx = std::make_unique<Nginx>(NginxOptions{.root = tree.path()});
};

const ListedEntry* named(const std::vector<ListedEntry>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

TEST_F(HttpNginx, ListsTheRootAtDoubleSlashWithTheDefaultHeadersOnly) {
  HTTP http(nginx->url(), std::nullopt, std::nullopt);
  auto entries = run(http.list("/"));
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  ASSERT_EQ(entries->size(), 3u);
  ASSERT_NE(named(*entries, "a.txt"), nullptr);
  EXPECT_EQ(named(*entries, "a.txt")->kind, ListedEntry::Kind::File);
  EXPECT_EQ(named(*entries, "a.txt")->size, 10u);
  EXPECT_EQ(named(*entries, "docs")->kind, ListedEntry::Kind::Directory);
  EXPECT_EQ(named(*entries, "big.bin")->size, kFileSize);
  EXPECT_GT(named(*entries, "a.txt")->mtime, std::chrono::system_clock::time_point{});

  auto log = nginx->access_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].uri, "//");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].user_agent, "dravik/1.0.0");
  EXPECT_EQ(log[0].accept, "*/*");
  EXPECT_EQ(log[0].accept_encoding, "");
  EXPECT_EQ(log[0].authorization, "");
  EXPECT_EQ(log[0].range, "");
}

TEST_F(HttpNginx, ListsSubdirectoriesAndTheEmptyPath) {
  HTTP http(nginx->url(), std::nullopt, std::nullopt);
  struct Case {
    std::string path;
    std::string uri;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"/docs", "//docs/", {"b.txt", "img"}},
      {"/docs/img", "//docs/img/", {}},
      {"", "/", {"a.txt", "big.bin", "docs"}},
  };
  for (const auto& c : cases) {
    nginx->clear_access_log();
    auto entries = run(http.list(c.path));
    ASSERT_TRUE(entries.has_value()) << c.path << ": " << entries.error().display();
    std::vector<std::string> names;
    for (const auto& entry : *entries) names.push_back(entry.name.value_or("?"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.path;
    auto log = nginx->access_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, c.uri);
  }
}

TEST_F(HttpNginx, ReadsExactBytesAtEveryOffsetAndNothingPastTheEnd) {
  HTTP http(nginx->url(), std::nullopt, std::nullopt);
  struct Case {
    std::uint64_t offset;
    std::uint64_t size;
    std::string range;
    std::uint64_t expected;  // bytes that come back
    int status;
  };
  const Case cases[] = {
      {0, 4096, "bytes=0-4095", 4096, 206},
      {10, 1, "bytes=10-10", 1, 206},
      {1000, 131072, "bytes=1000-132071", 131072, 206},
      {kFileSize - 100, 4096, fmt::format("bytes={}-{}", kFileSize - 100, kFileSize + 3995), 100, 206},
      {kFileSize - 1, 1, fmt::format("bytes={}-{}", kFileSize - 1, kFileSize - 1), 1, 206},
      {kFileSize, 4096, fmt::format("bytes={}-{}", kFileSize, kFileSize + 4095), 0, 416},
      {kFileSize + 12345, 10, fmt::format("bytes={}-{}", kFileSize + 12345, kFileSize + 12354), 0, 416},
  };
  for (const auto& c : cases) {
    nginx->clear_access_log();
    auto bytes = run(http.read_range("/big.bin", c.offset, c.size));
    ASSERT_TRUE(bytes.has_value()) << c.range << ": " << bytes.error().display();
    EXPECT_EQ(text(*bytes), testing::generated_body(c.offset, c.expected)) << c.range;
    auto log = nginx->access_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, "//big.bin");
    EXPECT_EQ(log[0].range, c.range);
    EXPECT_EQ(log[0].status, c.status);
  }
}

TEST_F(HttpNginx, AReadOfNothingSendsNoRequest) {
  HTTP http(nginx->url(), std::nullopt, std::nullopt);
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{5}}) {
    auto bytes = run(http.read_range("/a.txt", offset, 0));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(bytes->empty());
  }
  EXPECT_TRUE(nginx->access_log().empty());
}

TEST_F(HttpNginx, NamesWithUrlCharactersAreEncodedAndReachTheirFile) {
  const std::pair<std::string, std::string> names[] = {
      {"a b.txt", "a%20b.txt"},           {"hash#1.txt", "hash%231.txt"},   {"what?.txt", "what%3F.txt"},
      {"100%41.txt", "100%2541.txt"},     {"back\\slash", "back%5Cslash"},  {"caf\xC3\xA9.txt", "caf%C3%A9.txt"},
      {"quote\"d", "quote%22d"},          {"br{ace}s", "br%7Bace%7Ds"},     {"plain-_.~+=&;,'()!*@$:", "plain-_.~+=&;,'()!*@$:"},
  };
  fs::create_directories(tree.path() / "odd dir");
  for (const auto& [name, encoded] : names) write_file(tree.path() / "odd dir" / name, name);
  HTTP http(nginx->url(), std::nullopt, std::nullopt);

  auto entries = run(http.list("/odd dir"));
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  EXPECT_EQ(entries->size(), std::size(names));
  EXPECT_EQ(nginx->access_log().back().uri, "//odd%20dir/");

  for (const auto& [name, encoded] : names) {
    ASSERT_NE(named(*entries, name), nullptr) << name;
    nginx->clear_access_log();
    auto bytes = run(http.read_range("/odd dir/" + name, 0, 4096));
    ASSERT_TRUE(bytes.has_value()) << name << ": " << bytes.error().display();
    EXPECT_EQ(text(*bytes), name);
    auto log = nginx->access_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].uri, "//odd%20dir/" + encoded);
    EXPECT_EQ(log[0].status, 206) << name;
  }
}

TEST_F(HttpNginx, CredentialsGoWithEveryRequestAndNeverIntoTheLog) {
  nginx = std::make_unique<Nginx>(
      NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("reader"), std::string("s3cret"))});
  log::install(log::Filter::parse("debug"), false);
  ::testing::internal::CaptureStderr();
  {
    HTTP http(nginx->url(), std::string("reader"), std::string("s3cret"));
    auto entries = run(http.list("/"));
    ASSERT_TRUE(entries.has_value()) << entries.error().display();
    auto docs = run(http.list("/docs"));
    ASSERT_TRUE(docs.has_value()) << docs.error().display();
    auto bytes = run(http.read_range("/a.txt", 2, 3));
    ASSERT_TRUE(bytes.has_value()) << bytes.error().display();
    EXPECT_EQ(text(*bytes), "234");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  auto log = nginx->access_log();
  ASSERT_EQ(log.size(), 3u);
  for (const auto& entry : log) {
    EXPECT_EQ(entry.authorization, "Basic cmVhZGVyOnMzY3JldA==") << entry.uri;
    EXPECT_LT(entry.status, 300) << entry.uri;
  }
  EXPECT_NE(err.find("INFO  dravik::client] HTTP credentials has been configured. Securing connection.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("DEBUG dravik::client] Fetching path '" + nginx->url() + "//'\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DEBUG dravik::client] Found 3 entries into '/'\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DEBUG dravik::client] Reading path '/a.txt' range bytes=2-4 (3 bytes)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DEBUG dravik::client] Received 3 bytes of '/a.txt'\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  EXPECT_EQ(err.find("cmVhZGVyOnMzY3JldA"), std::string::npos);
}

TEST_F(HttpNginx, OneCredentialAloneSendsNoAuthorization) {
  nginx = std::make_unique<Nginx>(
      NginxOptions{.root = tree.path(), .basic_auth = std::make_pair(std::string("reader"), std::string("s3cret"))});
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::string("reader"), std::nullopt},
      {std::nullopt, std::string("s3cret")},
  };
  for (const auto& [username, password] : cases) {
    nginx->clear_access_log();
    HTTP http(nginx->url(), username, password);
    // nginx's 401 page is HTML: not a listing.
    auto entries = run(http.list("/"));
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().kind, HttpError::Kind::Decode);
    auto bytes = run(http.read_range("/a.txt", 0, 4));
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error().display(), "HTTP status client error (401 Unauthorized) for url (" + nginx->url() + "//a.txt)");
    EXPECT_EQ(bytes.error().status, 401);
    for (const auto& entry : nginx->access_log()) {
      EXPECT_EQ(entry.authorization, "");
      EXPECT_EQ(entry.status, 401);
    }
  }
}

TEST_F(HttpNginx, EmptyUserNameAndPasswordStillAuthorize) {
  HTTP http(nginx->url(), std::string(), std::string());
  ASSERT_TRUE(run(http.list("/")).has_value());
  EXPECT_EQ(nginx->access_log().at(0).authorization, "Basic Og==");
}

TEST_F(HttpNginx, ManyReadsInFlightEachGetTheirOwnBytes) {
  HTTP http(nginx->url(), std::nullopt, std::nullopt);
  constexpr int kReads = 200;
  constexpr std::uint64_t kSize = 8192;
  // Spread over four lanes that run at once, each with its own driver.
  runtime::Runtime lanes(4);
  const auto executors = lanes.lanes();
  std::vector<std::optional<std::expected<Bytes, HttpError>>> results(kReads);
  const auto read_all = [&]() -> asio::awaitable<int> {
    std::atomic<int> left = kReads;
    bool finished = false;  // on the main lane
    auto main_lane = co_await asio::this_coro::executor;
    asio::steady_timer all_done(main_lane, std::chrono::seconds(60));
    for (int i = 0; i < kReads; ++i) {
      asio::co_spawn(executors[static_cast<std::size_t>(i) % executors.size()],
                     http.read_range("/big.bin", static_cast<std::uint64_t>(i) * 4999, kSize),
                     [&, i](std::exception_ptr, std::expected<Bytes, HttpError> result) {
                       results[i] = std::move(result);
                       if (--left == 0) asio::post(main_lane, [&] {
                         finished = true;
                         all_done.cancel();
                       });
                     });
    }
    boost::system::error_code ignored;
    if (!finished) co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return 0;
  };
  lanes.block_on(read_all());
  for (int i = 0; i < kReads; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    ASSERT_TRUE(results[i]->has_value()) << i << ": " << (*results[i]).error().display();
    EXPECT_EQ(text(**results[i]), testing::generated_body(static_cast<std::uint64_t>(i) * 4999, kSize)) << i;
  }
  EXPECT_EQ(nginx->access_log().size(), static_cast<std::size_t>(kReads));
}

TEST_F(HttpNginx, AStoppedServerIsARequestErrorAndARestartedOneAnswersAgain) {
  HTTP http(nginx->url(), std::nullopt, std::nullopt);
  ASSERT_TRUE(run(http.list("/")).has_value());
  nginx->stop();
  auto failed = run(http.read_range("/a.txt", 0, 10));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(failed.error().display().rfind("error sending request for url (" + nginx->url() + "//a.txt): ", 0), 0u)
      << failed.error().display();
  nginx->start();
  auto again = run(http.read_range("/a.txt", 0, 10));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(text(*again), "0123456789");
}

using testing::ScopedEnvironment;

using testing::make_certificate;

class HttpTls : public HttpNginx {
 protected:
  HttpTls() {
    fs::create_directories(certs.path() / "trusted");
    good = make_certificate(certs.path(), "good", "DNS:localhost,IP:127.0.0.1");
    fs::copy_file(good.certificate, certs.path() / "trusted" / "good.pem");
    auto rehash = testing::run_process({.argv = {"openssl", "rehash", (certs.path() / "trusted").string()}});
    EXPECT_EQ(rehash.exit_status, 0) << rehash.err;
    wrong = make_certificate(certs.path(), "wrong", "DNS:elsewhere.invalid");
    nginx = std::make_unique<Nginx>(NginxOptions{.root = tree.path(), .tls = good});
  }

  TempDir certs;
  testing::NginxTls good;
  testing::NginxTls wrong;
};

TEST_F(HttpTls, TrustComesFromSslCertFileOrSslCertDir) {
  ASSERT_EQ(nginx->url().rfind("https://127.0.0.1:", 0), 0u);
  const std::pair<std::string, std::vector<std::pair<std::string, std::optional<std::string>>>> trusted[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", good.certificate.string()}, {"SSL_CERT_DIR", std::nullopt}}},
      {"SSL_CERT_DIR", {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", (certs.path() / "trusted").string()}}},
  };
  for (const auto& [what, env] : trusted) {
    nginx->clear_access_log();
    ScopedEnvironment scoped(env);
    HTTP http(nginx->url(), std::nullopt, std::nullopt);
    auto entries = run(http.list("/"));
    ASSERT_TRUE(entries.has_value()) << what << ": " << entries.error().display();
    EXPECT_EQ(entries->size(), 3u);
    auto bytes = run(http.read_range("/a.txt", 1, 2));
    ASSERT_TRUE(bytes.has_value()) << what << ": " << bytes.error().display();
    EXPECT_EQ(text(*bytes), "12");
    for (const auto& entry : nginx->access_log()) {
      EXPECT_EQ(entry.protocol, "HTTP/1.1");
      EXPECT_EQ(entry.alpn, "") << "no application protocol is offered";
    }
  }
}

TEST_F(HttpTls, TheHostNameGoesAsSniAndIsChecked) {
  ScopedEnvironment scoped({{"SSL_CERT_FILE", good.certificate.string()}, {"SSL_CERT_DIR", std::nullopt}});
  HTTP http("https://localhost:" + std::to_string(nginx->port()), std::nullopt, std::nullopt);
  ASSERT_TRUE(run(http.list("/")).has_value());
  EXPECT_EQ(nginx->access_log().back().server_name, "localhost");

  // A certificate that does not name the host is refused even when trusted.
  nginx = std::make_unique<Nginx>(NginxOptions{.root = tree.path(), .tls = wrong});
  ScopedEnvironment trusted({{"SSL_CERT_FILE", wrong.certificate.string()}});
  HTTP mismatched(nginx->url(), std::nullopt, std::nullopt);
  auto failed = run(mismatched.list("/"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Request);
  EXPECT_TRUE(nginx->access_log().empty());
}

TEST_F(HttpTls, AnUntrustedCertificateIsASendingError) {
  ScopedEnvironment scoped({{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
  HTTP http(nginx->url(), std::nullopt, std::nullopt);
  auto failed = run(http.list("/"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(failed.error().display().rfind("error sending request for url (" + nginx->url() + "//): ", 0), 0u)
      << failed.error().display();
  EXPECT_TRUE(nginx->access_log().empty());
}

}  // namespace
}  // namespace dravik::client
