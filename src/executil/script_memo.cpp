#include "executil/script_memo.h"

namespace kolv::executil {

ScriptMemo::ScriptMemo(Now now) : now_(std::move(now)) {}

void ScriptMemo::beginTick() {
  std::lock_guard lock(mu_);
  shared_.clear();
  inTick_ = true;
}

void ScriptMemo::endTick() {
  std::lock_guard lock(mu_);
  shared_.clear();
  inTick_ = false;
}

std::optional<RunResult> ScriptMemo::shared(const std::string& script) const {
  std::lock_guard lock(mu_);
  const auto it = shared_.find(script);
  if (it == shared_.end()) return std::nullopt;
  return it->second;
}

void ScriptMemo::share(const std::string& script, const RunResult& result) {
  if (result.kind == ErrorKind::kDeadline) return;
  std::lock_guard lock(mu_);
  if (inTick_) shared_.insert_or_assign(script, result);
}

std::optional<std::string> ScriptMemo::kept(const std::string& script,
                                            std::chrono::nanoseconds maxAge) const {
  std::lock_guard lock(mu_);
  const auto it = kept_.find(script);
  if (it == kept_.end() || now_() - it->second.at >= maxAge) return std::nullopt;
  return it->second.output;
}

void ScriptMemo::keep(const std::string& script, std::string output) {
  std::lock_guard lock(mu_);
  kept_.insert_or_assign(script, Kept{std::move(output), now_()});
}

void ScriptMemo::forget(const std::string& script) {
  std::lock_guard lock(mu_);
  kept_.erase(script);
}

void ScriptMemo::forgetKept() {
  std::lock_guard lock(mu_);
  kept_.clear();
  whileMissing_.clear();
}

std::optional<RunResult> ScriptMemo::whileMissing(const std::string& script) const {
  std::lock_guard lock(mu_);
  const auto it = whileMissing_.find(script);
  if (it == whileMissing_.end()) return std::nullopt;
  return it->second;
}

void ScriptMemo::keepWhileMissing(const std::string& script, const RunResult& result) {
  if (result.kind == ErrorKind::kDeadline) return;
  std::lock_guard lock(mu_);
  whileMissing_.insert_or_assign(script, result);
}

void ScriptMemo::forgetWhileMissing(const std::string& script) {
  std::lock_guard lock(mu_);
  whileMissing_.erase(script);
}

}  // namespace kolv::executil
