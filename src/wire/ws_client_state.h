#pragma once

// Internals of WsClient shared by its translation units: the state that lives on the connection's
// I/O thread, and the completion record a blocking call waits on. The Beast stream code is
// compiled separately for plain and TLS connections (ws_client_plain.cpp, ws_client_tls.cpp).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

namespace kolv::wire {

// Where and how to connect, taken from the URL.
struct WsTarget {
  bool tls = false;
  std::string host;        // name or address to resolve, without brackets
  std::string port;        // port, defaulted from the scheme
  std::string hostHeader;  // the URL's host as written, port included
  std::string path;        // request target
};

// One blocking call's outcome, shared between the calling thread and the I/O thread (which may
// finish it after the caller stopped waiting).
struct WsCompletion {
  std::mutex mu;
  std::condition_variable_any cv;
  bool finished = false;
  std::string error;    // empty on success
  std::string message;  // a read's data

  void finish(std::string err) {
    {
      std::lock_guard lock(mu);
      error = std::move(err);
      finished = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return finished; });
  }
  // False when the time ran out first.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [this] { return finished; });
  }
  // False when stop was requested first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu);
    return cv.wait(lock, stop, [this] { return finished; });
  }
};

// Everything that lives on the I/O thread. Subclassed per stream type (plain or TLS); the virtual
// operations run on the I/O thread only and finish their completion exactly once.
struct WsState : std::enable_shared_from_this<WsState> {
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
      ioc.get_executor()};

  // Guards stopped and ioDone; once stopped, nothing more is posted, so the I/O thread runs out of
  // work and ends.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool ioDone = false;

  virtual ~WsState() = default;

  virtual void dial(const WsTarget& t, std::shared_ptr<WsCompletion> c) = 0;
  virtual void read(std::shared_ptr<WsCompletion> c) = 0;
  virtual void write(std::string_view frame, std::shared_ptr<WsCompletion> c) = 0;
  virtual void ping(std::string payload, std::shared_ptr<WsCompletion> c) = 0;
  virtual void close(uint16_t code, std::shared_ptr<WsCompletion> c) = 0;
  virtual void closeSocket() = 0;

  // The I/O thread's body.
  void runIo();

  // Runs fn on the I/O thread; false when the connection was shut down already.
  template <class F>
  bool post(F&& fn) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    boost::asio::post(ioc, std::forward<F>(fn));
    return true;
  }

  // Closes the socket on the I/O thread and lets that thread end once the pending operations have
  // completed (with errors). Idempotent.
  void stop();

  // True when the I/O thread has ended within d.
  bool waitIoDone(std::chrono::milliseconds d);
};

std::shared_ptr<WsState> makePlainWsState();
std::shared_ptr<WsState> makeTlsWsState();

}  // namespace kolv::wire
