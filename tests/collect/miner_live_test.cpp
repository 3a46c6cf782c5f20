// Runs the miner readers against the real host. Only meaningful inside the end-to-end script
// tests/e2e/miner_screen_test.sh, which starts a screen-run miner in a private mount namespace
// and names its session in KOLV_LIVE_SCREEN_SESSION; skipped everywhere else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "collect/miner.h"

namespace kolv::collect {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

const char* liveSession() {
  const char* s = std::getenv("KOLV_LIVE_SCREEN_SESSION");
  return s && *s ? s : nullptr;
}

TEST(MinerLive, ScreenMinerFoundAndItsLogRead) {
  const char* session = liveSession();
  if (!session) GTEST_SKIP() << "needs a screen-run miner (tests/e2e/miner_screen_test.sh)";
  const std::string last =
      std::getenv("KOLV_LIVE_LAST_LINE") ? std::getenv("KOLV_LIVE_LAST_LINE") : "";

  const auto t = ResolveMinerTarget(executil::realHost(), std::nullopt, "gpu");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->kind, "screen");
  EXPECT_EQ(t->screenName, session);
  EXPECT_EQ(t->processHint, "alpha");

  const auto logs = FetchMinerLogs(executil::realHost(), std::nullopt, session, 5);
  ASSERT_TRUE(logs.lines.has_value());
  EXPECT_EQ(logs.source, std::string("screen:") + session);
  EXPECT_EQ(logs.service, session);
  // The window's blank rows below the cursor count towards the tail, so up to 5 text lines.
  ASSERT_FALSE(logs.lines->empty());
  EXPECT_LE(logs.lines->size(), 5u);
  EXPECT_EQ(logs.lines->back(), last);

  // The miner's per-GPU status lines reach the GPU hashrate table.
  EXPECT_THAT(GPUHashratesFromLogs(executil::realHost(), std::nullopt, 2),
              ElementsAre(Pair(0, "1.740 TH/s"), Pair(1, "1.520 TH/s")));
}

}  // namespace
}  // namespace kolv::collect
