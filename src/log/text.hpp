// Byte-level text helpers that every module may use: the program's one
// check of UTF-8 well-formedness and its one ASCII lower-casing, so that
// log quoting, the configuration readers and the client agree on what a
// valid character and a case-insensitive match are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dravik::log {

// The length of the well-formed UTF-8 sequence that starts at text[at] (1
// for ASCII), or 0 when the byte there starts none: a continuation byte,
// C0, C1, F5..FF, an overlong form, a surrogate, a code point past
// U+10FFFF, or a sequence cut short by the end of the text.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The offset of the first byte that does not belong to well-formed UTF-8,
// or nullopt when the whole text is UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// A-Z become a-z; every other byte, non-ASCII ones included, stays.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// The number the text spells in the base, digits only: no sign, no
// spaces, no prefix, so that "-1", "1.5" or "4k" are refused rather than
// read as something else; nothing also when it exceeds `max`.
std::optional<std::uint64_t> unsigned_number(std::string_view text, int base = 10,
                                             std::uint64_t max = UINT64_MAX);

// Whether the text starts with the prefix, ASCII letters compared without
// case; the prefix is given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view lower_case_prefix);

}  // namespace dravik::log
