#pragma once

// One funnel for the bodies whose failure must end only themselves (a thread's loop, one message,
// one tick): whatever escapes is logged alike, and nothing reaches std::terminate.

#include <exception>
#include <string_view>
#include <utility>

namespace kolv::util {

inline constexpr std::string_view kUnknownFailure = "unknown failure";

// Logs "ERROR: <what>: <reason>"; never throws, so it is safe inside a catch handler.
void logEscaped(std::string_view what, std::string_view reason) noexcept;

// Runs body; when anything escapes it, logs "ERROR: <what>: <e.what()>" for a std::exception and
// "ERROR: <what>: <unknown>" otherwise, and returns false.
template <class F>
bool logEscapes(std::string_view what, F&& body, std::string_view unknown = kUnknownFailure) {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const std::exception& e) {
    logEscaped(what, e.what());
  } catch (...) {
    logEscaped(what, unknown);
  }
  return false;
}

}  // namespace kolv::util
