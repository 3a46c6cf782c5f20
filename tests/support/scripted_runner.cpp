#include "support/scripted_runner.h"

namespace kolv::testing {

std::string RunCall::key() const {
  if (name == "bash" && args.size() == 2 && (args[0] == "-lc" || args[0] == "-c")) return args[1];
  std::string k = name;
  for (const auto& a : args) k += " " + a;
  return k;
}

ScriptedRunner::ScriptedRunner(const std::map<std::string, std::string>& outputs) {
  for (const auto& [key, output] : outputs) onOutput(key, output);
}

ScriptedRunner& ScriptedRunner::on(const std::string& key, executil::RunResult result) {
  std::lock_guard lock(mu_);
  answers_[key].push_back(std::move(result));
  return *this;
}

ScriptedRunner& ScriptedRunner::onOutput(const std::string& key, std::string output) {
  executil::RunResult r;
  r.output = std::move(output);
  return on(key, std::move(r));
}

ScriptedRunner& ScriptedRunner::onError(const std::string& key, std::string error,
                                        executil::ErrorKind kind) {
  executil::RunResult r;
  r.kind = kind;
  r.error = std::move(error);
  return on(key, std::move(r));
}

ScriptedRunner& ScriptedRunner::otherwise(
    std::function<executil::RunResult(const RunCall&)> fallback) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(fallback);
  return *this;
}

ScriptedRunner& ScriptedRunner::recordCalls(bool on) {
  std::lock_guard lock(mu_);
  record_ = on;
  return *this;
}

ScriptedRunner& ScriptedRunner::setInstalled(const std::string& tool,
                                             std::optional<bool> installed) {
  std::lock_guard lock(mu_);
  installed_[tool] = installed;
  return *this;
}

std::optional<bool> ScriptedRunner::installed(const std::string& tool) {
  std::lock_guard lock(mu_);
  const auto it = installed_.find(tool);
  return it == installed_.end() ? std::nullopt : it->second;
}

executil::RunResult ScriptedRunner::run(const executil::Deadline& deadline,
                                        std::chrono::nanoseconds timeout, const std::string& name,
                                        const std::vector<std::string>& args) {
  RunCall call{name, args, timeout, deadline};
  const std::string key = call.key();
  std::function<executil::RunResult(const RunCall&)> fallback;
  {
    std::lock_guard lock(mu_);
    if (record_) calls_.push_back(call);
    const auto it = answers_.find(key);
    if (it != answers_.end() && !it->second.empty()) {
      size_t& n = served_[key];
      const auto& list = it->second;
      const auto& r = list[n < list.size() ? n : list.size() - 1];
      ++n;
      return r;
    }
    fallback = fallback_;
  }
  if (fallback) return fallback(call);
  executil::RunResult r;
  r.kind = executil::ErrorKind::kProcess;
  r.error = "exit status 127";
  return r;
}

std::vector<RunCall> ScriptedRunner::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> ScriptedRunner::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.key());
  return out;
}

size_t ScriptedRunner::count(const std::string& key) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& c : calls_)
    if (c.key() == key) ++n;
  return n;
}

}  // namespace kolv::testing
