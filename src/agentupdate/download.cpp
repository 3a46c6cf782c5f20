#include "agentupdate/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "util/fd.h"
#include "util/sha256.h"
#include "util/sys_error.h"
#include "wire/http_client.h"
#include "wire/url.h"

namespace kolv::agentupdate {
namespace {

// One transfer's state, shared with libcurl's callbacks.
class Transfer {
 public:
  explicit Transfer(std::string part) : part_(std::move(part)) {}
  ~Transfer() { discard(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Creates the ".part" file once the final answer is known to be 200. A leftover entry is removed
  // first (unlink never follows a link); the exclusive, no-follow creation then guarantees a fresh
  // file of our own, so nobody else's file or link target can receive the body.
  bool start() {
    if (::unlink(part_.c_str()) != 0 && errno == EISDIR) ::rmdir(part_.c_str());
    fd_.reset(::open(part_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
      createError_ = "create temp file: " + util::pathError("open", part_, errno);
      return false;
    }
    created_ = true;
    if (!digest_.ok()) {
      createError_ = "create temp file: cannot start SHA-256 digest";
      return false;
    }
    started_ = true;
    return true;
  }

  bool write(const char* data, size_t n) {
    if (const int e = util::writeAll(fd_.get(), std::string_view(data, n)); e != 0) {
      writeError_ = util::pathError("write", part_, e);
      return false;
    }
    if (!digest_.update(std::string_view(data, n))) {
      writeError_ = "SHA-256 digest update failed";
      return false;
    }
    return true;
  }

  // Closes the file; the close error text on failure.
  Error close() {
    if (const int e = fd_.close(); e != 0) return util::pathError("close", part_, e);
    return std::nullopt;
  }

  std::string hexDigest() { return digest_.hexFinal(); }

  // Closes and removes the ".part" file if this transfer created it and still owns it.
  void discard() {
    fd_.reset();
    if (created_) ::unlink(part_.c_str());
    created_ = false;
  }
  // After a successful rename the file is no longer ours to remove.
  void release() { created_ = false; }

  const std::string& part() const { return part_; }
  bool started() const { return started_; }
  const std::string& createError() const { return createError_; }
  const std::string& writeError() const { return writeError_; }
  bool abortedForStatus = false;

 private:
  std::string part_;
  util::UniqueFd fd_;
  bool created_ = false;
  bool started_ = false;
  util::Sha256 digest_;
  std::string createError_;
  std::string writeError_;
};

struct CallbackState {
  CURL* curl;
  Transfer* transfer;
};

// Sees the end of each header block: a final 200 opens the file, any other final status stops the
// transfer before its body is read. Informational and redirect answers are left to libcurl.
size_t onHeader(char* data, size_t size, size_t nitems, void* userp) noexcept {
  const size_t n = size * nitems;
  auto* st = static_cast<CallbackState*>(userp);
  if (st->transfer->started()) return n;  // trailers after the body
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) return n;
  long code = 0;
  curl_easy_getinfo(st->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code / 100 == 1 || code / 100 == 3) return n;
  if (code != 200) {
    st->transfer->abortedForStatus = true;
    return 0;
  }
  try {
    return st->transfer->start() ? n : 0;
  } catch (...) {
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t nmemb, void* userp) noexcept {
  const size_t n = size * nmemb;
  auto* st = static_cast<CallbackState*>(userp);
  // The body of a final redirect answer without a target: not ours to keep.
  if (!st->transfer->started()) return n;
  try {
    return st->transfer->write(data, n) ? n : 0;
  } catch (...) {
    return 0;
  }
}

struct SmallBody {
  CURL* curl;
  std::string data;
  size_t limit;
  bool tooLarge = false;
};

size_t onSmallBody(char* data, size_t size, size_t nmemb, void* userp) noexcept {
  const size_t n = size * nmemb;
  auto* body = static_cast<SmallBody*>(userp);
  long code = 0;
  curl_easy_getinfo(body->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return n;  // an error page: only its status counts
  if (body->data.size() + n > body->limit) {
    body->tooLarge = true;
    return 0;
  }
  try {
    body->data.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

// The error text of a request that got no answer, without the address's password.
std::string requestError(const std::string& url, const std::string& curlText) {
  return "download: Get \"" + wire::redactURL(url) + "\": " + curlText;
}

}  // namespace

SmallFile fetchSmallFile(const std::string& url, size_t limit, std::chrono::milliseconds timeout) {
  SmallFile out;
  const wire::CurlHandle curl = wire::newHttpClient(url);
  if (!curl) {
    out.error = "download: cannot start an HTTP client";
    return out;
  }
  CURL* c = curl.get();
  SmallBody body{c, {}, limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onSmallBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (body.tooLarge) {
    out.error = "download: the answer is larger than " + std::to_string(limit) + " bytes";
  } else if (rc != CURLE_OK) {
    out.error = requestError(url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
  } else if (out.status == 200) {
    out.body = std::move(body.data);
  }
  return out;
}

Error downloadBinary(const std::string& url, const std::string& dest,
                     const std::string& expectedSHA, std::chrono::milliseconds timeout) {
  const wire::CurlHandle curl = wire::newHttpClient(url);
  if (!curl) return "download: cannot start an HTTP client";
  Transfer transfer(dest + ".part");
  CallbackState state{curl.get(), &transfer};
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // A proxy's "200 Connection established" must not pass for the file server's answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const std::string curlText = errbuf[0] ? errbuf : curl_easy_strerror(rc);

  if (!transfer.createError().empty()) return transfer.createError();
  if (!transfer.started()) {
    if (transfer.abortedForStatus || (rc == CURLE_OK && status != 200))
      return "download HTTP " + std::to_string(status);
    if (rc != CURLE_OK) return requestError(url, curlText);
    // A 200 whose header end was never seen cannot happen; treat it as an empty body.
    if (!transfer.start()) return transfer.createError();
  }
  if (!transfer.writeError().empty()) return "write file: " + transfer.writeError();
  if (rc != CURLE_OK) return "write file: " + curlText;

  if (Error err = transfer.close()) return err;
  const std::string got = transfer.hexDigest();
  if (got.empty() || got != expectedSHA)
    return "SHA256 mismatch: expected " + expectedSHA + " got " + got;
  if (::rename(transfer.part().c_str(), dest.c_str()) != 0) {
    const int e = errno;
    return "rename: rename " + transfer.part() + " " + dest + ": " + util::errnoText(e);
  }
  transfer.release();
  if (::chmod(dest.c_str(), 0755) != 0) return util::pathError("chmod", dest, errno);
  return verifyELF(dest);
}

Error verifyELF(const std::string& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return util::pathError("open", path, errno);
  unsigned char header[4];
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd.get(), header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "read header: " + util::pathError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return "read header: EOF";
  if (got < sizeof header) return "read header: unexpected EOF";
  if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
    return "not an ELF binary";
  return std::nullopt;
}

}  // namespace kolv::agentupdate
