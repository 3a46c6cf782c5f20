#pragma once

// The libcurl set-up that every HTTP client of the agent shares (registration, update download).

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace kolv::wire {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A new easy handle (null when libcurl cannot make one) for url: no signals, http and https only,
// redirects followed (at most 10) but never from an https address to a plain http one, so a
// redirect cannot take a request, or what it carries, out of TLS. libcurl is set up once per
// process on first use.
CurlHandle newHttpClient(std::string_view url);

}  // namespace kolv::wire
