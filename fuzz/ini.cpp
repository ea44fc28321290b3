// The INI reader on top of inih.
#include "config_check.hpp"

namespace dravik::fuzz {

void fuzz_one(std::string_view input) {
  if (is_reader_input(input)) check_read_result(input, config::read_ini(input));
}

}  // namespace dravik::fuzz
