// The INI reader on top of inih.
//
// What it proves: whatever the UTF-8 text, the reader ends (no crash, no
// hang, no read past the input, no escaping exception); the key table's
// promises (config_check.hpp) are smoke checks.
#include "config_check.hpp"

namespace dravik::fuzz {

void fuzz_one(std::string_view input) {
  if (is_reader_input(input)) check_read_result(input, config::read_ini(input));
}

}  // namespace dravik::fuzz
