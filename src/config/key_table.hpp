// The flat table every configuration-file reader produces: the top-level
// keys of the document, lower-cased, each with its value as text, or with
// nothing when the value does not count as set (a table, a list, a null or
// empty value).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace dravik::config {

struct KeyTable : std::map<std::string, std::optional<std::string>, std::less<>> {
  using map::map;
  // The keys whose value the document wrote as a number, not as text: a
  // format has already read its digits in a base of its own.
  std::set<std::string, std::less<>> numbers;
  // The keys given with -o, so that an error about one names where it came from.
  std::set<std::string, std::less<>> from_options;
};

enum class ValueForm { Text, Number };

// Keys are matched without regard to ASCII letter case. The keys the
// program asks for are ASCII, and no non-ASCII letter lower-cases to one of
// their letters, so ASCII folding finds exactly what full folding would.
std::string lower_key(std::string_view key);

// Stores the value under the lower-cased key; a later key replaces an
// earlier one that differs only in case.
void set_key(KeyTable& table, std::string_view key, std::optional<std::string> value,
             ValueForm form = ValueForm::Text);

// The value as text when the key is present and set.
std::optional<std::string> lookup(const KeyTable& table, std::string_view key);

// A floating-point value in its text form: the shortest text that reads
// back as the same number ("1.5", "3", "1e+300", "inf", "nan").
std::string float_text(double value);

}  // namespace dravik::config
