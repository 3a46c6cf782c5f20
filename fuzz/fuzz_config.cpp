// The agent's settings from outside: the configuration file decoder (and its writer, which must
// give the same record back), the command-line options with the interval parser, and the interval
// from the environment. The first byte picks the part.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/json_fields.h"
#include "agent/options.h"
#include "canned_host.h"
#include "util/text.h"

namespace {

using namespace kolv;

void configFile(std::string_view text) {
  agent::Config cfg;
  agent::decodeConfig(text, &cfg);
  // What the agent saves must read back as the same record.
  agent::Config back;
  agent::decodeConfig(agent::encodeConfig(cfg), &back);
  fuzz::require(back.ws == cfg.ws && back.token == cfg.token && back.machine == cfg.machine &&
                    back.interval == cfg.interval,
                "the saved configuration reads back differently");
  for (std::string_view field : {"ws", "token", "machine", "interval"}) {
    fuzz::require(agent::keyMatchesField(field, field), "a field name does not match itself");
    if (agent::keyMatchesField(text, field)) {
      // Folding changes a letter into at most three bytes (the Kelvin sign).
      fuzz::require(text.size() >= field.size() && text.size() <= 3 * field.size(),
                    "a key of implausible length matched a field");
    }
  }
}

// The arguments are the input's NUL-separated pieces.
void commandLine(std::string_view text) {
  std::vector<std::string> args;
  if (!text.empty()) args = util::split(text, std::string_view("\0", 1));
  const auto res = agent::parseOptions(args);
  fuzz::require(res.options.interval.count() >= 0 && res.options.interval.count() <= INT_MAX,
                "interval outside 0..INT_MAX");
  if (res.exit) {
    fuzz::require(res.status == 0 || res.status == 2, "exit status other than 0 or 2");
    fuzz::require(!res.output.empty(), "exit without a message");
  } else {
    fuzz::require(res.status == 0 && res.output.empty(), "output without an exit");
    fuzz::require(res.rest.size() <= args.size(), "more remaining arguments than given");
    for (size_t i = 0; i < res.rest.size(); ++i) {
      fuzz::require(res.rest[i] == args[args.size() - res.rest.size() + i],
                    "remaining arguments are not the tail of the command line");
    }
  }
}

void environment(std::string_view text) {
  const std::string value(text);
  const agent::EnvLookup env = [&value](const char* name) {
    return std::string_view(name) == "QUON_AGENT_INTERVAL" ? value : std::string();
  };
  const auto cfg = agent::loadConfig(std::nullopt, "/nonexistent/kolv-fuzz", env);
  fuzz::require(cfg.interval.count() >= 1, "interval below one second");
  if (const auto n = util::leadingInt(value); n && *n > 0) {
    fuzz::require(cfg.interval.count() == *n, "a positive interval was not taken");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = fuzz::select(data, size);
  switch (in.selector % 3) {
    case 0:
      configFile(in.rest);
      break;
    case 1:
      commandLine(in.rest);
      break;
    default:
      environment(in.rest);
      break;
  }
  return 0;
}
