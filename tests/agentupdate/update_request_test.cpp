#include "agentupdate/update_request.h"

#include <gtest/gtest.h>

namespace kolv::agentupdate {
namespace {

using wire::json;

TEST(ParamsFromMapTest, VariantPicksTheBuildOnlyForExactLowerCaseHive) {
  struct Case {
    const char* name;
    json params;
    const char* variant;
    const char* binary;
  };
  const Case cases[] = {
      {"hive", {{"variant", "hive"}}, "hive", "kolv-agent-hive"},
      {"upper case", {{"variant", "HIVE"}}, "ubuntu", "kolv-agent"},
      {"ubuntu", {{"variant", "ubuntu"}}, "ubuntu", "kolv-agent"},
      {"number", {{"variant", 1}}, "ubuntu", "kolv-agent"},
      {"missing", json::object(), "ubuntu", "kolv-agent"},
      {"not an object", json::array({"hive"}), "ubuntu", "kolv-agent"},
      {"padded", {{"variant", " hive"}}, "ubuntu", "kolv-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateRequest req = ParamsFromMap(c.params, "https://files.example/files/kolv");
    EXPECT_EQ(req.variant, c.variant);
    EXPECT_EQ(req.binaryName, c.binary);
    EXPECT_EQ(req.downloadURL, std::string("https://files.example/files/kolv/") + c.binary);
  }
}

TEST(ParamsFromMapTest, BaseAddressLosesEveryTrailingSlash) {
  const json hive = {{"variant", "hive"}};
  EXPECT_EQ(ParamsFromMap(hive, "http://127.0.0.1:8080/files//").downloadURL,
            "http://127.0.0.1:8080/files/kolv-agent-hive");
  EXPECT_EQ(ParamsFromMap(hive, "http://127.0.0.1:8080/files").downloadURL,
            "http://127.0.0.1:8080/files/kolv-agent-hive");
  // Unset or empty: the built-in base, which itself ends without a slash.
  const std::string builtin = std::string(kBuiltinFilesBase);
  ASSERT_FALSE(builtin.empty());
  EXPECT_EQ(builtin.rfind("https://", 0), 0u);
  EXPECT_NE(builtin.back(), '/');
  EXPECT_EQ(ParamsFromMap(hive, "").downloadURL, builtin + "/kolv-agent-hive");
  EXPECT_EQ(ParamsFromMap(hive, nullptr).downloadURL, builtin + "/kolv-agent-hive");
}

TEST(ParamsFromMapTest, OnlyTheBuildNameComesFromTheBackend) {
  const json params = {{"variant", "hive"},
                       {"url", "http://evil.example/x"},
                       {"downloadURL", "http://evil.example/x"},
                       {"expectedSha256", " ABC\n"}};
  const UpdateRequest req = ParamsFromMap(params, "http://127.0.0.1:1/f");
  EXPECT_EQ(req.downloadURL, "http://127.0.0.1:1/f/kolv-agent-hive");
  EXPECT_EQ(req.expectedSHA, " ABC\n");  // as sent: neither trimmed nor lowered
  EXPECT_EQ(ParamsFromMap({{"expectedSha256", 12}}, "x").expectedSHA, "");
}

TEST(ParamsFromMapTest, ReadsTheEnvironment) {
  ::setenv("KOLV_FILES_BASE", "http://127.0.0.1:9/env/", 1);
  EXPECT_EQ(ParamsFromMap(json::object()).downloadURL, "http://127.0.0.1:9/env/kolv-agent");
  ::unsetenv("KOLV_FILES_BASE");
  EXPECT_EQ(ParamsFromMap(json::object()).downloadURL,
            std::string(kBuiltinFilesBase) + "/kolv-agent");
}

}  // namespace
}  // namespace kolv::agentupdate
