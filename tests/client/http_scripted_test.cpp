// The client against a scripted server: redirects, statuses, servers that
// ignore Range, truncated bodies, proxies from the environment, and the
// errors of requests that cannot be sent.
#include <atomic>
#include <iostream>
#include <map>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "client/http.hpp"
#include "runtime/runtime.hpp"
#include "support/nginx.hpp"
#include "support/run_task.hpp"
#include "support/scoped_environment.hpp"
#include "support/scripted_server.hpp"

namespace dravik::client {
namespace {

namespace asio = boost::asio;
using statistics::Outcome;
using testing::RecordedRequest;
using testing::ScriptedServer;

template <typename T>
T run(asio::awaitable<T> task) {
  return testing::run_task(std::move(task));
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

constexpr const char* kListing = R"([{\"name\": \"a.txt\", \"type\": \"file\", \"size\": 3}])";

TEST(HttpUrls, AreTheServerTextThenOneSlashThenTheEncodedPath) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"http://h", "/", "http://h//"},
      {"http://h", "/docs", "http://h//docs"},
      {"http://h", "/docs/a.txt", "http://h//docs/a.txt"},
      {"http://h", "", "http://h/"},
      {"http://h/", "/", "http://h///"},
      {"http://h/base", "/a b/c#d?e", "http://h/base//a%20b/c%23d%3Fe"},
      {"http://h", "/100%/x\\y", "http://h//100%25/x%5Cy"},
      {"http://h", "/\xC3\xA9<>\"`{}\x7F\x01", "http://h//%C3%A9%3C%3E%22%60%7B%7D%7F%01"},
      {"http://h", "/-_.~!$&'()*+,;=:@[]|^", "http://h//-_.~!$&'()*+,;=:@[]|^"},
  };
  for (const auto& [server, path, url] : cases) {
    HTTP http(server, std::nullopt, std::nullopt);
    EXPECT_EQ(http.url_for(path), url) << path;
    EXPECT_EQ(http.server(), server);
  }
}

TEST(HttpBuilder, ATextThatIsNoHttpUrlFailsBeforeAnythingIsSent) {
  struct Case {
    std::string server;
    std::string display;
  };
  const Case cases[] = {
      {"not a url", "builder error: "},
      {"localhost", "builder error: "},
      {"ftp://host", "builder error for url (ftp://host//): URL scheme is not allowed"},
      {"file:///tmp", "builder error for url (file:///tmp//): URL scheme is not allowed"},
  };
  for (const auto& c : cases) {
    HTTP http(c.server, std::nullopt, std::nullopt);
    auto listed = run(http.list("/"));
    ASSERT_FALSE(listed.has_value()) << c.server;
    EXPECT_EQ(listed.error().kind, HttpError::Kind::Builder);
    EXPECT_EQ(listed.error().display().rfind(c.display, 0), 0u) << listed.error().display();
    auto read = run(http.read_range("/a.txt", 0, 10));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, HttpError::Kind::Builder);
  }
}

TEST(HttpErrors, AnUnreachableServerIsASendingErrorNamingTheUrl) {
  std::uint16_t port = testing::free_loopback_port();
  std::string server = "http://127.0.0.1:" + std::to_string(port);
  HTTP http(server, std::string("user"), std::string("pw"));
  auto listed = run(http.list("/"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, HttpError::Kind::Request);
  EXPECT_EQ(listed.error().url, server + "//");
  EXPECT_FALSE(listed.error().status.has_value());
  std::string display = listed.error().display();
  EXPECT_EQ(display.rfind("error sending request for url (" + server + "//): ", 0), 0u) << display;
  EXPECT_GT(display.size(), ("error sending request for url (" + server + "//): ").size());
  // Each attempt (the first and its three retries) failed to connect.
  const auto counted = http.statistics().read();
  EXPECT_EQ(counted.requests[static_cast<std::size_t>(statistics::RequestKind::Listing)]
                            [static_cast<std::size_t>(Outcome::ConnectFailed)],
            4u);
  EXPECT_EQ(counted.requests_of(statistics::RequestKind::Listing), 4u);
}

TEST(HttpErrors, APasswordInTheServerUrlIsNeverShown) {
  std::uint16_t port = testing::free_loopback_port();
  HTTP http("http://reader:t0psecret@127.0.0.1:" + std::to_string(port), std::nullopt, std::nullopt);
  auto read = run(http.read_range("/a.txt", 0, 1));
  ASSERT_FALSE(read.has_value());
  std::string display = read.error().display();
  EXPECT_EQ(display.find("t0psecret"), std::string::npos) << display;
  EXPECT_NE(display.find("reader:***@127.0.0.1"), std::string::npos) << display;
}

TEST(HttpRedirects, NineAreFollowedAndTheTenthIsAnError) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"prefix": "/nine/", "redirect_chain": {{"hops": 9, "final": "/end"}}}},
      {{"prefix": "/ten/", "redirect_chain": {{"hops": 10, "final": "/end"}}}},
      {{"path": "/end", "body": "{}"}}]}})",
                                    kListing));
  HTTP nine(server.url() + "/nine", std::nullopt, std::nullopt);
  auto listed = run(nine.list("/"));
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(server.requests().size(), 10u);

  server.clear_requests();
  HTTP ten(server.url() + "/ten", std::nullopt, std::nullopt);
  auto failed = run(ten.list("/"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, HttpError::Kind::Redirect);
  EXPECT_EQ(failed.error().display().rfind("error following redirect for url (" + server.url() + "/ten/9)", 0), 0u)
      << failed.error().display();
  auto seen = server.requests();
  EXPECT_EQ(seen.size(), 10u);
  for (const auto& request : seen) EXPECT_NE(request.target, "/end");

  // Ranges follow redirects the same way.
  auto read = run(ten.read_range("/", 0, 10));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, HttpError::Kind::Redirect);
}

TEST(HttpRedirects, AuthorizationStaysOnTheSameHostAndIsDroppedForAnother) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//same/", "status": 302, "headers": {{"Location": "/landing"}}}},
      {{"path": "//other/", "status": 307, "headers": {{"Location": "http://localhost:{{port}}/landing"}}}},
      {{"path": "/landing", "body": "{}"}}]}})",
                                    kListing));
  HTTP http(server.url(), std::string("reader"), std::string("s3cret"));
  const std::string expected = "Basic cmVhZGVyOnMzY3JldA==";

  ASSERT_TRUE(run(http.list("/same")).has_value());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), expected);
  EXPECT_EQ(seen[1].target, "/landing");
  EXPECT_EQ(seen[1].header("Authorization"), expected);

  server.clear_requests();
  ASSERT_TRUE(run(http.list("/other")).has_value());
  seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("Authorization"), expected);
  EXPECT_EQ(seen[1].header("Host"), "localhost:" + std::to_string(server.port()));
  EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
}

TEST(HttpListings, TheStatusIsNotLookedAtOnlyTheBody) {
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//fine/", "status": 500, "body": "{}"}},
      {{"path": "//html/", "status": 404, "headers": {{"Content-Type": "text/html"}},
        "body": "<html><body>404 Not Found</body></html>"}},
      {{"path": "//empty/", "status": 200, "body": ""}}]}})",
                                    kListing));
  HTTP http(server.url(), std::nullopt, std::nullopt);
  auto fine = run(http.list("/fine"));
  ASSERT_TRUE(fine.has_value()) << fine.error().display();
  ASSERT_EQ(fine->size(), 1u);
  EXPECT_EQ((*fine)[0].name, "a.txt");
  EXPECT_EQ((*fine)[0].size, 3u);

  for (const char* path : {"/html", "/empty"}) {
    auto rejected = run(http.list(path));
    ASSERT_FALSE(rejected.has_value()) << path;
    EXPECT_EQ(rejected.error().kind, HttpError::Kind::Decode);
    EXPECT_FALSE(rejected.error().url.has_value());
    EXPECT_EQ(rejected.error().display().rfind("error decoding response body: ", 0), 0u) << rejected.error().display();
  }
}

// An answer that stops coming is counted as timed out, each attempt of it,
// and the probe that finds the server answering as a probe.
TEST(HttpStatistics, AnAnswerThatStopsComingIsCountedAsTimedOut) {
  ScriptedServer server(R"({"routes": [{"path": "//", "body": "[]"},
                                        {"path": "//stalled", "body_size": 100, "stall_after": 0}]})");
  config::Settings settings{.server = server.url(), .mountpoint = "/unused"};
  settings.stall_timeout = std::chrono::seconds(1);
  HTTP http(settings, [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(run(http.read_range("/stalled", 0, 10)).has_value());
  const auto counted = http.statistics().read();
  const auto range = static_cast<std::size_t>(statistics::RequestKind::Range);
  // The first attempt, and the one retry a timeout gets once the probe
  // has found the server answering.
  EXPECT_EQ(counted.requests[range][static_cast<std::size_t>(Outcome::TimedOut)], 2u);
  EXPECT_EQ(counted.requests_of(statistics::RequestKind::Range), 2u);
  EXPECT_GE(counted.requests[static_cast<std::size_t>(statistics::RequestKind::Probe)]
                            [static_cast<std::size_t>(Outcome::Status2xx)],
            1u);
  EXPECT_EQ(counted.retries[range], 1u);
}

TEST(HttpBodies, ABodyCutShortIsABodyError) {
  ScriptedServer server(R"({"routes": [
      {"prefix": "//short", "body": "[{\"name\": ", "content_length": 500},
      {"prefix": "//headonly", "content_length": 100, "close_after_head": true}]})");
  HTTP http(server.url(), std::nullopt, std::nullopt);
  for (const char* path : {"/short", "/headonly"}) {
    auto listed = run(http.list(path));
    ASSERT_FALSE(listed.has_value()) << path;
    EXPECT_EQ(listed.error().kind, HttpError::Kind::Body) << listed.error().display();
    EXPECT_EQ(listed.error().display().rfind("request or response body error: ", 0), 0u) << listed.error().display();
    auto read = run(http.read_range(path, 0, 1000));
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().kind, HttpError::Kind::Body) << read.error().display();
  }
}

TEST(HttpRanges, AServerIgnoringRangeYieldsOnlyTheWindow) {
  ScriptedServer server(R"({"routes": [{"path": "//small", "body": "0123456789"}]})");
  HTTP http(server.url(), std::nullopt, std::nullopt);
  struct Case {
    std::uint64_t offset;
    std::uint64_t size;
    std::string bytes;
  };
  const Case cases[] = {
      {0, 4096, "0123456789"}, {3, 4, "3456"}, {8, 10, "89"}, {0, 10, "0123456789"}, {9, 1, "9"}, {10, 5, ""}, {20, 5, ""},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    auto read = run(http.read_range("/small", c.offset, c.size));
    ASSERT_TRUE(read.has_value()) << c.offset << ": " << read.error().display();
    EXPECT_EQ(text(*read), c.bytes) << c.offset << "+" << c.size;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Range"), fmt::format("bytes={}-{}", c.offset, c.offset + c.size - 1));
  }
}

TEST(HttpRanges, AServerIgnoringRangeIsCutOffOnceTheWindowHasArrived) {
  constexpr std::uint64_t kBig = 256u << 20;
  ScriptedServer server(fmt::format(R"({{"routes": [{{"path": "//big", "body_size": {}}}]}})", kBig));
  HTTP http(server.url(), std::nullopt, std::nullopt);
  auto read = run(http.read_range("/big", 100000, 131072));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(text(*read), testing::generated_body(100000, 131072));
  ASSERT_TRUE(server.wait_until_finished());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The server writes on until the closed connection stops it; socket
  // buffers let it get well ahead, but nowhere near the whole body.
  EXPECT_LT(seen[0].bytes_sent, kBig / 4);
}

TEST(HttpRanges, PartialAnswersAreCutToTheSizeAsked) {
  ScriptedServer server(R"({"routes": [
      {"path": "//long", "status": 206, "headers": {"Content-Range": "bytes 0-7/8"}, "body": "abcdefgh"},
      {"path": "//served", "serve_ranges": true, "body": "0123456789"}]})");
  HTTP http(server.url(), std::nullopt, std::nullopt);
  auto cut = run(http.read_range("/long", 0, 3));
  ASSERT_TRUE(cut.has_value()) << cut.error().display();
  EXPECT_EQ(text(*cut), "abc");
  auto exact = run(http.read_range("/long", 0, 8));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(text(*exact), "abcdefgh");
  auto served = run(http.read_range("/served", 4, 3));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(text(*served), "456");
  auto past = run(http.read_range("/served", 10, 3));
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(text(*past), "");
}

TEST(HttpRanges, ErrorStatusesAreErrorsAnd416IsTheEnd) {
  ScriptedServer server(R"({"routes": [
      {"path": "//missing", "status": 404, "body": "<html>gone</html>"},
      {"path": "//busy", "status": 503, "body": "try later"},
      {"path": "//teapot", "status": 418, "body": ""},
      {"path": "//odd", "status": 599, "body": ""},
      {"path": "//nocontent", "status": 204},
      {"path": "//end", "status": 416, "headers": {"Content-Range": "bytes */10"}, "body": "<html>416</html>"}]})");
  HTTP http(server.url(), std::nullopt, std::nullopt);
  const std::string url = server.url();
  const std::tuple<std::string, std::uint16_t, std::string> errors[] = {
      {"/missing", 404, "HTTP status client error (404 Not Found) for url (" + url + "//missing)"},
      {"/busy", 503, "HTTP status server error (503 Service Unavailable) for url (" + url + "//busy)"},
      {"/teapot", 418, "HTTP status client error (418 I'm a teapot) for url (" + url + "//teapot)"},
      {"/odd", 599, "HTTP status server error (599) for url (" + url + "//odd)"},
      {"/nocontent", 204, "HTTP status error (204) for url (" + url + "//nocontent)"},
  };
  for (const auto& [path, status, display] : errors) {
    auto read = run(http.read_range(path, 0, 4096));
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().kind, HttpError::Kind::Status);
    EXPECT_EQ(read.error().status, status);
    EXPECT_EQ(read.error().url, url + "/" + path);
    EXPECT_EQ(read.error().display(), display);
  }
  auto end = run(http.read_range("/end", 10, 4096));
  ASSERT_TRUE(end.has_value()) << end.error().display();
  EXPECT_TRUE(end->empty());
}

// A read whose first answer is cut short asks for the bytes it still lacks,
// and the answer to that is held to them as strictly as a first answer:
// nothing of an answer that starts elsewhere, describes another file, or is
// no data is put after the bytes kept.
TEST(HttpRetries, AResumedAnswerIsHeldToTheBytesStillMissing) {
  constexpr std::uint64_t kSize = 100000;
  constexpr std::uint64_t kOffset = 1000;
  constexpr std::uint64_t kWindow = 50000;
  const std::string monday = R"({"Last-Modified": "Mon, 01 Jun 2020 10:00:00 GMT"})";
  const std::string tuesday = R"({"Last-Modified": "Tue, 02 Jun 2020 10:00:00 GMT"})";
  struct Case {
    std::string name;
    std::string answers;  // the first answers of the file's route
    std::vector<std::string> ranges;  // the Range of each request
    std::string fault;  // empty: the window's bytes
  };
  // The first answer, cut, keeps 25,000 of the 50,000 bytes asked; one that
  // ignored Range keeps 49,000 (half the file, less the 1,000 before the
  // window).
  const Case cases[] = {
      {"rest_of_the_range", R"([{"cut": true}])", {"bytes=1000-50999", "bytes=26000-50999"}, ""},
      {"cut_twice", R"([{"cut": true}, {"cut": true}])",
       {"bytes=1000-50999", "bytes=26000-50999", "bytes=38500-50999"}, ""},
      {"resumed_answer_ignores_range", R"([{"cut": true}, {"serve_ranges": false}])",
       {"bytes=1000-50999", "bytes=26000-50999"}, ""},
      {"first_answer_ignored_range", R"([{"cut": true, "serve_ranges": false}])",
       {"bytes=1000-50999", "bytes=50000-50999"}, ""},
      {"starts_elsewhere", R"([{"cut": true}, {"shift_ranges": 10}])", {"bytes=1000-50999", "bytes=26000-50999"},
       "a partial answer for bytes 25990-50999 instead of from byte 26000"},
      {"starts_elsewhere_and_is_cut", R"([{"cut": true}, {"shift_ranges": 10, "cut": true}])",
       {"bytes=1000-50999", "bytes=26000-50999"}, "a partial answer for bytes 25990-50999 instead of from byte 26000"},
      {"another_length", R"([{"cut": true}, {"body_size": 200000}])", {"bytes=1000-50999", "bytes=26000-50999"},
       "a resumed answer for a file of 200000 bytes where the first answer said 100000"},
      {"another_time", fmt::format(R"([{{"cut": true}}, {{"headers": {}}}])", tuesday),
       {"bytes=1000-50999", "bytes=26000-50999"},
       "a resumed answer for a file last modified \"Tue, 02 Jun 2020 10:00:00 GMT\" where the first answer said "
       "\"Mon, 01 Jun 2020 10:00:00 GMT\""},
      {"past_the_end", R"([{"cut": true}, {"status": 416, "serve_ranges": false, "body": ""}])",
       {"bytes=1000-50999", "bytes=26000-50999"}, "a resumed answer 416 (past the end) at byte 26000"},
      {"error_status", R"([{"cut": true}, {"status": 503, "serve_ranges": false, "body": "busy"}])",
       {"bytes=1000-50999", "bytes=26000-50999"}, "HTTP status server error (503 Service Unavailable)"},
      {"without_last_modified", R"([{"cut": true}, {"omit_headers": ["Last-Modified"]}])",
       {"bytes=1000-50999", "bytes=26000-50999"},
       "a resumed answer for a file last modified none where the first answer said \"Mon, 01 Jun 2020 10:00:00 "
       "GMT\""},
      {"with_an_etag_the_first_lacked", R"([{"cut": true}, {"headers": {"Last-Modified": "Mon, 01 Jun 2020 10:00:00 GMT", "ETag": "\"v2\""}}])",
       {"bytes=1000-50999", "bytes=26000-50999"},
       "a resumed answer with the ETag \"\\\"v2\\\"\" where the first answer had none"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(fmt::format(
        R"({{"routes": [{{"path": "//f", "body_size": {}, "serve_ranges": true, "headers": {}, "answers": {}}}]}})",
        kSize, monday, c.answers));
    HTTP http(server.url(), std::nullopt, std::nullopt);
    auto read = run(http.read_answer("/f", kOffset, kWindow));
    std::vector<std::string> ranges;
    for (const auto& request : server.requests()) ranges.push_back(request.header("Range").value_or("none"));
    EXPECT_EQ(ranges, c.ranges) << c.name;
    if (c.fault.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().display();
      if (!read) continue;
      EXPECT_TRUE(text(read->bytes) == testing::generated_body(kOffset, kWindow))
          << c.name << ": the bytes differ; " << read->bytes.size() << " read";
      EXPECT_EQ(read->stamp.complete_length, kSize) << c.name;
      EXPECT_EQ(read->stamp.last_modified, std::chrono::sys_days(std::chrono::year(2020) / 6 / 1) +
                                               std::chrono::hours(10))
          << c.name;
    } else {
      EXPECT_FALSE(read.has_value()) << c.name << ": " << read->bytes.size() << " bytes read";
      if (read) continue;
      EXPECT_NE(read.error().display().find(c.fault), std::string::npos) << c.name << ": " << read.error().display();
    }
  }
}

// Only an attempt whose connection fails before the answer is complete is
// made again, up to three more times, after pauses of 0.1, 0.4 and 1.6 s
// (waited on a clock of the test's own); an answer, whatever its status, is
// the request's outcome at once.
TEST(HttpRetries, AFailedConnectionIsTriedThreeTimesMoreAfterGrowingPauses) {
  using std::chrono::milliseconds;
  struct Case {
    const char* what;
    std::string route;  // the keys of its route
    bool read;          // a range read of a file rather than a listing
    std::size_t requests;
    std::vector<milliseconds> pauses;
    bool answered;
    // How its attempts are counted, by outcome; each retry is counted too.
    std::map<Outcome, std::uint64_t> outcomes;
  };
  using enum Outcome;
  const std::string listing = fmt::format(R"("body": "{}")", kListing);
  const std::vector<milliseconds> three{milliseconds(100), milliseconds(400), milliseconds(1600)};
  const Case cases[] = {
      {"a listing", listing, false, 1, {}, true, {{Status2xx, 1}}},
      {"500 holding a listing", R"("status": 500, )" + listing, false, 1, {}, true, {{Status5xx, 1}}},
      {"503 with an error page", R"("status": 503, "body": "busy")", false, 1, {}, false, {{Status5xx, 1}}},
      {"502 without a body", R"("status": 502, "body": "")", false, 1, {}, false, {{Status5xx, 1}}},
      {"a listing cut once", listing + R"(, "answers": [{"cut": true}])", false, 2, {milliseconds(100)}, true,
       {{Cut, 1}, {Status2xx, 1}}},
      {"a listing cut every time", listing + R"(, "cut": true)", false, 4, three, false, {{Cut, 4}}},
      {"closed after its head every time", R"("content_length": 100, "close_after_head": true)", false, 4, three,
       false, {{Cut, 4}}},
      {"a read answered 503", R"("status": 503, "body": "busy")", true, 1, {}, false, {{Status5xx, 1}}},
      {"a read answered 404", R"("status": 404, "body": "none")", true, 1, {}, false, {{Status4xx, 1}}},
      {"a read closed after its head every time", R"("content_length": 100, "close_after_head": true)", true,
       4, three, false, {{Cut, 4}}},
  };
  // Case i at //i/ (a listing) or //i (a file).
  std::string routes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    routes += fmt::format(R"({}{{"path": "//{}{}", {}}})", i > 0 ? ", " : "", i, cases[i].read ? "" : "/",
                          cases[i].route);
  }
  ScriptedServer server(fmt::format(R"({{"routes": [{}]}})", routes));
  std::vector<milliseconds> pauses;
  HTTP http(server.url(), std::nullopt, std::nullopt, [&pauses](milliseconds pause) -> asio::awaitable<void> {
    pauses.push_back(pause);
    co_return;
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    server.clear_requests();
    pauses.clear();
    const std::string path = "/" + std::to_string(i);
    const statistics::Snapshot before = http.statistics().read();
    const bool answered = c.read ? run(http.read_range(path, 0, 10)).has_value() : run(http.list(path)).has_value();
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_EQ(pauses, c.pauses);
    const statistics::Snapshot after = http.statistics().read();
    const auto kind = static_cast<std::size_t>(c.read ? statistics::RequestKind::Range : statistics::RequestKind::Listing);
    std::map<Outcome, std::uint64_t> counted;
    for (std::size_t outcome = 0; outcome < statistics::kOutcomes; ++outcome) {
      const std::uint64_t grew = after.requests[kind][outcome] - before.requests[kind][outcome];
      if (grew > 0) counted[static_cast<Outcome>(outcome)] = grew;
    }
    EXPECT_EQ(counted, c.outcomes);
    EXPECT_EQ(after.retries[kind] - before.retries[kind], c.requests - 1);
    EXPECT_EQ(after.http_in_flight, 0u);
    auto& latency = c.read ? after.range_reads : after.listings;
    auto& latency_before = c.read ? before.range_reads : before.listings;
    EXPECT_EQ(latency.count() - latency_before.count(), 1u) << "one read or listing, retries included";
  }
}

// The requests of a read hold the server to the version of the file: the
// one the caller names, or else, for a resumed attempt, the first answer's.
// A server that no longer has it answers 412, which is a refused answer,
// not an error; a 503 with a short Retry-After is waited for.
TEST(HttpRetries, RequestsHoldTheServerToTheVersionAndComeBackWhenAsked) {
  const std::string versions = R"([{"size": 100000, "last_modified": "Mon, 01 Jun 2020 10:00:00 GMT", "etag": "\"v1\""},
                                   {"size": 100000, "last_modified": "Mon, 01 Jun 2020 10:00:00 GMT", "etag": "\"v2\""}])";
  const auto monday = std::chrono::sys_days(std::chrono::year(2020) / 6 / 1) + std::chrono::hours(10);
  struct Case {
    std::string name;
    std::string answers;
    std::optional<VersionStamp> expected;
    std::vector<std::string> conditions;  // the If-Match of each request
    bool refused;
  };
  const Case cases[] = {
      {"no version named, resumed", R"([{"cut": true}])", std::nullopt, {"none", "\"v1\""}, false},
      {"the version named", "[]", VersionStamp{100000, monday, "\"v1\""}, {"\"v1\""}, false},
      {"another version named", "[]", VersionStamp{100000, monday, "\"v0\""}, {"\"v0\""}, true},
      {"changed before the resumed attempt", R"([{"cut": true}, {"version": 2}])", std::nullopt,
       {"none", "\"v1\""}, true},
      {"busy, come back in a second", R"([{"status": 503, "headers": {"Retry-After": "1"}}])", std::nullopt,
       {"none", "none"}, false},
  };
  for (const auto& c : cases) {
    ScriptedServer server(fmt::format(
        R"({{"versions": {}, "routes": [{{"path": "//f", "records": true, "serve_ranges": true, "conditional": true,
            "answers": {}}}]}})",
        versions, c.answers));
    HTTP http(server.url(), std::nullopt, std::nullopt);
    auto expected = c.expected ? std::make_shared<const VersionStamp>(*c.expected) : nullptr;
    auto read = run(http.read_answer("/f", 1000, 50000, expected));
    std::vector<std::string> conditions;
    for (const auto& request : server.requests()) conditions.push_back(request.header("If-Match").value_or("none"));
    EXPECT_EQ(conditions, c.conditions) << c.name;
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().display();
    EXPECT_EQ(read->refused, c.refused) << c.name;
    if (c.refused) {
      EXPECT_TRUE(read->bytes.empty()) << c.name;
    } else {
      EXPECT_TRUE(text(read->bytes) == testing::records_body(1, 1000, 50000)) << c.name;
      EXPECT_EQ(read->stamp.etag, "\"v1\"") << c.name;
    }
  }
}

TEST(HttpReuse, TheRequestAfterAFailedTransferSucceeds) {
  // Each failure leaves its handle behind; the next request, which gets that
  // handle, must not notice.
  ScriptedServer server(fmt::format(R"({{"routes": [{}, {{"path": "//", "body": "{}"}},
      {{"path": "//a.txt", "body": "abc", "serve_ranges": true}}]}})",
                                    testing::kFailingListingRoutes, kListing));
  HTTP http(server.url(), std::nullopt, std::nullopt);
  const HttpError::Kind kinds[] = {HttpError::Kind::Request, HttpError::Kind::Request, HttpError::Kind::Redirect,
                                   HttpError::Kind::Body, HttpError::Kind::Request};
  static_assert(std::size(kinds) == testing::kFailingListingNames.size());
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const std::string path = "/" + std::string(testing::kFailingListingNames[i]);
    const HttpError::Kind kind = kinds[i];
    auto failed = run(http.list(path));
    ASSERT_FALSE(failed.has_value()) << path;
    EXPECT_EQ(failed.error().kind, kind) << path << ": " << failed.error().display();
    auto listed = run(http.list("/"));
    ASSERT_TRUE(listed.has_value()) << "after " << path << ": " << listed.error().display();
    EXPECT_EQ(listed->size(), 1u);
    auto read = run(http.read_range("/a.txt", 1, 2));
    ASSERT_TRUE(read.has_value()) << "after " << path << ": " << read.error().display();
    EXPECT_EQ(text(*read), "bc");
  }
}

// A lane keeps each connection's socket watched from one transfer to the
// next and lets go of it only when the connection closes. Here connections
// close all the time (after an answer, or in the middle of one), so libcurl
// opens new sockets, mostly under the numbers of those just closed, while
// other transfers go on over connections kept alive: every read must still
// get its bytes, and none may wait on a registration left over from a
// closed socket (the reads would hang).
TEST(HttpReuse, ReadsGoOnWhileConnectionsCloseAndTheirNumbersAreReused) {
  constexpr std::uint64_t kSize = 200000;
  ScriptedServer server(fmt::format(R"({{"routes": [
      {{"path": "//closing", "body_size": {0}, "serve_ranges": true, "headers": {{"Connection": "close"}}}},
      {{"path": "//cut", "body_size": {0}, "serve_ranges": true, "cut_every": 3}},
      {{"path": "//kept", "body_size": {0}, "serve_ranges": true}}]}})",
                                    kSize));
  HTTP http(server.url(), std::nullopt, std::nullopt);
  asio::io_context context;
  constexpr int kReaders = 4;
  constexpr int kReads = 30;
  const char* const paths[] = {"/closing", "/kept", "/cut", "/kept"};
  int finished = 0;
  std::vector<std::string> faults;
  const auto reader = [&](int which) -> asio::awaitable<void> {
    for (int i = 0; i < kReads; ++i) {
      const std::string path = paths[(which + i) % std::size(paths)];
      const std::uint64_t offset = (static_cast<std::uint64_t>(which) * 7919 + i * 4099) % (kSize - 8192);
      const std::uint64_t size = i % 2 == 0 ? 4096 : 8192;
      auto read = co_await http.read_range(path, offset, size);
      if (!read) {
        faults.push_back(fmt::format("{} at {}: {}", path, offset, read.error().display()));
      } else if (text(*read) != testing::generated_body(offset, size)) {
        faults.push_back(fmt::format("{} at {}: other bytes ({} read)", path, offset, read->size()));
      }
    }
    ++finished;
  };
  for (int which = 0; which < kReaders; ++which) asio::co_spawn(context, reader(which), asio::detached);
  context.run_for(std::chrono::seconds(30));
  EXPECT_EQ(finished, kReaders) << "reads hung";
  EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "\n"));
}

// Sets the proxy variables of one case, with every other proxy variable
// unset, and puts back what was there.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& values)
      : scoped_(settings(values)) {}

 private:
  static std::vector<std::pair<std::string, std::optional<std::string>>> settings(
      const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      out.emplace_back(name, std::nullopt);
    }
    for (const auto& [name, value] : values) out.emplace_back(name, value);
    return out;
  }

  testing::ScopedEnvironment scoped_;
};

// Which proxy a request takes, if any. A loopback server never goes
// through one, so the other cases ask for the machine's own host name,
// which is no loopback name but needs no name server to reach.
TEST(HttpProxies, AreTakenFromTheEnvironmentByTheClientsOwnRules) {
  const auto host = testing::loopback_host_name();
  const std::string also_listen =
      host && host->address != "127.0.0.1" ? fmt::format(R"(, "also_listen": ["{}"])", host->address) : "";
  ScriptedServer origin(R"({"routes": [{"path": "//", "body": "[{\"name\": \"direct\", \"type\": \"file\"}]"}])" + also_listen + "}");
  ScriptedServer proxy(R"({"routes": [{"method": "CONNECT", "status": 403, "body": "no tunnels"}],
                           "default": {"body": "[{\"name\": \"proxied\", \"type\": \"file\"}]"}})");
  ScriptedServer other(R"({"default": {"body": "[{\"name\": \"other\", \"type\": \"file\"}]"}})");
  const std::string by_name = host ? fmt::format("http://{}:{}", host->name, origin.port()) : "";
  const std::string name = host ? host->name : "";
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string answered_by;
    std::string server;  // empty: by the host name
  };
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, "proxied", ""},
      {"http_proxy alone", {{"http_proxy", proxy.url()}}, "proxied", ""},
      {"HTTP_PROXY before http_proxy", {{"HTTP_PROXY", proxy.url()}, {"http_proxy", other.url()}}, "proxied", ""},
      {"proxy without scheme", {{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}, "proxied", ""},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "files.example, " + name}}, "direct", ""},
      {"no_proxy names the host", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", name}}, "direct", ""},
      {"no_proxy before NO_PROXY", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", "files.example"}, {"NO_PROXY", name}},
       "proxied", ""},
      {"NO_PROXY *", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, "direct", ""},
      {"a name ending like the host's", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "x" + name}}, "proxied", ""},
      {"REQUEST_METHOD", {{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}, {"REQUEST_METHOD", "GET"}}, "direct", ""},
      {"ALL_PROXY is ignored", {{"ALL_PROXY", proxy.url()}, {"all_proxy", proxy.url()}}, "direct", ""},
      {"HTTPS_PROXY is for https", {{"HTTPS_PROXY", proxy.url()}, {"https_proxy", proxy.url()}}, "direct", ""},
      {"none", {}, "direct", ""},
      // Through a proxy, loopback would be the proxy's own machine.
      {"127.0.0.1 never", {{"HTTP_PROXY", proxy.url()}}, "direct", origin.url()},
      {"localhost never", {{"HTTP_PROXY", proxy.url()}}, "direct", fmt::format("http://localhost:{}", origin.port())},
  };
  for (const auto& c : cases) {
    const std::string server = c.server.empty() ? by_name : c.server;
    if (server.empty()) {
      std::cout << "skipped (the host name does not resolve to a loopback address): " << c.what << "\n";
      continue;
    }
    proxy.clear_requests();
    origin.clear_requests();
    std::optional<std::expected<std::vector<ListedEntry>, HttpError>> listed;
    {
      ProxyEnvironment env(c.env);
      HTTP http(server, std::nullopt, std::nullopt);
      listed = run(http.list("/"));
    }
    ASSERT_TRUE(listed->has_value()) << c.what << ": " << (*listed).error().display();
    ASSERT_EQ((*listed)->size(), 1u);
    EXPECT_EQ((**listed)[0].name, c.answered_by) << c.what;
    if (c.answered_by == "proxied") {
      auto seen = proxy.requests();
      ASSERT_EQ(seen.size(), 1u) << c.what;
      EXPECT_EQ(seen[0].target, server + "//") << c.what;
      EXPECT_TRUE(origin.requests().empty()) << c.what;
    } else {
      EXPECT_TRUE(proxy.requests().empty()) << c.what;
      EXPECT_EQ(origin.requests().size(), 1u) << c.what;
    }
  }
}

TEST(HttpProxies, HttpsUrlsTunnelThroughTheHttpsProxy) {
  ScriptedServer proxy(R"({"routes": [{"method": "CONNECT", "status": 403, "body": "no tunnels"}]})");
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    proxy.clear_requests();
    ProxyEnvironment env({{variable, proxy.url()}});
    HTTP http("https://files.example:9", std::nullopt, std::nullopt);
    auto listed = run(http.list("/"));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind, HttpError::Kind::Request) << listed.error().display();
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u) << variable;
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_EQ(seen[0].target, "files.example:9");
    EXPECT_EQ(listed.error().explanation(), fmt::format("https://files.example:9// did not answer through the proxy {} "
                                                        "({}): the proxy refused to open a tunnel to the server",
                                                        proxy.url(), variable));
  }
}

TEST(HttpLifetime, DroppingTheClientEndsRequestsStillInFlight) {
  ScriptedServer server(R"({"routes": [{"path": "//slow/", "delay_ms": 30000, "body": "[]"}]})");
  auto http = std::make_unique<HTTP>(server.url(), std::nullopt, std::nullopt);
  asio::io_context context;
  std::optional<std::expected<std::vector<ListedEntry>, HttpError>> result;
  asio::co_spawn(context, http->list("/slow"),
                 [&](std::exception_ptr, std::expected<std::vector<ListedEntry>, HttpError> r) { result = std::move(r); });
  std::thread runner([&] { context.run(); });
  // Once the request has reached the server, the client goes away.
  for (int i = 0; i < 500 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  http.reset();
  runner.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ((*result).error().kind, HttpError::Kind::Request);
}

// Once no transfer is in flight (after a short read, once the lane has
// stopped staying awake for the next one) a driver holds no wait, timer or
// queued work of its io_context, which then runs out of work and returns.
TEST(HttpLifetime, AnIoContextRunsOutOfWorkOnceItsRequestsAreDone) {
  ScriptedServer server(R"({"routes": [{"path": "//", "body": "[]"},
      {"path": "//f", "body_size": 200000, "serve_ranges": true}]})");
  config::Settings settings{.server = server.url(), .mountpoint = {}};
  settings.connect_timeout.reset();
  HTTP http(settings);  // with the stall timeout's once-a-second look
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // offset, size; none: a listing
  };
  const Case cases[] = {
      {"a listing", {}},
      {"a short range", {{0, 4096}}},
      {"short ranges one after another", {{0, 4096}, {8192, 4096}, {100000, 512}}},
      {"a long range", {{0, 150000}}},
  };
  for (const Case& c : cases) {
    asio::io_context context;
    bool ok = false;
    const auto requests = [&]() -> asio::awaitable<void> {
      if (c.ranges.empty()) {
        ok = (co_await http.list("/")).has_value();
        co_return;
      }
      ok = true;
      for (auto [offset, size] : c.ranges) {
        auto read = co_await http.read_range("/f", offset, size);
        ok = ok && read && text(*read) == testing::generated_body(offset, size);
      }
    };
    asio::co_spawn(context, requests(), asio::detached);
    context.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(ok) << c.name;
    EXPECT_TRUE(context.stopped()) << c.name << ": the io_context still had work after 30 s";
  }
}

TEST(HttpCancellation, ATerminalCancellationAbortsTheTransferAndLetsGoOfTheServer) {
  ScriptedServer server(R"({"routes": [
      {"path": "//stalled", "body_size": 100000, "serve_ranges": true, "stall_after": 0},
      {"path": "//ok", "body": "hello", "serve_ranges": true}]})");
  HTTP http(server.url(), std::nullopt, std::nullopt);
  asio::io_context context;
  asio::cancellation_signal cancel;
  std::atomic<bool> done = false;
  boost::system::error_code ended_with;
  const auto read_stalled = [&]() -> asio::awaitable<void> {
    try {
      (void)co_await http.read_range("/stalled", 0, 4096);
    } catch (const boost::system::system_error& error) {
      ended_with = error.code();
    }
    done = true;
  };
  asio::co_spawn(context, read_stalled(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  std::thread runner([&] { context.run_for(std::chrono::seconds(30)); });
  // Once the server has sent the head and stalls, the requester gives up.
  for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
  runner.join();
  ASSERT_TRUE(done) << "the transfer did not end";
  EXPECT_EQ(ended_with, asio::error::operation_aborted);
  // Its connection is closed, and the client goes on serving.
  EXPECT_TRUE(server.wait_until_finished());
  auto read = run(http.read_range("/ok", 0, 4096));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(text(*read), "hello");
}

}  // namespace
}  // namespace dravik::client
