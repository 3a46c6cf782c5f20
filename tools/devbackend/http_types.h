#pragma once

// A plain HTTP exchange as the routes see it; the server converts from and to Beast's messages.

#include <functional>
#include <string>

namespace kolv::devbackend {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string body;
};

struct HttpReply {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// Answers the plain requests of one listener.
using HttpRoutes = std::function<HttpReply(const HttpRequest&)>;

}  // namespace kolv::devbackend
