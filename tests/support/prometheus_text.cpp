/*
 * Parses a Prometheus text exposition strictly and answers lookups on the result. The parser goes
 * line by line: HELP and TYPE lines fill two maps, while sample lines are cut into name, labels,
 * value and timestamp and checked against the types seen so far, so the order of lines matters.
 * Histogram samples are also gathered on the side, and their buckets are checked after the last
 * line. The first broken rule ends the parse with a message. value() and sum() search the samples
 * of a parsed text.
 */
#include "support/prometheus_text.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <regex>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace dravik::testing {

namespace {

bool is_metric_name(std::string_view name) {
  static const std::regex pattern("[a-zA-Z_:][a-zA-Z0-9_:]*");
  return std::regex_match(name.begin(), name.end(), pattern);
}

bool is_label_name(std::string_view name) {
  static const std::regex pattern("[a-zA-Z_][a-zA-Z0-9_]*");
  return std::regex_match(name.begin(), name.end(), pattern);
}

// A float as Go's ParseFloat reads it (decimal forms, Inf, NaN).
std::optional<double> float_value(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  static const std::regex pattern(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  // The pattern comes before from_chars because from_chars would also take spellings such as "inf"
  // or "nan" in lower case. It in turn refuses a leading '+', which is cut off below. A value out
  // of range, such as 1e999, gives nullopt.
  if (!std::regex_match(text.begin(), text.end(), pattern)) return std::nullopt;
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Cuts a token off the front of `rest`, up to a blank.
std::string_view token(std::string_view& rest) {
  // From " a b" this takes "a" and leaves " b". With only blanks left it returns an empty view,
  // which callers read as nothing more on the line.
  const std::size_t blanks = rest.find_first_not_of(" \t");
  rest.remove_prefix(blanks == std::string_view::npos ? rest.size() : blanks);
  const std::size_t end = rest.find_first_of(" \t");
  std::string_view taken = rest.substr(0, end);
  rest.remove_prefix(taken.size());
  return taken;
}

// The metric a sample's name belongs to, given the TYPE lines seen: a
// histogram's _bucket, _sum and _count (a summary's _sum and _count) are
// its own.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
  // With rpc typed as a summary, rpc_sum belongs to rpc but rpc_bucket stays its own family. A
  // name whose base has no TYPE yet also stands for itself, so a TYPE line must come before its
  // samples.
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string base = name.substr(0, name.size() - suffix.size());
    auto type = types.find(base);
    if (type == types.end()) continue;
    if (type->second == "histogram" || (type->second == "summary" && suffix != "_bucket")) return base;
  }
  return name;
}

struct HistogramSeries {
  std::vector<std::pair<double, double>> buckets;  // le, count, in the order given
  std::optional<double> count;
  std::optional<double> sum;
};

}  // namespace

namespace {

// Whether the sample is of that name and has every one of the labels.
bool matches(const PrometheusSample& sample, std::string_view name, const std::map<std::string, std::string>& labels) {
  // Labels the caller did not name are ignored, so an empty map matches each sample of that name.
  if (sample.name != name) return false;
  for (const auto& [label, value] : labels) {
    auto it = sample.labels.find(label);
    if (it == sample.labels.end() || it->second != value) return false;
  }
  return true;
}

}  // namespace

std::optional<double> PrometheusText::value(std::string_view name,
                                            const std::map<std::string, std::string>& labels) const {
  std::optional<double> found;
  for (const PrometheusSample& sample : samples) {
    if (!matches(sample, name, labels)) continue;
    // A second match makes the question ambiguous, so the answer is nullopt, the same as for no
    // match; more labels narrow it down.
    if (found) return std::nullopt;
    found = sample.value;
  }
  return found;
}

double PrometheusText::sum(std::string_view name, const std::map<std::string, std::string>& labels) const {
  double total = 0;
  for (const PrometheusSample& sample : samples) {
    // No match gives 0, which a caller cannot tell from samples that add up to 0.
    if (matches(sample, name, labels)) total += sample.value;
  }
  return total;
}

std::expected<PrometheusText, std::string> parse_prometheus_text(std::string_view text) {
  PrometheusText parsed;
  if (text.empty() || !text.ends_with('\n')) return std::unexpected("the text does not end with a line feed");
  std::set<std::string> seen_series;
  std::set<std::string> finished_families;  // groups that have ended
  std::string current_family;
  std::map<std::string, HistogramSeries> histograms;  // by family and labels without le
  std::size_t number = 0;
  auto fail = [&number](std::string why) { return std::unexpected(fmt::format("line {}: {}", number, why)); };
  // Keeps the lines of a family together: moving on to another family closes the current one for
  // good. For lines of a, b, a the third call finds a in finished_families and returns false.
  // HELP, TYPE and samples all pass through here.
  auto enter_family = [&](const std::string& family) -> bool {
    if (family == current_family) return true;
    if (finished_families.contains(family)) return false;
    if (!current_family.empty()) finished_families.insert(current_family);
    current_family = family;
    return true;
  };

  std::size_t start = 0;
  while (start < text.size()) {
    // The text ends in a line feed, as checked above, so find always succeeds here.
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.find('\r') != std::string_view::npos) return fail("a carriage return");
    std::string_view rest = line;
    const std::size_t first = rest.find_first_not_of(" \t");
    if (first == std::string_view::npos) continue;  // an empty line
    rest.remove_prefix(first);

    if (rest.starts_with('#')) {
      rest.remove_prefix(1);
      const std::string_view keyword = token(rest);
      if (keyword != "HELP" && keyword != "TYPE") continue;  // a comment
      const std::string name(token(rest));
      if (!is_metric_name(name)) return fail(fmt::format("{} of a bad metric name \"{}\"", keyword, name));
      if (!enter_family(name)) return fail(fmt::format("{} of {} after its group ended", keyword, name));
      const std::size_t from = rest.find_first_not_of(" \t");
      std::string_view remainder = from == std::string_view::npos ? std::string_view() : rest.substr(from);
      if (keyword == "HELP") {
        if (parsed.help.contains(name)) return fail("a second HELP for " + name);
        std::string docstring;
        for (std::size_t i = 0; i < remainder.size(); ++i) {
          if (remainder[i] != '\\') {
            docstring += remainder[i];
            continue;
          }
          // HELP knows two escapes, the doubled backslash and \n; unlike a label value it has none
          // for the quote.
          if (i + 1 == remainder.size()) return fail("HELP ends in a backslash");
          const char escaped = remainder[++i];
          if (escaped == '\\') {
            docstring += '\\';
          } else if (escaped == 'n') {
            docstring += '\n';
          } else {
            return fail(fmt::format("HELP escapes '{}'", escaped));
          }
        }
        parsed.help[name] = docstring;
      } else {
        static const std::set<std::string_view> kTypes{"counter", "gauge", "histogram", "summary", "untyped"};
        std::string_view type_rest = remainder;
        const std::string type(token(type_rest));
        if (!kTypes.contains(type) || !token(type_rest).empty()) return fail("a bad TYPE line");
        if (parsed.types.contains(name)) return fail("a second TYPE for " + name);
        // Tries the new type on the samples already read. If x_sum came first as a family of its
        // own, a later TYPE line making x a histogram would claim it, so that line is refused;
        // comparing names alone would miss this.
        for (const PrometheusSample& sample : parsed.samples) {
          if (family_of(sample.name, {{name, type}}) == name) return fail("TYPE of " + name + " after its samples");
        }
        parsed.types[name] = type;
      }
      continue;
    }

    PrometheusSample sample;
    std::size_t at = 0;
    while (at < rest.size() && rest[at] != '{' && rest[at] != ' ' && rest[at] != '\t') ++at;
    sample.name = std::string(rest.substr(0, at));
    if (!is_metric_name(sample.name)) return fail(fmt::format("a bad metric name \"{}\"", sample.name));
    std::string series = sample.name + "{";
    if (at < rest.size() && rest[at] == '{') {
      ++at;
      for (;;) {
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
        // Reached for empty braces and also after a comma, so a trailing comma as in {a="1",} is
        // accepted.
        if (at < rest.size() && rest[at] == '}') {
          ++at;
          break;
        }
        std::size_t name_end = at;
        while (name_end < rest.size() && rest[name_end] != '=' && rest[name_end] != ' ') ++name_end;
        const std::string label(rest.substr(at, name_end - at));
        if (!is_label_name(label) || label.starts_with("__")) return fail(fmt::format("a bad label name \"{}\"", label));
        at = name_end;
        if (at + 1 >= rest.size() || rest[at] != '=' || rest[at + 1] != '"') return fail("a label without =\"");
        at += 2;
        std::string value;
        // Commas and braces inside the quotes are plain text; only an unescaped quote ends the
        // value. In a\"b the backslash makes the loop step over the quote, which gives a"b.
        for (;; ++at) {
          if (at >= rest.size()) return fail("a label value that does not end");
          const char c = rest[at];
          if (c == '"') break;
          if (c != '\\') {
            value += c;
            continue;
          }
          if (++at >= rest.size()) return fail("a label value that ends in a backslash");
          const char escaped = rest[at];
          if (escaped == '\\' || escaped == '"') {
            value += escaped;
          } else if (escaped == 'n') {
            value += '\n';
          } else {
            return fail(fmt::format("a label value escapes '{}'", escaped));
          }
        }
        ++at;  // the closing quote
        if (!sample.labels.emplace(label, value).second) return fail("label " + label + " twice");
        while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
        if (at < rest.size() && rest[at] == ',') {
          ++at;
          continue;
        }
        if (at < rest.size() && rest[at] == '}') {
          ++at;
          break;
        }
        return fail("labels not separated by commas");
      }
    }
    // le is left out so that the buckets, _sum and _count of one histogram share a key:
    // x_bucket{a="1",le="5"} and x_sum{a="1"} both give "a=1,".
    std::string labels_without_le;
    for (const auto& [label, value] : sample.labels) {
      if (label != "le") labels_without_le += label + "=" + value + ",";
    }
    series += labels_without_le;
    std::string_view after = rest.substr(at);
    if (!after.empty() && after.front() != ' ' && after.front() != '\t') return fail("no blank before the value");
    const std::string_view value_text = token(after);
    const auto value = float_value(value_text);
    if (!value) return fail(fmt::format("a bad value \"{}\"", value_text));
    sample.value = *value;
    const std::string_view timestamp = token(after);
    // The timestamp is optional and its value is dropped, but it must be an integer that fits 64
    // bits, so 12.5 is refused.
    if (!timestamp.empty()) {
      std::int64_t ignored = 0;
      auto [ptr, error] = std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), ignored);
      if (error != std::errc() || ptr != timestamp.data() + timestamp.size()) return fail("a bad timestamp");
    }
    if (!token(after).empty()) return fail("more after the timestamp");

    const std::string family = family_of(sample.name, parsed.types);
    if (!enter_family(family)) return fail("a sample of " + family + " after its group ended");
    const auto type = parsed.types.find(family);
    const std::string type_name = type == parsed.types.end() ? "untyped" : type->second;
    const auto le = sample.labels.find("le");
    const bool bucket = type_name == "histogram" && sample.name == family + "_bucket";
    if (le != sample.labels.end() && !bucket) return fail("an le label outside a histogram's buckets");
    // le goes back into the key here, so the buckets of one histogram differ from each other. Its
    // text is compared, so le="1" and le="1.0" pass this check and are left to the rising-order
    // check at the end.
    if (!seen_series.insert(series + (le == sample.labels.end() ? "" : "le=" + le->second)).second) {
      return fail("a second sample of " + series + "}");
    }
    // Written as a negation because NaN >= 0 is false, so NaN is refused along with negative
    // values.
    if (type_name == "counter" && !(sample.value >= 0)) return fail("a counter that is negative or NaN");
    if (type_name == "histogram") {
      if (sample.name == family) return fail("a histogram sample without _bucket, _sum or _count");
      HistogramSeries& histogram = histograms[family + "{" + labels_without_le + "}"];
      if (bucket) {
        if (le == sample.labels.end()) return fail("a bucket without le");
        const auto bound = float_value(le->second);
        if (!bound) return fail("a bucket's le that is no number");
        histogram.buckets.emplace_back(*bound, sample.value);
      } else if (sample.name == family + "_count") {
        histogram.count = sample.value;
      } else {
        // Only _sum can be left: family_of maps just three suffixes to a histogram, and the other
        // two and the bare name are dealt with above.
        histogram.sum = sample.value;
      }
    }
    // Moved last, since le points into this sample's labels.
    parsed.samples.push_back(std::move(sample));
  }

  // These checks wait for the end because a histogram's samples may be mixed with those of other
  // label sets in its group.
  for (const auto& [key, histogram] : histograms) {
    if (histogram.buckets.empty() || !histogram.count || !histogram.sum) {
      return std::unexpected("histogram " + key + " lacks its buckets, _count or _sum");
    }
    // Buckets are cumulative: le 0.1, 1 and +Inf with counts 3, 5 and 5 and a _count of 5 pass,
    // while counts 3, 2 and 5 fail at the second. The negated comparison also refuses a NaN bound.
    for (std::size_t i = 1; i < histogram.buckets.size(); ++i) {
      if (!(histogram.buckets[i].first > histogram.buckets[i - 1].first)) {
        return std::unexpected("histogram " + key + ": buckets not in rising order of le");
      }
      if (histogram.buckets[i].second < histogram.buckets[i - 1].second) {
        return std::unexpected("histogram " + key + ": a bucket counts less than the one before");
      }
    }
    if (!std::isinf(histogram.buckets.back().first)) return std::unexpected("histogram " + key + " has no +Inf bucket");
    if (histogram.buckets.back().second != *histogram.count) {
      return std::unexpected("histogram " + key + ": the +Inf bucket is not the _count");
    }
  }
  return parsed;
}

}  // namespace dravik::testing
