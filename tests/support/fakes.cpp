#include "support/fakes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "util/file.h"
#include "util/log.h"

namespace kolv::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kolv-test-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::at(const std::string& rel) const {
  if (!rel.empty() && rel.front() == '/') return path_ + rel;
  return path_ + "/" + rel;
}

std::string TempDir::write(const std::string& rel, const std::string& content,
                           unsigned mode) const {
  const std::string p = at(rel);
  fs::create_directories(fs::path(p).parent_path());
  if (!util::writeFile(p, content, mode)) throw std::runtime_error("cannot write " + p);
  ::chmod(p.c_str(), mode);
  return p;
}

void TempDir::mkdir(const std::string& rel) const { fs::create_directories(at(rel)); }

bool FakeConn::writeText(std::string_view frame, std::string* err) {
  std::lock_guard lock(mu_);
  if (failing_) {
    if (err) *err = "use of closed network connection";
    return false;
  }
  frames_.emplace_back(frame);
  return true;
}

std::vector<std::string> FakeConn::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

void FakeConn::setFailing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

std::pair<std::shared_ptr<FakeConn>, wire::Link> FakeConn::makeLink() {
  auto conn = std::make_shared<FakeConn>();
  return {conn, wire::Link{conn, std::make_shared<std::mutex>()}};
}

LogCapture::LogCapture() {
  auto mu = mu_;
  auto lines = lines_;
  util::setLogSink([mu, lines](std::string_view line) {
    std::lock_guard lock(*mu);
    lines->emplace_back(line);
  });
}

LogCapture::~LogCapture() { util::setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(*mu_);
  return *lines_;
}

bool LogCapture::contains(const std::string& line) const {
  const auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace kolv::testing
