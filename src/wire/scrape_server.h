#pragma once

// A small HTTP listener for a monitoring system's scrapes. It answers GET of "/metrics" with the
// page its owner formats and GET of "/" with a one-line pointer to it; every other request gets a
// short refusal. It runs on a thread of its own with fixed bounds (connections at once, request
// size, a time limit on reading the request and on writing the answer), so no client can hold up
// or grow the program that serves it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "wire/listen_address.h"

namespace kolv::wire {

struct ScrapeLimits {
  size_t maxConnections = 4;                  // a connection beyond these is closed at once
  size_t maxPerPeer = 2;                      // and so is one beyond these from one address
  size_t maxRequestBytes = 4096;              // request line and headers; a larger request gets 431
  std::chrono::milliseconds ioTimeout{5000};  // for reading the request, and again for the answer
};

class ScrapeServer {
 public:
  // Formats the page for one scrape; called on the server's thread, one call at a time.
  using PageFn = std::function<std::string()>;

  // Binds and starts serving; nullptr with err set when the address cannot be bound.
  static std::unique_ptr<ScrapeServer> start(const ListenAddress& addr, PageFn metricsPage,
                                             const ScrapeLimits& limits, std::string* err);
  // Stops the thread and closes every connection.
  ~ScrapeServer();

  ScrapeServer(const ScrapeServer&) = delete;
  ScrapeServer& operator=(const ScrapeServer&) = delete;

  // The address actually bound (with the system's port when 0 was asked for).
  const ListenAddress& local() const;

  struct Impl;

 private:
  explicit ScrapeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The content type of the Prometheus text exposition format.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kolv::wire
