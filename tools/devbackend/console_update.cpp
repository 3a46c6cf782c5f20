// update: asks the agent to update itself from the folder served with -files (update_agent with
// the build's digest), so a signed or unsigned update can be tried end to end.

#include <fmt/format.h>
#include <unistd.h>

#include "console.h"
#include "file_server.h"
#include "util/sha256.h"

namespace kolv::devbackend {
namespace {

void update(Backend& backend, std::string_view args) {
  if (args != "" && args != "hive" && args != "ubuntu") {
    backend.printer.line("usage: update [hive|ubuntu]");
    return;
  }
  if (backend.filesDir.empty()) {
    backend.printer.line("update needs a folder of builds: start kolv-devbackend with -files DIR");
    return;
  }
  const std::string variant = args == "hive" ? "hive" : "ubuntu";
  const std::string name = variant == "hive" ? "kolv-agent-hive" : "kolv-agent";
  const std::string path = backend.filesDir + "/" + name;
  const std::string sha = util::fileSHA256(path);
  if (sha.empty()) {
    backend.printer.line("cannot read " + path);
    return;
  }
  const bool signed_ = ::access((path + ".sig").c_str(), R_OK) == 0;
  backend.printer.line(fmt::format("{}: sha256 {}, {}; the agent needs KOLV_FILES_BASE={}", name,
                                   sha, signed_ ? "signed (.sig beside it)" : "no .sig",
                                   backend.filesBase));
  sendCommand(backend, "update_agent", {{"variant", variant}, {"expectedSha256", sha}});
}

const bool kUpdateRegistered = registerConsoleCommand(
    {"update", "update [hive|ubuntu]",
     "update the agent from the -files folder (its digest sent as expectedSha256)", update});

}  // namespace
}  // namespace kolv::devbackend
