// The Hjson reader, both the document parser and the key table on top.
#include "config/hjson.hpp"

#include "config/text.hpp"
#include "config_check.hpp"

namespace dravik::fuzz {

void fuzz_one(std::string_view input) {
  if (!is_reader_input(input)) return;
  auto document = config::hjson::parse(input);
  if (!document) {
    const auto& error = document.error();
    check(error.text.ends_with(config::position_suffix(error.line, error.column)),
          "the message ends with the position it names");
  }
  check_read_result(input, config::read_hjson(input));
}

}  // namespace dravik::fuzz
