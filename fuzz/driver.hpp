// The shared frame of every fuzz target.
//
// A target defines fuzz_one(input) and checks, besides surviving, the
// property its reader promises; a broken property ends the process with
// abort(), which AFL counts as a finding. The input is placed so that its
// last byte is followed by an inaccessible page: reading even one byte past
// it crashes at once instead of going unnoticed. The bytes are the target's
// own: it may change them in place (the guard stays right after them).
//
// The program takes its input from standard input, or from files and
// directories named on the command line (every file of a directory), which
// is how the seed corpora are replayed as tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace dravik::fuzz {

void fuzz_one(std::string_view input);

// Reports the broken property and aborts.
[[noreturn]] inline void broken(std::string_view property) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(property.size()), property.data());
  std::abort();
}

inline void check(bool holds, std::string_view property) {
  if (!holds) broken(property);
}

}  // namespace dravik::fuzz
