#include "collect/script.h"

#include "util/text.h"

namespace kolv::collect {

executil::RunResult runScriptResult(const executil::Host& host, const executil::Deadline& deadline,
                                    std::chrono::nanoseconds timeout, const std::string& script) {
  return host.run(deadline, timeout, "bash", {"-lc", script});
}

std::string runScript(const executil::Host& host, const executil::Deadline& deadline,
                      std::chrono::nanoseconds timeout, const std::string& script) {
  auto r = runScriptResult(host, deadline, timeout, script);
  return r.ok() ? std::move(r.output) : std::string();
}

std::string runScriptTrimmed(const executil::Host& host, const executil::Deadline& deadline,
                             std::chrono::nanoseconds timeout, const std::string& script) {
  return std::string(util::trimSpace(runScript(host, deadline, timeout, script)));
}

}  // namespace kolv::collect
