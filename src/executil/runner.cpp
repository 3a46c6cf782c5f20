#include "executil/runner.h"

namespace kolv::executil {
namespace {

class RealRunner final : public Runner {
 public:
  RunResult run(const Deadline& deadline, std::chrono::nanoseconds timeout, const std::string& name,
                const std::vector<std::string>& args) override {
    return Run(deadline, timeout, name, args);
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
