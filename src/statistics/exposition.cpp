/*
 * Renders one statistics snapshot as text in two forms: the Prometheus exposition format, and a
 * single line for people to read. Both work only from the snapshot passed in and keep nothing
 * between calls. prometheus_text drives a Writer, which appends to one string: a family's header
 * first, then its samples, and take() hands the string over at the end. summary_line appends to
 * its own string and condenses the latency buckets to a mean and two percentile bounds. The two
 * share the order of request kinds and the naming of opcodes.
 */
#include "statistics/exposition.hpp"

#include <chrono>
#include <iterator>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/text.hpp"

namespace dravik::statistics {

namespace {

// A label value as the format takes it: backslash, double quote and line
// feed escaped. The format is UTF-8; a mount point's bytes that are not
// become U+FFFD.
std::string label_value(std::string_view text) {
  // A starting size only: an escape takes two bytes for one, and a replaced byte takes three.
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = log::utf8_sequence_length(text, at);
    // Only the one bad byte is replaced, then decoding starts again at the next, so a valid
    // character right after it is kept.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    // Looking at the first byte is enough: in UTF-8 no byte of a multi-byte character equals an
    // ASCII one, so a backslash, quote or line feed here is a whole character of length 1.
    const char c = text[at];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

// Slot 0 gathers what has no slot of its own. Any other slot gets its name from the callback, or
// its number if the callback is null or returns an empty name: an unnamed slot 77 becomes "77".
std::string opcode_label(std::size_t slot, OpcodeName opcode_name) {
  if (slot == 0) return "OTHER";
  const std::string_view name = opcode_name ? opcode_name(static_cast<std::uint32_t>(slot)) : std::string_view();
  return name.empty() ? std::to_string(slot) : std::string(name);
}

// Prometheus takes durations in seconds: a bound of 2500 µs becomes 0.0025.
double seconds_of(std::chrono::microseconds bound) { return static_cast<double>(bound.count()) / 1e6; }

class Writer {
 public:
  // The mount point is escaped once here, since the label goes unchanged into each sample.
  explicit Writer(const std::string& mountpoint) : mountpoint_label_("mountpoint=\"" + label_value(mountpoint) + "\"") {}

  // The header must come once, before the family's samples, and those must stay together. The help
  // text is written as it is, so it must hold no line feed or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  // `labels` are further label pairs, each written as `,name="value"`.
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    // The doubled braces print one brace each. With labels `,kind="x"` and value 3 the line ends
    // in `{mountpoint="/mnt",kind="x"} 3`; the mount point always comes first, which is why
    // further labels begin with a comma.
    fmt::format_to(std::back_inserter(out_), "{}{{{}{}}} {}\n", name, mountpoint_label_, labels, value);
  }
  // For values with a fraction; counts go through the integer overload, which prints every digit.
  // A plain int argument would be ambiguous between the two.
  void sample(std::string_view name, std::string_view labels, double value) {
    fmt::format_to(std::back_inserter(out_), "{}{{{}{}}} {}\n", name, mountpoint_label_, labels, value);
  }
  void counter(std::string_view name, std::string_view help, std::uint64_t value) {
    family(name, "counter", help);
    sample(name, "", value);
  }
  void gauge(std::string_view name, std::string_view help, std::uint64_t value) {
    family(name, "gauge", help);
    sample(name, "", value);
  }
  // Needs one more bucket than there are bounds, the last for observations above the highest
  // bound. The format wants each bucket to include the smaller ones: with counts 3, 2 and, beyond
  // the bounds, 1, the samples read 3, 5 and 6.
  void histogram(std::string_view name, std::string_view help, const Snapshot::Latency& latency) {
    family(name, "histogram", help);
    const std::string bucket = fmt::format("{}_bucket", name);
    std::uint64_t cumulated = 0;
    for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
      cumulated += latency.buckets[i];
      sample(bucket, fmt::format(",le=\"{}\"", seconds_of(kLatencyBounds[i])), cumulated);
    }
    cumulated += latency.buckets.back();
    sample(bucket, ",le=\"+Inf\"", cumulated);
    sample(fmt::format("{}_sum", name), "", static_cast<double>(latency.sum_nanoseconds) / 1e9);
    // The running total, not a separate count, so that it equals the +Inf bucket as the format
    // demands.
    sample(fmt::format("{}_count", name), "", cumulated);
  }

  // Moves the text out, so it is the last call made on a Writer.
  std::string take() { return std::move(out_); }

 private:
  const std::string mountpoint_label_;
  std::string out_;
};

// The order of output in both forms. Range must stay first: summary_line leaves out the separating
// comma for that kind.
constexpr RequestKind kKinds[] = {RequestKind::Range, RequestKind::Listing, RequestKind::Probe};

}  // namespace

std::string prometheus_text(const Snapshot& snapshot, OpcodeName opcode_name) {
  Writer out(snapshot.mountpoint);
  out.family("dravik_http_requests_total", "counter",
             "Requests made of the server (each attempt), by what they were for and how they ended.");
  for (RequestKind kind : kKinds) {
    // Zero counts are written too, so each pair of kind and outcome exists as a series from the
    // first scrape.
    for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
      out.sample("dravik_http_requests_total",
                 fmt::format(",kind=\"{}\",outcome=\"{}\"", kind_name(kind), outcome_name(static_cast<Outcome>(outcome))),
                 snapshot.requests[static_cast<std::size_t>(kind)][outcome]);
    }
  }
  out.gauge("dravik_http_requests_in_flight", "Requests of the server not yet ended.", snapshot.http_in_flight);
  out.counter("dravik_http_received_bytes_total", "Body bytes received from the server.", snapshot.bytes_received);
  out.family("dravik_http_retries_total", "counter", "Requests tried again after an attempt failed on the way.");
  // Probes are not tried again: they are tried every few seconds anyway.
  for (RequestKind kind : {RequestKind::Range, RequestKind::Listing}) {
    out.sample("dravik_http_retries_total", fmt::format(",kind=\"{}\"", kind_name(kind)),
               snapshot.retries[static_cast<std::size_t>(kind)]);
  }
  out.counter("dravik_resumed_reads_total",
              "Retries of range reads that asked only for the bytes an attempt cut short had not brought.",
              snapshot.resumed_reads);
  out.histogram("dravik_range_read_duration_seconds", "How long range reads took, retries included.",
                snapshot.range_reads);
  out.histogram("dravik_listing_duration_seconds", "How long directory listings took, retries included.",
                snapshot.listings);
  out.counter("dravik_versions_changed_total", "Files seen to have changed on the server.", snapshot.versions_changed);
  out.counter("dravik_listings_fetched_total", "Directory listings fetched, those fetched ahead included.",
              snapshot.listings_fetched);
  out.counter("dravik_listings_fetched_ahead_total", "Directory listings fetched ahead of a traversal.",
              snapshot.listings_fetched_ahead);
  // Without tree figures both gauges are left out, rather than reported as 0.
  if (snapshot.tree) {
    out.gauge("dravik_known_nodes", "Files and directories the tree holds.", snapshot.tree->known_nodes);
    out.gauge("dravik_tree_memory_bytes", "Memory the tree's nodes, names and listings take.",
              snapshot.tree->memory_bytes);
  }
  out.family("dravik_fuse_requests_total", "counter", "Requests from the kernel, by opcode.");
  for (std::size_t slot = 0; slot < kOpcodeSlots; ++slot) {
    // Unlike the outcomes above, opcodes never seen are skipped, which keeps the output short.
    if (snapshot.fuse_requests[slot] == 0) continue;
    out.sample("dravik_fuse_requests_total",
               fmt::format(",opcode=\"{}\"", label_value(opcode_label(slot, opcode_name))),
               snapshot.fuse_requests[slot]);
  }
  out.gauge("dravik_fuse_requests_in_flight", "Requests from the kernel not yet answered.", snapshot.fuse_in_flight);
  return out.take();
}

namespace {

// The smallest bucket bound that `share` of the observations fall within.
std::string within(const Snapshot::Latency& latency, double share) {
  // With no observations the first bound would satisfy any share, so the caller deals with that
  // case. For 10 observations in buckets 4, 3, 3 and a share of 0.5, 4 is below 5 but 7 is not, so
  // the second bound is the answer.
  const std::uint64_t count = latency.count();
  std::uint64_t cumulated = 0;
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
    cumulated += latency.buckets[i];
    if (static_cast<double>(cumulated) >= share * static_cast<double>(count)) {
      const auto bound = kLatencyBounds[i];
      // The unit follows the size of the bound: 250 µs, 2.5 ms, 10 s.
      if (bound < std::chrono::milliseconds(1)) return fmt::format("{} µs", bound.count());
      if (bound < std::chrono::seconds(1)) return fmt::format("{} ms", static_cast<double>(bound.count()) / 1e3);
      return fmt::format("{} s", static_cast<double>(bound.count()) / 1e6);
    }
  }
  // Reached when too many observations lie beyond the last bound: with 2 of 100 there, the others
  // make 98, short of the 99 that a share of 0.99 needs.
  return fmt::format("over {} s", kLatencyBounds.back().count() / 1000000);
}

void latency_part(std::string& out, std::string_view what, const Snapshot::Latency& latency) {
  const std::uint64_t count = latency.count();
  // Returning here also keeps the mean below from dividing by zero.
  if (count == 0) {
    fmt::format_to(std::back_inserter(out), "; {} 0", what);
    return;
  }
  // Nanoseconds to milliseconds: a sum of 3,000,000 over 2 observations gives 1.500 ms.
  const double mean_ms = static_cast<double>(latency.sum_nanoseconds) / static_cast<double>(count) / 1e6;
  fmt::format_to(std::back_inserter(out), "; {} {}: mean {:.3f} ms, half within {}, 99% within {}", what, count,
                 mean_ms, within(latency, 0.5), within(latency, 0.99));
}

}  // namespace

std::string summary_line(const Snapshot& snapshot, OpcodeName opcode_name) {
  std::string out = fmt::format("Statistics of {}:", log::quoted(snapshot.mountpoint));
  for (RequestKind kind : kKinds) {
    const auto& row = snapshot.requests[static_cast<std::size_t>(kind)];
    fmt::format_to(std::back_inserter(out), "{} {} requests {}", kind == RequestKind::Range ? "" : ",",
                   kind_name(kind), snapshot.requests_of(kind));
    // Collected apart, so that the parentheses appear only if some outcome has a count.
    std::string parts;
    for (std::size_t outcome = 0; outcome < kOutcomes; ++outcome) {
      if (row[outcome] == 0) continue;
      fmt::format_to(std::back_inserter(parts), "{}{} {}", parts.empty() ? "" : ", ",
                     outcome_name(static_cast<Outcome>(outcome)), row[outcome]);
    }
    if (!parts.empty()) fmt::format_to(std::back_inserter(out), " ({})", parts);
  }
  fmt::format_to(std::back_inserter(out),
                 ", in flight {}; received {} bytes; retries {} (range), {} (listing); resumed reads {}; versions "
                 "changed {}; listings fetched {} ({} ahead)",
                 snapshot.http_in_flight, snapshot.bytes_received,
                 snapshot.retries[static_cast<std::size_t>(RequestKind::Range)],
                 snapshot.retries[static_cast<std::size_t>(RequestKind::Listing)], snapshot.resumed_reads,
                 snapshot.versions_changed, snapshot.listings_fetched, snapshot.listings_fetched_ahead);
  if (snapshot.tree) {
    fmt::format_to(std::back_inserter(out), "; known nodes {}, tree memory {} bytes", snapshot.tree->known_nodes,
                   snapshot.tree->memory_bytes);
  }
  fmt::format_to(std::back_inserter(out), "; FUSE requests {}", snapshot.fuse_requests_total());
  std::string opcodes;
  for (std::size_t slot = 0; slot < kOpcodeSlots; ++slot) {
    if (snapshot.fuse_requests[slot] == 0) continue;
    fmt::format_to(std::back_inserter(opcodes), "{}{} {}", opcodes.empty() ? "" : ", ",
                   opcode_label(slot, opcode_name), snapshot.fuse_requests[slot]);
  }
  if (!opcodes.empty()) fmt::format_to(std::back_inserter(out), " ({})", opcodes);
  fmt::format_to(std::back_inserter(out), ", in flight {}", snapshot.fuse_in_flight);
  latency_part(out, "range reads", snapshot.range_reads);
  latency_part(out, "listings", snapshot.listings);
  return out;
}

}  // namespace dravik::statistics
