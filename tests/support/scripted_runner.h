#pragma once

// A Runner for tests, benchmarks and fuzz targets: it never starts a program. It answers runs from
// a script table keyed by the exact command text and records every call, so a test proves the
// exact scripts, their order, and that nothing else ran.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "executil/runner.h"

namespace kolv::testing {

struct RunCall {
  std::string name;
  std::vector<std::string> args;
  std::chrono::nanoseconds timeout;
  executil::Deadline deadline;

  // "bash -lc SCRIPT" and "bash -c SCRIPT" give SCRIPT; anything else "name arg1 arg2 ...".
  std::string key() const;
};

class ScriptedRunner : public executil::Runner {
 public:
  // Starts with one output answer per key of the table.
  explicit ScriptedRunner(const std::map<std::string, std::string>& outputs = {});

  // The answer for an exact key (see RunCall::key). Several answers for one key are given in turn;
  // the last one repeats.
  ScriptedRunner& on(const std::string& key, executil::RunResult result);
  ScriptedRunner& onOutput(const std::string& key, std::string output);
  ScriptedRunner& onError(const std::string& key, std::string error,
                          executil::ErrorKind kind = executil::ErrorKind::kProcess);
  // Called for keys without an answer; by default they fail with "exit status 127".
  ScriptedRunner& otherwise(std::function<executil::RunResult(const RunCall&)> fallback);
  // Off, no call is kept (calls(), keys() and count() stay empty), so a benchmark's runner costs
  // the same on its millionth run as on its first.
  ScriptedRunner& recordCalls(bool on);
  // What installed(tool) answers: by default nullopt (cannot tell), as a runner that does not
  // know the scripts' search path.
  ScriptedRunner& setInstalled(const std::string& tool, std::optional<bool> installed);

  executil::RunResult run(const executil::Deadline& deadline, std::chrono::nanoseconds timeout,
                          const std::string& name, const std::vector<std::string>& args) override;
  std::optional<bool> installed(const std::string& tool) override;

  std::vector<RunCall> calls() const;
  std::vector<std::string> keys() const;  // the keys of every call, in order
  size_t count(const std::string& key) const;

  // A Host with this runner and the given file root.
  executil::Host host(std::string root = "") { return executil::Host{this, std::move(root)}; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<executil::RunResult>> answers_;
  std::map<std::string, size_t> served_;
  std::function<executil::RunResult(const RunCall&)> fallback_;
  bool record_ = true;
  std::vector<RunCall> calls_;
  std::map<std::string, std::optional<bool>> installed_;
};

}  // namespace kolv::testing
