// The Hjson reader, both the document parser and the key table on top.
//
// What it proves: whatever the UTF-8 text, the reader ends (no crash, no
// hang, no read past the input, no escaping exception). The rest are smoke
// checks of its bookkeeping: a message ends with the position it names,
// and the key table's promises (config_check.hpp).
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
