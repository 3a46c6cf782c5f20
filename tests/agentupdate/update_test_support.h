#pragma once

// Shared pieces of the self-update tests: digests, fake builds, a file server on 127.0.0.1 and
// directory listings.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/http_test_server.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace kolv::testing {

inline std::string sha256Hex(const std::string& data) {
  return util::textSHA256(data);
}

// A body that passes the signature check: the ELF magic and some bytes after it.
inline std::string fakeElf(const std::string& tag = "build") {
  return std::string(
             "\x7f"
             "ELF\x02\x01\x01",
             7) +
         std::string(5000, '\0') + tag;
}

// An Ed25519 key pair made for one test, signing the way scripts/sign-build.sh does.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The public half as a PEM "PUBLIC KEY" block.
  std::string publicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

  // The ".sig" text for message: base64 of the raw 64-byte signature and a line end.
  std::string sign(const std::string& message) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    char text[util::base64Length(sizeof sig) + 1];
    return std::string(text, util::base64EncodeTo(sig, len, text)) + "\n";
  }

 private:
  EVP_PKEY* key_;
};

// Serves fixed files by path; anything else is 404.
class FileServer {
 public:
  FileServer()
      : server_([this](const HttpRequest& req) {
          std::lock_guard lock(mu_);
          const auto it = files_.find(req.path());
          if (it == files_.end())
            return HttpResponse::text(404, "404 page not found\n", "text/plain");
          return HttpResponse::text(200, it->second, "application/octet-stream");
        }) {}

  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }
  // The base address, as KOLV_FILES_BASE would give it.
  std::string base() const { return server_.url("/files/kolv"); }
  HttpTestServer& server() { return server_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  HttpTestServer server_;  // last: its threads stop before the files go
};

// The names in a directory.
inline std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.insert(e.path().filename().string());
  return out;
}

inline unsigned fileMode(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return ec ? 0u : static_cast<unsigned>(st.permissions());
}

}  // namespace kolv::testing
