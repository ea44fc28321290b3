// A snapshot of the statistics as text: the Prometheus text format the
// metrics endpoint serves, and the one line SIGUSR1 logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "statistics/statistics.hpp"

namespace dravik::statistics {

// The name the kernel's headers give an opcode ("LOOKUP"), or empty for
// one they do not name; the session layer knows them.
using OpcodeName = std::string_view (*)(std::uint32_t opcode);

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// Every metric, named dravik_..., each of its series labelled with the
// mount point: its HELP and TYPE lines, then its samples.
std::string prometheus_text(const Snapshot& snapshot, OpcodeName opcode_name);

// The same counts in one line of text, for the log.
std::string summary_line(const Snapshot& snapshot, OpcodeName opcode_name);

}  // namespace dravik::statistics
