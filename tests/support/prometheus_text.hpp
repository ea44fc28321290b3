// A strict reader of the Prometheus text format (version 0.0.4), for tests
// of what the metrics endpoint serves: it refuses what a scraper would
// refuse or take wrongly, rather than reading past it.
//
// Checked: the text ends with a line feed; HELP and TYPE lines (one of
// each per metric, TYPE before its samples, a known type, HELP's escapes);
// sample lines (metric and label names, label values with only \\, \" and
// \n escaped, a value Go's ParseFloat takes, an optional integer
// timestamp); each name and label set once; a metric's lines in one group;
// counters not negative; and each histogram's series: buckets in rising
// order of "le" with counts that never fall, a "+Inf" bucket equal to its
// _count, and a _sum.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::testing {

struct PrometheusSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PrometheusText {
  std::map<std::string, std::string> types;  // metric name -> counter, gauge, histogram, ...
  std::map<std::string, std::string> help;
  std::vector<PrometheusSample> samples;

  // The value of the one sample of that name whose labels include all of
  // `labels`; none when there is none, or more than one.
  std::optional<double> value(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
  // The sum of the values of every sample of that name whose labels
  // include all of `labels`.
  double sum(std::string_view name, const std::map<std::string, std::string>& labels = {}) const;
};

// The exposition read, or what is wrong with it, naming the line.
std::expected<PrometheusText, std::string> parse_prometheus_text(std::string_view text);

}  // namespace dravik::testing
