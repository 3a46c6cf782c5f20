#pragma once

// What every fuzz target shares beside the test kit (support/): a host whose runner answers canned
// output, and the invariant check that turns a broken promise into a crash libFuzzer reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "executil/runner.h"
#include "support/scripted_runner.h"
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

// Makes the runner answer every run with the same output (or fail with "exit status 1" when ok is
// false), and gives a host with it and a private temporary root that holds only an empty tmp/.
executil::Host cannedHost(testing::ScriptedRunner& runner, std::string output = {}, bool ok = true);

}  // namespace kolv::fuzz
