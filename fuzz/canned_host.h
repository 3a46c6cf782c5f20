#pragma once

// What every fuzz target shares: a host whose runner starts nothing and answers canned output, a
// connection that keeps what would have been sent, and the invariant check that turns a broken
// promise into a crash libFuzzer reports.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "executil/runner.h"
#include "wire/conn.h"
#include "wire/json.h"

namespace kolv::fuzz {

// Aborts with the message when cond is false, so the input is saved as a reproducer.
void require(bool cond, std::string_view what);

// Aborts unless v encodes (non-finite numbers as null) to text that decodes to valid JSON again
// and encodeChecked refuses it only for a non-finite number.
void requireSendable(const wire::json& v);

// The input split into a selector (its first byte, 0 for an empty input) and the rest.
struct Selected {
  uint8_t selector = 0;
  std::string_view rest;
};
Selected select(const uint8_t* data, size_t size);

// A runner that never starts a program: every run returns the same output (or fails with "exit
// status 1" when told to), and each command line is recorded.
class CannedRunner : public executil::Runner {
 public:
  explicit CannedRunner(std::string output = {}, bool ok = true);

  executil::RunResult run(const executil::Deadline& ctx, std::chrono::nanoseconds timeout,
                          const std::string& name, const std::vector<std::string>& args) override;

  // The number of runs so far.
  size_t calls() const;

 private:
  std::string output_;
  bool ok_;
  mutable std::mutex mu_;
  size_t calls_ = 0;
};

// A host with the runner and a private temporary root that holds only an empty tmp/.
executil::Host cannedHost(CannedRunner& runner);

// A connection that keeps every frame it is given.
class CaptureConn : public wire::Conn {
 public:
  bool writeText(std::string_view frame, std::string* err) override;
  std::vector<std::string> frames() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
};

}  // namespace kolv::fuzz
