#include "client/easy_pool.hpp"

namespace dravik::client {
namespace {

// Idle easy handles kept for reuse; beyond that they are freed.
constexpr std::size_t kIdleEasyHandles = 256;

}  // namespace

EasyPool::~EasyPool() { clear(); }

void EasyPool::clear() {
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  idle_.clear();
}

CURL* EasyPool::take() {
  if (idle_.empty()) return curl_easy_init();
  CURL* easy = idle_.back();
  idle_.pop_back();
  return easy;
}

void EasyPool::give_back(CURL* easy, CURLcode result) {
  if (result == CURLE_OK && idle_.size() < kIdleEasyHandles) {
    curl_easy_reset(easy);
    idle_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

}  // namespace dravik::client
