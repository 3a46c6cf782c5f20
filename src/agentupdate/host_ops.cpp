#include "agentupdate/host_ops.h"

#include <fcntl.h>

#include <cerrno>

#include "executil/spawn.h"
#include "util/fd.h"
#include "util/sys_error.h"

namespace kolv::agentupdate {

Error writeWholeFile(const std::string& path, std::string_view data, unsigned mode) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return util::pathError("open", path, errno);
  if (const int e = util::writeAll(fd.get(), data); e != 0)
    return util::pathError("write", path, e);
  if (const int e = fd.close(); e != 0) return util::pathError("close", path, e);
  return std::nullopt;
}

bool runTool(const executil::Host& host, const std::string& name,
             const std::vector<std::string>& args) {
  return host.run(std::nullopt, kToolTimeout, name, args).ok();
}

bool onSearchPath(const executil::Host& host, const std::string& name) {
  return executil::lookPath(name, host.root).has_value();
}

}  // namespace kolv::agentupdate
