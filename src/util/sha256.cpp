#include "util/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"

namespace kolv::util {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

bool Sha256::update(std::string_view data) {
  if (ok_) ok_ = EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  return ok_;
}

std::string Sha256::hexFinal() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) {
    ok_ = false;
    return {};
  }
  ok_ = false;  // a finished digest takes no more data
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string fileSHA256(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  Sha256 digest;
  char buf[64 * 1024];
  while (digest.ok()) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return digest.hexFinal();
    digest.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return {};
}

std::string textSHA256(std::string_view data) {
  Sha256 digest;
  digest.update(data);
  return digest.hexFinal();
}

}  // namespace kolv::util
