// The TOML, JSON and YAML readers, each an adapter over its library. The
// first byte chooses the reader, the rest is the text.
//
// What it proves: whatever the UTF-8 text, each adapter ends without
// letting a library's exception out and without a crash or hang in the
// library under it; the key table's promises (config_check.hpp) are smoke
// checks.
#include "config_check.hpp"

namespace dravik::fuzz {

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  const std::string_view text = input.substr(1);
  if (!is_reader_input(text)) return;
  switch (static_cast<unsigned char>(input[0]) % 3) {
    case 0: check_read_result(text, config::read_toml(text)); break;
    case 1: check_read_result(text, config::read_json(text)); break;
    default: check_read_result(text, config::read_yaml(text)); break;
  }
}

}  // namespace dravik::fuzz
