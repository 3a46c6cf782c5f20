#include "canned_host.h"

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kolv::fuzz {
namespace {

// A fresh folder that holds only an empty tmp/ (screen hardcopies go there): file reads fail and
// fall back as on a bare host, and nothing is ever written outside it. Removed at exit.
const std::string& tempRoot() {
  // Never destroyed: the exit handler that removes the folder runs after static destructors.
  static const std::string* root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kolv-fuzz-XXXXXX").string();
    require(::mkdtemp(tmpl.data()) != nullptr, "cannot create the temporary root");
    std::filesystem::create_directory(tmpl + "/tmp");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tempRoot(), ec);
    });
    return new std::string(std::move(tmpl));
  }();
  return *root;
}

bool holdsNonFinite(const wire::json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (holdsNonFinite(item)) return true;
    }
  }
  return false;
}

}  // namespace

void require(bool cond, std::string_view what) {
  if (cond) return;
  std::fprintf(stderr, "FUZZ INVARIANT BROKEN: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void requireSendable(const wire::json& v) {
  const std::string text = wire::encode(v);
  std::string err;
  const auto back = wire::decode(text, &err);
  require(back.has_value(), "encoded JSON does not decode: " + err);
  const auto checked = wire::encodeChecked(v, &err);
  require(checked.has_value() || holdsNonFinite(v), "encodeChecked refused a finite value: " + err);
}

Selected select(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

CannedRunner::CannedRunner(std::string output, bool ok) : output_(std::move(output)), ok_(ok) {}

executil::RunResult CannedRunner::run(const executil::Deadline&, std::chrono::nanoseconds,
                                      const std::string& name, const std::vector<std::string>&) {
  require(!name.empty(), "a run without a program name");
  {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  executil::RunResult r;
  if (ok_) {
    r.output = output_;
  } else {
    r.kind = executil::ErrorKind::kProcess;
    r.error = "exit status 1";
  }
  return r;
}

size_t CannedRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

executil::Host cannedHost(CannedRunner& runner) {
  return executil::Host{&runner, tempRoot()};
}

bool CaptureConn::writeText(std::string_view frame, std::string*) {
  std::lock_guard lock(mu_);
  frames_.emplace_back(frame);
  return true;
}

std::vector<std::string> CaptureConn::frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

}  // namespace kolv::fuzz
