#include "support/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "executil/run.h"
#include "util/file.h"
#include "util/text.h"

namespace kolv::testing {

namespace fs = std::filesystem;

TestCertificate::TestCertificate() {
  std::string templ = "/var/tmp/kolv-tls-test-XXXXXX";
  if (!::mkdtemp(templ.data())) return;
  const std::string dir = templ;
  const auto made = executil::Run(
      std::nullopt, std::chrono::seconds(60), "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
       "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       dir + "/key.pem", "-out", dir + "/cert.pem"});
  const auto hash = executil::Run(std::nullopt, std::chrono::seconds(60), "openssl",
                                  {"x509", "-hash", "-noout", "-in", dir + "/cert.pem"});
  std::error_code ec;
  if (made.ok() && hash.ok() && fs::create_directory(dir + "/store", ec)) {
    fs::copy_file(dir + "/cert.pem", dir + "/store/ca-certificates.crt", ec);
    fs::copy_file(dir + "/cert.pem", dir + "/store/kolv-test.pem", ec);
    fs::create_symlink("kolv-test.pem",
                       dir + "/store/" + std::string(util::trimSpace(hash.output)) + ".0", ec);
    if (!ec) {
      dir_ = dir;
      return;
    }
  }
  fs::remove_all(dir, ec);
}

TestCertificate::~TestCertificate() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

TlsTestServer::TlsTestServer(const TestCertificate& cert, std::string response)
    : response_(std::move(response)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || cert.empty() ||
      SSL_CTX_use_certificate_chain_file(ctx_, cert.certFile().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, cert.keyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
    return;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TlsTestServer::redirectTo(const std::string& location) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string TlsTestServer::answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string TlsTestServer::hostPort() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string TlsTestServer::url(const std::string& path) const {
  return "https://" + hostPort() + path;
}

void TlsTestServer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stalls must not hold the server past the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    if (ssl && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      if (request.find("\r\n\r\n") != std::string::npos &&
          SSL_write(ssl, response_.data(), static_cast<int>(response_.size())) > 0) {
        ++answered_;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  }
}

bool runTrusting(const std::string& storeDir, const std::function<void()>& fn) {
  bool ran = false;
  std::thread t([&] {
    // The namespace is this thread's alone (CLONE_NEWNS unshares its file-system view too), and
    // private, so the bind never shows outside it.
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (::mount(storeDir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) return;
    ran = true;
    fn();
  });
  t.join();
  return ran;
}

}  // namespace kolv::testing
