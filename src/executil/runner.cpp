#include "executil/runner.h"

#include "executil/login_env.h"
#include "executil/tool_path.h"

namespace kolv::executil {
namespace {

class RealRunner final : public Runner {
 public:
  RunResult run(const Deadline& deadline, std::chrono::nanoseconds timeout, const std::string& name,
                const std::vector<std::string>& args) override {
    if (name == "bash" && args.size() == 2 && args[0] == "-lc" && !loginShellPerScript()) {
      if (const auto env = loginEnvironment().get())
        return Run(deadline, timeout, name, {"-c", args[1]}, env.get());
    }
    return Run(deadline, timeout, name, args);
  }

  void tickStarted(const Deadline& deadline) override {
    if (!loginShellPerScript()) loginEnvironment().refresh(deadline);
  }

  std::optional<bool> installed(const std::string& tool) override {
    if (loginShellPerScript()) return std::nullopt;
    const auto env = loginEnvironment().get();
    if (!env) return std::nullopt;
    return toolOnPath(*env, tool);
  }
};

}  // namespace

Runner& realRunner() {
  static RealRunner runner;
  return runner;
}

const Host& realHost() {
  static const Host host{};
  return host;
}

}  // namespace kolv::executil
