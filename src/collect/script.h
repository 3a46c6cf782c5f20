#pragma once

// How readers learn about the host: a script run by a login bash with its own time limit, capped by
// the caller's deadline.

#include <chrono>
#include <string>

#include "executil/runner.h"

namespace kolv::collect {

// Runs `bash -lc script`; the untrimmed standard output, or the empty text on any failure.
std::string runScript(const executil::Host& host, const executil::Deadline& deadline,
                      std::chrono::nanoseconds timeout, const std::string& script);

// The same run with its full result, for readers that look at the error.
executil::RunResult runScriptResult(const executil::Host& host, const executil::Deadline& deadline,
                                    std::chrono::nanoseconds timeout, const std::string& script);

// runScript, trimmed of surrounding white space.
std::string runScriptTrimmed(const executil::Host& host, const executil::Deadline& deadline,
                             std::chrono::nanoseconds timeout, const std::string& script);

}  // namespace kolv::collect
