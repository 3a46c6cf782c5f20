#include <gtest/gtest.h>
#include <stdlib.h>

#include "agent/handlers.h"
#include "agentupdate/update_test_support.h"
#include "support/fakes.h"
#include "support/scripted_runner.h"

namespace kolv::agent {
namespace {

class HandleUpdateAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"etc/systemd/system", "tmp", "run", "var/log"}) root_.mkdir(dir);
    files_.put("/files/kolv/kolv-agent", build_);
    files_.put("/files/kolv/kolv-agent-hive", hiveBuild_);
    ::setenv("KOLV_FILES_BASE", (files_.base() + "//").c_str(), 1);
    runner_.onOutput("systemctl daemon-reload", "");
    runner_.onOutput("systemctl start --no-block kolv-agent-update.service", "");
  }
  void TearDown() override { ::unsetenv("KOLV_FILES_BASE"); }

  const std::string build_ = testing::fakeElf("ubuntu");
  const std::string hiveBuild_ = testing::fakeElf("hive");
  testing::TempDir root_;
  testing::FileServer files_;
  testing::ScriptedRunner runner_;
  executil::Host host_ = runner_.host(root_.path());
};

TEST_F(HandleUpdateAgentTest, VariantIsEchoedOnlyWhenSentAsText) {
  struct Case {
    const char* name;
    wire::json variant;  // null: not sent
    const char* fetched;
  };
  const Case cases[] = {
      {"hive", "hive", "/files/kolv/kolv-agent-hive"},
      {"capitals fetch ubuntu but echo as sent", "HIVE", "/files/kolv/kolv-agent"},
      {"number", 1, "/files/kolv/kolv-agent"},
      {"missing", nullptr, "/files/kolv/kolv-agent"},
  };
  size_t served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool hive = std::string(c.fetched).ends_with("-hive");
    wire::json params = {{"expectedSha256", testing::sha256Hex(hive ? hiveBuild_ : build_)}};
    if (!c.variant.is_null()) params["variant"] = c.variant;

    const HandlerResult r = handleUpdateAgent(params, host_);
    ASSERT_FALSE(r.error.has_value()) << *r.error;
    ASSERT_EQ(files_.server().requests().size(), ++served);
    EXPECT_EQ(files_.server().requests().back().target, c.fetched);
    EXPECT_EQ(r.result["url"], files_.server().url(c.fetched));
    EXPECT_EQ(r.result["updating"], true);
    if (c.variant.is_string()) {
      EXPECT_EQ(r.result["variant"], c.variant);
    } else {
      EXPECT_FALSE(r.result.contains("variant"));
    }
  }
}

TEST_F(HandleUpdateAgentTest, FailureIsTheLaunchError) {
  const HandlerResult r = handleUpdateAgent(wire::json::object(), host_);
  EXPECT_EQ(r.error,
            "download failed: SHA256 mismatch: expected  got " + testing::sha256Hex(build_));
}

}  // namespace
}  // namespace kolv::agent
