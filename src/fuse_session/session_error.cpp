/*
 * Builds session errors from errno values and renders a session error as one line of debug text.
 * The text leads with the OS code when there is one and otherwise carries just the message.
 */
#include <fmt/format.h>

#include "fuse_session/session.hpp"
#include "log/log.hpp"

namespace dravik::fuse {

SessionError io_error(std::string context, int error) {
  return SessionError{SessionError::Kind::Io, std::move(context), std::error_code(error, std::system_category())};
}

std::string_view kind_name(SessionError::Kind kind) {
  switch (kind) {
    case SessionError::Kind::MountHelper:
      return "MountHelper";
    case SessionError::Kind::Init:
      return "Init";
    case SessionError::Kind::Io:
      return "Io";
  }
  return "Io";
}

std::string SessionError::debug() const {
  const std::string_view name = kind_name(kind);
  // An error_code tests false when its value is 0, so io_error(context, 0) prints its message
  // without a code.
  if (os_error) {
    std::string text =
        fmt::format("{} {{ code: {}, message: {}", name, os_error.value(), log::quoted(os_error.message()));
    if (!message.empty()) text += fmt::format(", context: {}", log::quoted(message));
    return text + " }";
  }
  return fmt::format("{} {{ message: {} }}", name, log::quoted(message));
}

}  // namespace dravik::fuse
