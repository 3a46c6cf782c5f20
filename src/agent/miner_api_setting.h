#pragma once

// The miner API setting, resolved once at start: -miner-api, then KOLV_MINER_API, then "minerApi"
// in the configuration files, else on (the rig's own miners on loopback).

#include <optional>

#include "agent/config.h"
#include "agent/options.h"
#include "minerapi/settings.h"

namespace kolv::agent {

// The settings and the line that says where they came from. A bad variable or file value is
// logged and leaves the default; the option was checked by the option parser.
minerapi::Settings resolveMinerAPISetting(const Options& opt, const EnvLookup& env,
                                          const Config& cfg);

// Resolves the setting and hands it to the metrics ticks' reader.
void applyMinerAPISetting(const Options& opt, const EnvLookup& env, const Config& cfg);

}  // namespace kolv::agent
