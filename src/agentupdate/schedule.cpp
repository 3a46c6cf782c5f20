#include "agentupdate/schedule.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "agentupdate/host_ops.h"
#include "agentupdate/update_log.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace kolv::agentupdate {

Error writeUpdateEnv(const executil::Host& host, const std::string& binPath,
                     const std::string& newSha256) {
  const std::string envPath = host.path(kEnvFilePath);
  const std::string content =
      "BIN=" + util::quote(binPath) + "\nNEW=" + util::quote(host.path(kNewBinaryPath)) + "\n";
  if (Error err = writeWholeFile(envPath, content, 0644)) return err;
  // A fresh file, so an older one's owner or mode never carries over.
  const std::string digestPath = host.path(kDigestFilePath);
  Error err;
  if (::unlink(digestPath.c_str()) != 0 && errno != ENOENT)
    err = util::pathError("remove", digestPath, errno);
  else
    err = writeWholeFile(digestPath, newSha256 + "\n", 0600);
  if (err) ::unlink(envPath.c_str());
  return err;
}

Error scheduleInstall(const executil::Host& host) {
  const std::string unit(kUnitName);
  if (runTool(host, "systemctl", {"start", "--no-block", unit})) {
    appendLog(host, "scheduled via systemctl start " + unit);
    return std::nullopt;
  }
  if (onSearchPath(host, "at")) {
    const std::string line =
        "echo " + util::quote("systemctl start " + unit) + " | at -M now 2>/dev/null";
    if (runTool(host, "bash", {"-lc", line})) {
      appendLog(host, "scheduled via at");
      return std::nullopt;
    }
  }
  const std::string unitArg = "--unit=kolv-agent-update-" + std::to_string(std::time(nullptr));
  if (runTool(host, "systemd-run",
              {"--no-block", "--collect", "--slice=system.slice", unitArg,
               std::string(kInstallScriptPath)})) {
    appendLog(host, "scheduled via systemd-run");
    return std::nullopt;
  }
  return "could not schedule install (systemctl/at/systemd-run failed)";
}

}  // namespace kolv::agentupdate
