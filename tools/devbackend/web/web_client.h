#pragma once

// One browser connected to the web console, as the console sees it. The WebSocket work lives in
// web_server.cpp; this interface keeps Beast out of the console's logic.

#include <string>

namespace kolv::devbackend::web {

class WebClient {
 public:
  virtual ~WebClient() = default;
  // Queues a text frame; a browser that lets too much pile up is dropped.
  virtual void send(std::string text) = 0;
  // Closes the connection (a client that broke the protocol).
  virtual void close() = 0;

  int id() const { return id_; }

 protected:
  explicit WebClient(int id) : id_(id) {}

 private:
  const int id_;
};

}  // namespace kolv::devbackend::web
