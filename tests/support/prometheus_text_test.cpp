// The strict reader the metrics tests rely on refuses what the format
// does not allow, each for its own reason, and takes what it allows.
#include <gtest/gtest.h>

#include "support/prometheus_text.hpp"

namespace dravik::testing {
namespace {

// One text holds every allowed form, so a reader that turns too strict about any of them fails
// here.
TEST(PrometheusText, TakesWhatTheFormatAllows) {
  // C++ escapes come on top of the format's own: four backslashes here are two in the text, which
  // read back as one. The text also has a trailing comma in a label set, a timestamp, a blank line
  // and metrics without a TYPE line.
  const std::string text =
      "# HELP a_total A count, with a \\\\ and a \\n.\n"
      "# TYPE a_total counter\n"
      "a_total{x=\"1\",y=\"q\\\"\\\\\\n\"} 3\n"
      "a_total{x=\"2\",} 4 1700000000000\n"
      "\n"
      "# a comment\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"0.5\"} 1\n"
      "h_bucket{le=\"1\"} 2\n"
      "h_bucket{le=\"+Inf\"} 2\n"
      "h_sum 1.25\n"
      "h_count 2\n"
      "g NaN\n"
      "g2 -1.5e3\n";
  auto parsed = parse_prometheus_text(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->help.at("a_total"), "A count, with a \\ and a \n.");
  // The filter names y alone and still finds the sample that also has x. Without a filter both
  // a_total samples would match, and value() would give none.
  EXPECT_EQ(parsed->value("a_total", {{"y", "q\"\\\n"}}), 3);
  EXPECT_EQ(parsed->value("a_total", {{"x", "2"}}), 4);
  EXPECT_EQ(parsed->value("h_count"), 2);
  EXPECT_EQ(parsed->value("g2"), -1500);
}

// Refusal is all that is checked, not the message, so each text has to be valid apart from the one
// rule it breaks.
TEST(PrometheusText, RefusesWhatItDoesNotAllow) {
  struct Case {
    const char* what;
    std::string text;
  };
  // In "a falling bucket", for example, le rises and +Inf equals the count of 2, so the step from
  // 2 down to 1 is the one thing left to refuse.
  const Case cases[] = {
      {"no final line feed", "a 1"},
      {"a carriage return", "a 1\r\n"},
      {"a bad metric name", "1a 1\n"},
      {"a bad label name", "a{1x=\"v\"} 1\n"},
      {"a reserved label name", "a{__x=\"v\"} 1\n"},
      {"an unquoted label value", "a{x=v} 1\n"},
      {"an unknown escape", "a{x=\"\\t\"} 1\n"},
      {"a label twice", "a{x=\"1\",x=\"2\"} 1\n"},
      {"no value", "a{x=\"1\"}\n"},
      {"a bad value", "a 1,5\n"},
      {"a bad timestamp", "a 1 12.5\n"},
      {"a series twice", "a{x=\"1\"} 1\na{x=\"1\"} 2\n"},
      {"an unknown type", "# TYPE a countr\na 1\n"},
      {"TYPE after a sample", "a 1\n# TYPE a counter\n"},
      {"two TYPE lines", "# TYPE a counter\n# TYPE a counter\na 1\n"},
      {"two HELP lines", "# HELP a x\n# HELP a y\na 1\n"},
      {"a HELP escape", "# HELP a \\t\na 1\n"},
      {"a group interrupted", "# TYPE a counter\na{x=\"1\"} 1\nb 1\na{x=\"2\"} 1\n"},
      {"a negative counter", "# TYPE a counter\na -1\n"},
      {"le outside buckets", "a{le=\"1\"} 1\n"},
      {"buckets out of order", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"0.5\"} 1\n"
                               "h_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n"},
      {"a falling bucket", "# TYPE h histogram\nh_bucket{le=\"0.5\"} 2\nh_bucket{le=\"1\"} 1\n"
                           "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n"},
      {"no +Inf bucket", "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n"},
      {"+Inf is not the count", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n"},
      {"no sum", "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the label tells which one it was.
    EXPECT_FALSE(parse_prometheus_text(c.text)) << c.what;
  }
}

}  // namespace
}  // namespace dravik::testing
