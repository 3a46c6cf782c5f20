#include <gtest/gtest.h>

#include "agent/miner_api_setting.h"
#include "support/fakes.h"

namespace kolv::agent {
namespace {

EnvLookup envWith(std::string value) {
  return [value](const char* name) { return std::string(name) == "KOLV_MINER_API" ? value : ""; };
}

// Option, then the variable, then the files, else on; a bad variable or file value is logged
// and leaves the default rather than keeping the rig's other figures from the backend.
TEST(MinerAPISetting, PrecedenceAndFallback) {
  Options opt;
  Config cfg;
  cfg.minerApi = "off";
  EXPECT_FALSE(resolveMinerAPISetting(opt, envWith(""), cfg).enabled);
  auto s = resolveMinerAPISetting(opt, envWith("trex@127.0.0.1:4067"), cfg);
  EXPECT_TRUE(s.enabled);
  ASSERT_EQ(s.endpoints.size(), 1u);
  EXPECT_EQ(s.endpoints[0].dialect->name, "trex");
  opt.minerApi = "off";
  EXPECT_FALSE(resolveMinerAPISetting(opt, envWith("127.0.0.1:4067"), cfg).enabled);

  testing::LogCapture log;
  s = resolveMinerAPISetting(Options{}, envWith("127.0.0.1:4067,rig:1"), cfg);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.endpoints.empty());
  EXPECT_TRUE(log.contains(
      R"(WARNING: miner API setting "127.0.0.1:4067,rig:1" (KOLV_MINER_API) ignored: the host of )"
      R"("rig:1" is not an IP address; reading the rig's own miners)"));
  // An address off the rig is read only when written out, and said so.
  resolveMinerAPISetting(Options{}, envWith("10.0.0.5:4067"), Config{});
  EXPECT_TRUE(log.contains(
      "INFO: miner API 10.0.0.5:4067 is not on this rig: its figures are read over the network"));
}

}  // namespace
}  // namespace kolv::agent
