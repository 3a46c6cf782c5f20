#include "agentupdate/trusted_keys.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "util/openssl_ptr.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace kolv::agentupdate {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kEndPublicKey = "-----END PUBLIC KEY-----";

// One "PUBLIC KEY" block, BEGIN to END lines included, as an Ed25519 key.
Error readEd25519(std::string_view block, PublicKey* out) {
  util::BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  util::EvpKeyPtr key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // OpenSSL queues its reasons per thread; none of them is ours to keep.
  ERR_clear_error();
  if (!key) return "not a readable public key";
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return "not an Ed25519 key";
  size_t len = out->size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out->data(), &len) != 1 || len != out->size()) {
    ERR_clear_error();
    return "not a readable Ed25519 key";
  }
  return std::nullopt;
}

// The file's content once it has proven to be a keys file only root (or this process's own user)
// can change; nullopt with *err set otherwise, or with *err empty for a missing optional file.
std::optional<std::string> readKeysFile(const std::string& path, bool mustExist, std::string* err) {
  // Non-blocking, so a FIFO put in the file's place cannot stall the update.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e != ENOENT || mustExist) *err = "update keys: " + util::pathError("open", path, e);
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) != 0) {
    *err = "update keys: " + util::pathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    *err = "update keys file " + path + " is not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *err = fmt::format("update keys file {} is owned by uid {}, not root", path, st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *err = fmt::format("update keys file {} can be written by others (mode {:04o})", path,
                       st.st_mode & 07777);
  } else {
    std::string data;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *err = "update keys: " + util::pathError("read", path, errno);
        break;
      }
      if (n == 0) {
        text = std::move(data);
        break;
      }
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxKeysFileSize) {
        *err = fmt::format("update keys file {} is larger than {} bytes", path, kMaxKeysFileSize);
        break;
      }
    }
  }
  ::close(fd);
  return text;
}

// The folder that holds path, or the nearest one above it that exists: a regular folder of root
// (or this process's user) that neither group nor others may write.
Error checkKeysFolder(const std::string& path) {
  std::string dir = path;
  for (;;) {
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      if ((errno == ENOENT || errno == ENOTDIR) && dir != "/" && dir != ".") continue;
      return "update keys: " + util::pathError("stat", dir, errno);
    }
    if (!S_ISDIR(st.st_mode)) return "update keys folder " + dir + " is not a directory";
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return fmt::format("update keys folder {} is owned by uid {}, not root", dir, st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return fmt::format("update keys folder {} can be written by others (mode {:04o})", dir,
                         st.st_mode & 07777);
    return std::nullopt;
  }
}

std::atomic<bool> keysRequired{false};

}  // namespace

Error parsePublicKeys(std::string_view pem, std::vector<PublicKey>* out) {
  if (pem.size() > INT_MAX) return "too large";
  size_t pos = 0;
  for (int block = 1; (pos = pem.find(kBegin, pos)) != std::string_view::npos; ++block) {
    const size_t labelStart = pos + kBegin.size();
    const size_t labelEnd = pem.find(kDashes, labelStart);
    const std::string_view label = labelEnd == std::string_view::npos
                                       ? std::string_view{}
                                       : pem.substr(labelStart, labelEnd - labelStart);
    if (label.find("PRIVATE KEY") != std::string_view::npos)
      return fmt::format("block {}: a private key; only public keys belong here", block);
    if (label != "PUBLIC KEY")
      return fmt::format("block {}: {} is not a PUBLIC KEY block", block,
                         util::quote(label.substr(0, 40)));
    const size_t end = pem.find(kEndPublicKey, labelEnd);
    if (end == std::string_view::npos)
      return fmt::format("block {}: no END PUBLIC KEY line", block);
    PublicKey key{};
    if (Error err = readEd25519(pem.substr(pos, end + kEndPublicKey.size() - pos), &key))
      return fmt::format("block {}: {}", block, *err);
    out->push_back(key);
    pos = end + kEndPublicKey.size();
  }
  return std::nullopt;
}

TrustedKeys loadTrustedKeys(std::string_view builtinPem, const std::string& path, bool mustExist,
                            bool keysRequired) {
  TrustedKeys trust;
  trust.path = path;
  if (!util::trimSpace(builtinPem).empty()) {
    if (Error err = parsePublicKeys(builtinPem, &trust.keys)) {
      trust.error = "built-in update keys: " + *err;
      return trust;
    }
    if (trust.keys.empty()) {
      trust.error = "built-in update keys: no PUBLIC KEY block";
      return trust;
    }
  }
  trust.builtin = trust.keys.size();

  if (Error err = checkKeysFolder(path)) {
    trust.error = std::move(err);
    return trust;
  }
  std::string err;
  const std::optional<std::string> text = readKeysFile(path, mustExist, &err);
  if (!err.empty()) {
    trust.error = std::move(err);
    return trust;
  }
  if (!text) {
    if (keysRequired && trust.keys.empty())
      trust.error = fmt::format(
          "update keys are required (KOLV_UPDATE_KEYS_REQUIRED), but none is built in or in {}",
          path);
    return trust;
  }
  // An existing file means keys are wanted: one that holds none (or a broken one) refuses every
  // update instead of quietly trusting the backend's digest alone.
  if (Error perr = parsePublicKeys(*text, &trust.keys)) {
    trust.error = "update keys file " + path + ": " + *perr;
  } else if (trust.keys.size() == trust.builtin) {
    trust.error = "update keys file " + path + " holds no PUBLIC KEY block";
  }
  return trust;
}

TrustedKeys loadTrustedKeys(const executil::Host& host) {
  const bool required = keysRequired.load();
  const char* named = std::getenv(kUpdateKeysEnv);
  if (named && *named) return loadTrustedKeys(kBuiltinUpdateKeys, named, true, required);
  return loadTrustedKeys(kBuiltinUpdateKeys, host.path(kUpdateKeysPath), false, required);
}

void setUpdateKeysRequired(bool required) {
  keysRequired = required;
}

std::optional<std::string> describeUpdateTrust(const TrustedKeys& trust) {
  if (trust.error) return "ERROR: " + *trust.error + "; every agent update will be refused";
  if (trust.keys.empty()) return std::nullopt;
  return fmt::format("✓ Agent updates must be signed: {} trusted key{} ({} built in, {} from {})",
                     trust.keys.size(), trust.keys.size() == 1 ? "" : "s", trust.builtin,
                     trust.keys.size() - trust.builtin, trust.path);
}

}  // namespace kolv::agentupdate
