// The error of a filesystem operation, which becomes the errno of its reply.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "client/http_error.hpp"

namespace dravik::filesystem {

// A filesystem error: an errno when there is one, otherwise only a message
// (HTTP failures); the dispatcher answers EIO for the latter.
struct FsError {
  std::optional<int> errno_value;
  std::string message;
  // For HTTP failures: the line that says in plain words what happened
  // (client::HttpError::explanation), written after the message.
  std::optional<std::string> explanation = std::nullopt;
  // The request could not be made at all: its URL, which is the server
  // text's, does not parse or names no http or https host. The
  // configuration is at fault, not the server.
  bool unusable_url = false;

  static FsError from_errno(int value);
  static FsError from_message(std::string text) { return FsError{std::nullopt, std::move(text)}; }
  // A failed listing or read: "HTTP <status>: <the error's display text>".
  static FsError from_http(const client::HttpError& error);
  int reply_errno() const;
};

template <typename T>
using FsResult = std::expected<T, FsError>;

}  // namespace dravik::filesystem
