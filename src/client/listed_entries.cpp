// From the document to the names a directory takes: the kinds the tree
// shows, told apart here by the document's type strings, and the times
// read from its RFC 2822 text.
#include <utility>

#include "client/listing.hpp"

namespace dravik::client {

std::string_view kind_name(ListedEntry::Kind kind) {
  return kind == ListedEntry::Kind::Directory ? "directory" : "file";
}

std::vector<ListedEntry> listed_entries(std::vector<RemoteEntry> document) {
  std::vector<ListedEntry> entries;
  entries.reserve(document.size());
  for (RemoteEntry& element : document) {
    // Compared as written: a type spelt otherwise ("File", "link") is no
    // kind the tree shows.
    ListedEntry::Kind kind;
    if (element.type == "file") {
      kind = ListedEntry::Kind::File;
    } else if (element.type == "directory") {
      kind = ListedEntry::Kind::Directory;
    } else {
      continue;
    }
    entries.push_back(ListedEntry{std::move(element.name), kind, element.size.value_or(0), element.parse_rfc2822()});
    // The element's other strings go now: a large listing's memory can
    // then hold the nodes made from it.
    element = RemoteEntry{};
  }
  return entries;
}

}  // namespace dravik::client
