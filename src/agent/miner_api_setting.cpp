#include "agent/miner_api_setting.h"

#include "minerapi/tick_reader.h"
#include "util/log.h"
#include "util/text.h"

namespace kolv::agent {

minerapi::Settings resolveMinerAPISetting(const Options& opt, const EnvLookup& env,
                                          const Config& cfg) {
  const auto [text, from] =
      settingText(opt.minerApi, "miner-api", env, "KOLV_MINER_API", cfg.minerApi, "minerApi");
  std::string why;
  auto settings = minerapi::parseSettings(text, &why);
  if (!settings) {
    util::logf("WARNING: miner API setting {} ({}) ignored: {}; reading the rig's own miners",
               util::quote(text), from, why);
    return {};
  }
  if (!settings->enabled) util::logf("INFO: miner APIs are not read ({} is off)", from);
  for (const auto& e : settings->endpoints) {
    // Like the scrape endpoint: an address off the rig only when written out, and said so.
    if (!minerapi::isLoopback(e.at)) {
      util::logf("INFO: miner API {} is not on this rig: its figures are read over the network",
                 e.at.text());
    }
  }
  return *settings;
}

void applyMinerAPISetting(const Options& opt, const EnvLookup& env, const Config& cfg) {
  minerapi::tickReader().configure(resolveMinerAPISetting(opt, env, cfg));
}

}  // namespace kolv::agent
