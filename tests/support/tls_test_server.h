#pragma once

// An https server on 127.0.0.1 for tests of the agent's HTTP clients, and a way to run code that
// trusts its certificate without touching the machine's trust store.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kolv::testing {

// A certificate for 127.0.0.1 made with the openssl tool in a folder of its own, removed at the
// end. empty() when it could not be made.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  bool empty() const { return dir_.empty(); }
  std::string certFile() const { return dir_ + "/cert.pem"; }
  std::string keyFile() const { return dir_ + "/key.pem"; }
  // A folder laid out as /etc/ssl/certs is (bundle and hashed link) that holds only this
  // certificate.
  std::string storeDir() const { return dir_ + "/store"; }

 private:
  std::string dir_;
};

// Answers every request on its connection with the same raw HTTP response, then closes it.
class TlsTestServer {
 public:
  TlsTestServer(const TestCertificate& cert, std::string response);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  // A "307 Temporary Redirect" to location (the method and body are kept).
  static std::string redirectTo(const std::string& location);
  // A "200 OK" with body.
  static std::string answer(const std::string& body);

  bool ok() const { return ctx_ != nullptr && listenFd_ >= 0; }
  // "127.0.0.1:<port>"
  std::string hostPort() const;
  // "https://127.0.0.1:<port>" followed by path.
  std::string url(const std::string& path) const;
  // Requests read in full and answered.
  int answered() const { return answered_.load(); }

 private:
  void serve();

  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::string response_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// Runs fn on a thread of its own whose mount namespace has storeDir bound over /etc/ssl/certs, so
// the HTTP clients it runs trust only that store; the namespace ends with the thread. False (fn
// not run) when the thread cannot have a namespace of its own (not root).
bool runTrusting(const std::string& storeDir, const std::function<void()>& fn);

}  // namespace kolv::testing
