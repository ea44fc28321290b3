// One reader per configuration-file format. Each takes the whole file as
// UTF-8 text and yields the flat key table of its top level, or an error.
// A document whose top level is not a table or mapping yields no keys.
// Library exceptions never leave a reader.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/key_table.hpp"

namespace dravik::config {

struct ReadError {
  enum class Kind {
    Syntax,   // the text is not a document of its format; the caller names the file
    Content,  // the text parses but cannot be used as it is
  };
  Kind kind = Kind::Syntax;
  std::string message;  // with the position, when there is one
  // Where the reader stopped (1-based), so that the caller can tell whether
  // the message may show a piece of a secret.
  std::optional<std::size_t> line{};
  std::optional<std::size_t> column{};
};

using ReadResult = std::expected<KeyTable, ReadError>;

ReadResult read_toml(std::string_view text);
ReadResult read_json(std::string_view text);
// More than one document is a Content error: "Got N YAML documents, expected 1".
ReadResult read_yaml(std::string_view text);
ReadResult read_hjson(std::string_view text);
// Only keys before the first section header count.
ReadResult read_ini(std::string_view text);

}  // namespace dravik::config
