#include <gtest/gtest.h>

#include "minerapi/dialect.h"
#include "util/file.h"

using namespace kolv::minerapi;

namespace {

const std::string kFixtures = std::string(KOLV_FIXTURES_DIR) + "/minerapi/";

std::string fixture(const std::string& name) {
  const auto text = kolv::util::readFile(kFixtures + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

// Each fixture is written from the miner's documented answer; the figures below are worked out
// from the fixture by hand, in H/s.
TEST(MinerAPIDialects, EachFixtureReadsInTheAgentsUnits) {
  struct Case {
    const char* file;
    Request request;
    const char* dialect;
    const char* version;
    std::optional<double> cpu, total;
    uint64_t accepted, rejected;
    std::vector<std::optional<double>> speeds;
    std::vector<std::optional<PciAddress>> buses;
  };
  const auto bus = [](int64_t b, int64_t d = -1, int64_t f = -1, int64_t dom = -1) {
    return std::optional<PciAddress>(PciAddress{dom, b, d, f});
  };
  const std::vector<Case> cases = {
      {"xmrig.json", "/2/summary", "xmrig", "6.21.0", 13698.87, std::nullopt, 412, 3, {}, {}},
      {"lolminer.json",
       "/summary",
       "lolminer",
       "lolMiner 1.82",
       std::nullopt,
       81.7e6,
       230,
       2,
       {20.5e6, 61.2e6},
       {bus(2, 0, 0), bus(1, 0, 0)}},
      {"trex.json",
       "/summary",
       "trex",
       "0.26.8",
       std::nullopt,
       55.4e6,
       1520,
       4,
       {25.2e6, 30.2e6},
       {bus(1, -1, -1, 0), bus(2, -1, -1, 0)}},
      {"gminer.json",
       "/stat",
       "gminer",
       "GMiner 3.44",
       std::nullopt,
       55e6,
       300,
       2,
       {25e6, 30e6},
       {bus(1, 0, 0, 0), bus(2, 0, 0, 0)}},
      {"nbminer.json",
       "/api/v1/status",
       "nbminer",
       "42.3",
       std::nullopt,
       55e6,
       215,
       1,
       {24e6, 31e6},
       {bus(2), bus(1)}},
      {"srbminer.json",
       "/",
       "srbminer",
       "2.4.8",
       std::nullopt,
       4250.5,
       77,
       1,
       {1850.5, 2400.0},
       {bus(0x0d, 0, 0), bus(3, 0, 0)}},
      {"rigel.json",
       "/stat",
       "rigel",
       "1.19.1",
       std::nullopt,
       55e6,
       320,
       2,
       {24e6, 31e6},
       {bus(2, 0, 0), bus(1, 0, 0)}},
      {"bzminer.json",
       "/status",
       "bzminer",
       "21.5.3",
       std::nullopt,
       2.4e9,
       270,
       1,
       {1.1e9, 1.3e9},
       {bus(1), bus(2)}},
      {"teamredminer.txt",
       R"({"command":"summary+devs"})",
       "teamredminer",
       "TeamRedMiner 0.10.21",
       std::nullopt,
       58.2e6,
       410,
       3,
       {30.2e6, 28e6},
       {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string why;
    const auto r = readAnswer(c.request, fixture(c.file), nullptr, &why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->dialect, c.dialect);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->cpuHashesPerSecond.has_value(), c.cpu.has_value());
    if (c.cpu && r->cpuHashesPerSecond) EXPECT_DOUBLE_EQ(*r->cpuHashesPerSecond, *c.cpu);
    EXPECT_EQ(r->totalHashesPerSecond.has_value(), c.total.has_value());
    if (c.total && r->totalHashesPerSecond) EXPECT_NEAR(*r->totalHashesPerSecond, *c.total, 1e-3);
    EXPECT_EQ(r->accepted, c.accepted);
    EXPECT_EQ(r->rejected, c.rejected);
    ASSERT_EQ(r->devices.size(), c.speeds.size());
    for (size_t i = 0; i < c.speeds.size(); ++i) {
      ASSERT_TRUE(r->devices[i].hashesPerSecond) << i;
      EXPECT_NEAR(*r->devices[i].hashesPerSecond, *c.speeds[i], 1e-3) << i;
      EXPECT_EQ(r->devices[i].bus, c.buses[i]) << i;
      EXPECT_EQ(r->devices[i].index, i);
    }
  }
}

// The same path is served by several miners: the shape decides, and another dialect's answer is
// never read as this one's.
TEST(MinerAPIDialects, ShapeNotPathDecides) {
  std::string why;
  const auto trex = readAnswer("/summary", fixture("trex.json"), nullptr, &why);
  ASSERT_TRUE(trex);
  EXPECT_EQ(trex->dialect, "trex");
  EXPECT_FALSE(readAnswer("/summary", fixture("trex.json"), findDialect("lolminer"), &why));
  EXPECT_FALSE(readAnswer("/stat", fixture("lolminer.json"), nullptr, &why));
  EXPECT_EQ(why, "the answer is not a known miner's");
  // xmrig names a missing 60-second figure null: the 10-second one stands in.
  const auto young = readAnswer(
      "/1/summary", R"({"hashrate":{"total":[850.5,null,null]},"results":{}})", nullptr, &why);
  ASSERT_TRUE(young);
  EXPECT_EQ(young->cpuHashesPerSecond, 850.5);
}

// Outside input: broken or hostile answers give no figure, never a wrong one, and never crash.
TEST(MinerAPIDialects, HostileAnswersGiveNoFigure) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<std::pair<Request, std::string>> cases = {
      {"/summary", ""},
      {"/summary", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"},
      {"/summary", "<html><body>404 Not Found</body></html>"},
      {"/summary", deep},
      {"/summary", R"({"gpus":[{"hashrate":NaN}],"accepted_count":1,"hashrate":NaN})"},
      {"/summary", R"({"gpus":[{"hashrate":"25000000"}],"accepted_count":1,"hashrate":"1"})"},
      {"/summary", R"({"gpus":[{"hashrate":-5}],"accepted_count":1,"hashrate":-5})"},
      {"/summary", R"({"gpus":[{"hashrate":1e300}],"accepted_count":1,"hashrate":1e999})"},
      {"/summary", R"({"gpus":[[[[1]]]],"accepted_count":[[1]],"hashrate":[[1]]})"},
      {"/summary", R"({"Algorithms":[{"Performance_Unit":"bananas/s","Total_Performance":5,)"
                   R"("Worker_Performance":[5]}],"Workers":[{}]})"},
      {"/2/summary", R"({"hashrate":{"total":[null,null,null]},"results":{}})"},
      {"/2/summary", R"({"hashrate":{"total":"fast"},"results":{}})"},
      {"/stat", R"({"devices":{"speed":1},"total_accepted_shares":1})"},
      {R"({"command":"summary+devs"})", R"({"SUMMARY":[{"KHS 30s":"58200"}]})"},
  };
  for (const auto& [request, body] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    std::string why;
    EXPECT_FALSE(readAnswer(request, body, nullptr, &why));
    EXPECT_FALSE(why.empty());
  }
  // A share count that is not a count is left out; the speeds beside it still count.
  std::string why;
  const auto r = readAnswer(
      "/summary",
      R"({"gpus":[{"hashrate":5,"shares":{"accepted_count":-1}}],"accepted_count":1.5,"hashrate":5})",
      nullptr, &why);
  ASSERT_TRUE(r) << why;
  EXPECT_FALSE(r->accepted);
  EXPECT_FALSE(r->devices.at(0).accepted);
}

}  // namespace
