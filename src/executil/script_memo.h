#pragma once

// What the readers of a metrics tick share. Within one tick, a script that several readers run
// (sensors for temperature and power, the HiveOS test, free, dmidecode, the miner searches) runs
// once and every reader gets its result. Across ticks, the answers of scripts that read facts
// which do not change while the rig runs (CPU and board model, GPU names) are kept for a while.
// Scripts are known by their exact text. A script built on a tool that is not installed gives the
// answer it gave the first time for as long as the tool stays missing.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "executil/run.h"

namespace kolv::executil {

class ScriptMemo {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit ScriptMemo(Now now = [] { return Clock::now(); });

  // A tick begins (dropping what the last one shared) or ends (dropping it too).
  void beginTick();
  void endTick();

  // The result a script gave earlier in this tick; nullopt outside a tick or when it did not run.
  std::optional<RunResult> shared(const std::string& script) const;
  // Shares a result for the rest of the tick. A run cut by its deadline is not shared: with a
  // longer limit, the next reader may still get an answer.
  void share(const std::string& script, const RunResult& result);

  // The output kept for a script when it is younger than maxAge.
  std::optional<std::string> kept(const std::string& script, std::chrono::nanoseconds maxAge) const;
  // Keeps a script's output. Only a good answer is kept: the callers pass successful runs with
  // text, never failures or empty output.
  void keep(const std::string& script, std::string output);
  // Forgets one kept script (its fact changed), or every one, the answers kept while a tool was
  // missing included (after a reconnect).
  void forget(const std::string& script);
  void forgetKept();

  // The result a script gave while the tool it is built on was not installed. Such a script
  // answers the same way each time the tool is missing, so its result stands for as long as the
  // caller finds the tool still missing; the caller forgets it once the tool is there.
  std::optional<RunResult> whileMissing(const std::string& script) const;
  // Keeps that result (a run cut by its deadline is not kept).
  void keepWhileMissing(const std::string& script, const RunResult& result);
  void forgetWhileMissing(const std::string& script);

 private:
  struct Kept {
    std::string output;
    Clock::time_point at;
  };
  const Now now_;
  mutable std::mutex mu_;
  bool inTick_ = false;
  std::map<std::string, RunResult> shared_;
  std::map<std::string, Kept> kept_;
  std::map<std::string, RunResult> whileMissing_;
};

// Begins a tick on a memo (when there is one) and ends it on every way out.
class MemoTick {
 public:
  explicit MemoTick(ScriptMemo* memo) : memo_(memo) {
    if (memo_) memo_->beginTick();
  }
  ~MemoTick() {
    if (memo_) memo_->endTick();
  }
  MemoTick(const MemoTick&) = delete;
  MemoTick& operator=(const MemoTick&) = delete;

 private:
  ScriptMemo* memo_;
};

}  // namespace kolv::executil
