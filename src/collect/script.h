#pragma once

// How readers learn about the host: a script run by a login bash with its own time limit, capped by
// the caller's deadline. With the host's memo (a metrics tick's), a script text runs once per tick
// and its result is shared by every reader that asks for it.

#include <chrono>
#include <string>
#include <string_view>

#include "executil/runner.h"

namespace kolv::collect {

// How long a kept fact (runScriptKept) is trusted before it is read again.
inline constexpr auto kFactAge = std::chrono::minutes(30);

// `tool`, when given, names the program a script is built on (its first command): while that
// program is not installed the script always answers the same way, so with the host's memo its
// answer is given again without a run for as long as the runner finds the program still missing,
// which it looks up at each call. A script that goes through sudo is always run (sudo searches a
// path of its own).

// Runs `bash -lc script`; the untrimmed standard output, or the empty text on any failure.
std::string runScript(const executil::Host& host, const executil::Deadline& deadline,
                      std::chrono::nanoseconds timeout, const std::string& script,
                      std::string_view tool = {});

// The same run with its full result, for readers that look at the error.
executil::RunResult runScriptResult(const executil::Host& host, const executil::Deadline& deadline,
                                    std::chrono::nanoseconds timeout, const std::string& script,
                                    std::string_view tool = {});

// runScript, trimmed of surrounding white space.
std::string runScriptTrimmed(const executil::Host& host, const executil::Deadline& deadline,
                             std::chrono::nanoseconds timeout, const std::string& script,
                             std::string_view tool = {});

// runScriptTrimmed for a reading that must be taken anew each time (a counter sampled twice):
// never shared within the tick.
std::string runScriptSample(const executil::Host& host, const executil::Deadline& deadline,
                            std::chrono::nanoseconds timeout, const std::string& script);

// runScript for a fact that does not change while the rig runs: with the host's memo, a good
// answer (a successful run with text) is kept and given again for maxAge; a failed or empty one
// is never kept (though while its tool is missing, it is not asked again).
std::string runScriptKept(const executil::Host& host, const executil::Deadline& deadline,
                          std::chrono::nanoseconds timeout, const std::string& script,
                          std::string_view tool = {}, std::chrono::nanoseconds maxAge = kFactAge);
std::string runScriptKeptTrimmed(const executil::Host& host, const executil::Deadline& deadline,
                                 std::chrono::nanoseconds timeout, const std::string& script,
                                 std::string_view tool = {},
                                 std::chrono::nanoseconds maxAge = kFactAge);

// True when the host's memo keeps facts (a metrics tick's host, unless the former way is asked
// for).
bool keepsFacts(const executil::Host& host);

// Drops a kept answer, so the next runScriptKept reads the fact again.
void forgetKept(const executil::Host& host, const std::string& script);

// Keeps value under name (a fact read without a script) and tells whether it differs from the
// value kept before; false the first time and without the host's memo.
bool keptFactChanged(const executil::Host& host, const std::string& name, const std::string& value);

// The script as the agent runs it: an agent that already runs as root calls the tool itself
// rather than through `sudo ` or `sudo -n ` (same output, and no journal entry per call).
std::string asRoot(std::string_view script);
// asRoot with the agent's rights given, for tests.
std::string asRoot(std::string_view script, bool root);

}  // namespace kolv::collect
