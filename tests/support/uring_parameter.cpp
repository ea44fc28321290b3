#include "support/uring_parameter.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace dravik::testing {

namespace {

constexpr const char* kParameter = "/sys/module/fuse/parameters/enable_uring";

bool write_parameter(bool on) {
  std::ofstream parameter(kParameter);
  parameter << (on ? "Y" : "N") << '\n';
  parameter.close();
  return static_cast<bool>(parameter) && uring_parameter() == on;
}

}  // namespace

std::optional<bool> uring_parameter() {
  std::ifstream parameter(kParameter);
  std::string value;
  if (!std::getline(parameter, value)) return std::nullopt;
  return value == "Y" || value == "1";
}

UringParameter::UringParameter(bool on) : found_(uring_parameter()) {
  if (!found_) return;
  set_ = *found_ == on || write_parameter(on);
}

UringParameter::~UringParameter() {
  if (found_ && uring_parameter() != found_) write_parameter(*found_);
}

bool ring_run() {
  const char* transport = std::getenv("DRAVIK_TEST_TRANSPORT");
  return transport != nullptr && std::string_view(transport) == "ring";
}

}  // namespace dravik::testing
