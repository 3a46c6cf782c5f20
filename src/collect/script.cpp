#include "collect/script.h"

#include <unistd.h>

#include "executil/login_env.h"
#include "executil/script_memo.h"
#include "util/text.h"

namespace kolv::collect {
namespace {

// The host's memo, unless the former way of running scripts is asked for.
executil::ScriptMemo* memoOf(const executil::Host& host) {
  return host.memo && !executil::loginShellPerScript() ? host.memo : nullptr;
}

executil::RunResult runFresh(const executil::Host& host, const executil::Deadline& deadline,
                             std::chrono::nanoseconds timeout, const std::string& script) {
  return host.run(deadline, timeout, "bash", {"-lc", script});
}

}  // namespace

executil::RunResult runScriptResult(const executil::Host& host, const executil::Deadline& deadline,
                                    std::chrono::nanoseconds timeout, const std::string& script,
                                    std::string_view tool) {
  executil::ScriptMemo* memo = memoOf(host);
  if (!memo) return runFresh(host, deadline, timeout, script);
  if (auto r = memo->shared(script)) return std::move(*r);
  const bool needsTool = !tool.empty() && script.find("sudo") == std::string::npos;
  const auto missing = [&] { return host.runner->installed(std::string(tool)) == false; };
  const bool wasMissing = needsTool && missing();
  if (wasMissing) {
    if (auto r = memo->whileMissing(script)) return std::move(*r);
  } else if (needsTool) {
    memo->forgetWhileMissing(script);
  }
  auto r = runFresh(host, deadline, timeout, script);
  memo->share(script, r);
  // Installed while it ran: that answer may already be the tool's own.
  if (wasMissing && missing()) memo->keepWhileMissing(script, r);
  return r;
}

std::string runScript(const executil::Host& host, const executil::Deadline& deadline,
                      std::chrono::nanoseconds timeout, const std::string& script,
                      std::string_view tool) {
  auto r = runScriptResult(host, deadline, timeout, script, tool);
  return r.ok() ? std::move(r.output) : std::string();
}

std::string runScriptTrimmed(const executil::Host& host, const executil::Deadline& deadline,
                             std::chrono::nanoseconds timeout, const std::string& script,
                             std::string_view tool) {
  return std::string(util::trimSpace(runScript(host, deadline, timeout, script, tool)));
}

std::string runScriptSample(const executil::Host& host, const executil::Deadline& deadline,
                            std::chrono::nanoseconds timeout, const std::string& script) {
  auto r = runFresh(host, deadline, timeout, script);
  return r.ok() ? std::string(util::trimSpace(r.output)) : std::string();
}

std::string runScriptKept(const executil::Host& host, const executil::Deadline& deadline,
                          std::chrono::nanoseconds timeout, const std::string& script,
                          std::string_view tool, std::chrono::nanoseconds maxAge) {
  executil::ScriptMemo* memo = memoOf(host);
  if (memo) {
    if (auto kept = memo->kept(script, maxAge)) return std::move(*kept);
  }
  std::string out = runScript(host, deadline, timeout, script, tool);
  if (memo && !util::trimSpace(out).empty()) memo->keep(script, out);
  return out;
}

std::string runScriptKeptTrimmed(const executil::Host& host, const executil::Deadline& deadline,
                                 std::chrono::nanoseconds timeout, const std::string& script,
                                 std::string_view tool, std::chrono::nanoseconds maxAge) {
  return std::string(util::trimSpace(runScriptKept(host, deadline, timeout, script, tool, maxAge)));
}

bool keepsFacts(const executil::Host& host) {
  return memoOf(host) != nullptr;
}

void forgetKept(const executil::Host& host, const std::string& script) {
  if (host.memo) host.memo->forget(script);
}

bool keptFactChanged(const executil::Host& host, const std::string& name,
                     const std::string& value) {
  executil::ScriptMemo* memo = memoOf(host);
  if (!memo) return false;
  const auto before = memo->kept(name, std::chrono::nanoseconds::max());
  memo->keep(name, value);
  return before && *before != value;
}

std::string asRoot(std::string_view script, bool root) {
  if (!root) return std::string(script);
  return util::replaceAll(util::replaceAll(script, "sudo -n ", ""), "sudo ", "");
}

std::string asRoot(std::string_view script) {
  return asRoot(script, ::geteuid() == 0 && !executil::loginShellPerScript());
}

}  // namespace kolv::collect
