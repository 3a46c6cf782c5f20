#include "canned_host.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "support/fakes.h"

namespace kolv::fuzz {
namespace {

// A fresh folder that holds only an empty tmp/ (screen hardcopies go there): file reads fail and
// fall back as on a bare host, and nothing is ever written outside it. Removed at exit.
const std::string& tempRoot() {
  static const testing::TempDir root;
  static const bool made = [] {
    root.mkdir("tmp");
    return true;
  }();
  (void)made;
  return root.path();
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

executil::Host cannedHost(testing::ScriptedRunner& runner, std::string output, bool ok) {
  runner.otherwise([output = std::move(output), ok](const testing::RunCall& call) {
    require(!call.name.empty(), "a run without a program name");
    executil::RunResult r;
    if (ok) {
      r.output = output;
    } else {
      r.kind = executil::ErrorKind::kProcess;
      r.error = "exit status 1";
    }
    return r;
  });
  return runner.host(tempRoot());
}

}  // namespace kolv::fuzz
