#pragma once

// A plain HTTP exchange as the routes see it; the server converts from and to Beast's messages.

#include <string>

namespace kolv::devbackend {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;  // JSON
};

}  // namespace kolv::devbackend
