// How every transfer is made: the options set on its easy handle (HTTP/1.1,
// redirects, proxy, TLS verification, headers, timeouts) and the callbacks
// that follow its responses and keep its body (the whole body for listings,
// only the window for ranges, as range_response.hpp decides).
#pragma once

#include <curl/curl.h>

#include "client/transfer.hpp"

namespace dravik::client {

// Sets up `easy` for `transfer`; `private_data` becomes CURLOPT_PRIVATE and
// `headers` receives the header list, which the caller frees once the
// transfer is done. False (with transfer.error_text set) when libcurl
// refused an option.
bool configure_transfer(CURL* easy, Transfer& transfer, const ClientSettings& settings, CURLSH* share,
                        void* private_data, curl_slist*& headers);

}  // namespace dravik::client
