#include "collect/services.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/scripted_runner.h"

using namespace kolv;
using kolv::testing::ScriptedRunner;

namespace {

constexpr const char* kListing =
    "systemctl list-units --type=service --state=running | awk 'NR>1{print $1}' | head -n 5";

class ServicesTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("AGENT_SERVICES"); }
  ScriptedRunner runner;
};

void expectPlaceholder(const std::vector<collect::Service>& s) {
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, "N/A");
  EXPECT_FALSE(s[0].active);
  EXPECT_EQ(s[0].uptime, "");
  EXPECT_EQ(s[0].description, "");
}

TEST_F(ServicesTest, OffUnlessExactlyOnAndRunsNothing) {
  for (const char* value : {(const char*)nullptr, "ON", "1", "true", ""}) {
    if (value) {
      ::setenv("AGENT_SERVICES", value, 1);
    } else {
      ::unsetenv("AGENT_SERVICES");
    }
    expectPlaceholder(collect::Services(runner.host(), std::nullopt));
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(ServicesTest, ListsNamesWithoutServiceSuffix) {
  ::setenv("AGENT_SERVICES", "on", 1);
  runner.onOutput(kListing, "cron.service\n  ssh.service \nsession-2.scope\nminer.service\n\n");
  const auto s = collect::Services(runner.host(), std::nullopt);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].name, "cron");
  EXPECT_EQ(s[1].name, "ssh");
  EXPECT_EQ(s[2].name, "session-2.scope");
  EXPECT_EQ(s[3].name, "miner");
  for (const auto& svc : s) EXPECT_TRUE(svc.active);
  ASSERT_EQ(runner.calls().size(), 1u);
  EXPECT_EQ(runner.calls()[0].args[0], "-lc");
  EXPECT_EQ(runner.calls()[0].timeout, std::chrono::milliseconds(1500));
}

TEST_F(ServicesTest, FailingOrEmptyListingGivesPlaceholder) {
  ::setenv("AGENT_SERVICES", "on", 1);
  runner.onError(kListing, "exit status 1").onOutput(kListing, "  \n");
  expectPlaceholder(collect::Services(runner.host(), std::nullopt));
  expectPlaceholder(collect::Services(runner.host(), std::nullopt));
}

}  // namespace
