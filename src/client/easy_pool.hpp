// Easy handles kept for reuse between transfers, so that a request does not
// build a handle (and its buffers) afresh. A pool is used from one thread
// at a time (its driver's lock).
#pragma once

#include <curl/curl.h>

#include <vector>

namespace dravik::client {

class EasyPool {
 public:
  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();

  // An idle handle, or a new one; nullptr when libcurl cannot make one.
  CURL* take();
  // Takes back a handle whose transfer is over: reset and kept, or freed
  // once enough are idle. A handle whose transfer failed is freed: it may
  // keep state that curl_easy_reset does not clear (after a refused
  // redirect, for one, libcurl refuses CURLOPT_BUFFERSIZE on it), which
  // would fail the next, unrelated request.
  void give_back(CURL* easy, CURLcode result);
  // Frees every idle handle.
  void clear();

 private:
  std::vector<CURL*> idle_;
};

}  // namespace dravik::client
