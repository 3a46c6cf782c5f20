#include "agent/metrics_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/identity.h"
#include "wire/json.h"

using namespace kolv;

namespace {

agent::MetricsSnapshot sample() {
  agent::MetricsSnapshot m;
  m.cpuName = "AMD Ryzen 7 5800X";
  m.cpuLoad = 12.5;
  m.cpuPower = 65;  // whole number: written without a fraction
  m.topProcess = collect::TopProc{"xmrig", 97.3, std::nullopt};
  m.cpuHashrate = "5.12 KH/s";
  collect::GPUInfo busy;
  busy.name = "NVIDIA GeForce RTX 3080";
  busy.loadPct = 98;
  busy.tempC = 63;
  busy.powerW = 221.45;
  busy.processName = "/opt/miner/minerd";
  busy.processUpSec = 3600;
  busy.driver = "535.129.03";
  busy.cuda = "12.2";
  busy.hashrate = "125.4 TH/s";
  collect::GPUInfo idle;
  idle.name = "N/A";
  m.gpus = {busy, idle};
  m.services = {collect::Service{"N/A", false, "", ""}};
  m.net = {"192.168.1.20", "aa:bb:cc:dd:ee:ff", "", "76s"};
  m.board = {"ASUS", "PRIME"};
  m.ram = {"Kingston KHX3200", "31GB", "2.1GB"};
  m.ssd = {"Samsung", "916G", "120G", "750G"};
  return m;
}

TEST(MetricsPayload, ExactLayout) {
  agent::setAgentIdentity("v2.0.1", "ab12");
  const std::string got = wire::encode(agent::buildMetricsPayload(sample()));
  const std::string want =
      R"j({"agent":{"buildDate":"2026-06-14","label":"v2.0.1 (2026-06-14)","sha256":"ab12",)j"
      R"j("updateCapable":true,"variant":"ubuntu","version":"v2.0.1"},)j"
      R"j("cpu":{"hashrate":"5.12 KH/s","loadPct":12.5,"name":"AMD Ryzen 7 5800X","powerW":65,)j"
      R"j("topProcess":{"cpuPct":97.3,"name":"xmrig"}},)j"
      R"j("gpu":[{"cudaVersion":"12.2","driverVersion":"535.129.03","hashrate":"125.4 TH/s",)j"
      R"j("loadPct":98,"name":"NVIDIA GeForce RTX 3080","powerW":221.45,)j"
      R"j("process":{"name":"/opt/miner/minerd","uptimeSec":3600},"tempC":63},)j"
      R"j({"cudaVersion":"","driverVersion":"","hashrate":"","name":"N/A"}],)j"
      R"j("net":{"externalIp":"","localIp":"192.168.1.20","mac":"aa:bb:cc:dd:ee:ff","uptime":"76s"},)j"
      R"j("networkStatus":"online",)j"
      R"j("services":[{"active":false,"description":"","name":"N/A","uptime":""}],)j"
      R"j("systemInfo":{"motherboard":{"manufacturer":"ASUS","model":"PRIME"},)j"
      R"j("ram":{"model":"Kingston KHX3200","total":"31GB","used":"2.1GB"},)j"
      R"j("ssd":{"free":"750G","model":"Samsung","total":"916G","used":"120G"}}})j";
  EXPECT_EQ(got, want);
}

TEST(MetricsPayload, EmptyRigSendsEmptyArraysAndNoOptionalKeys) {
  agent::MetricsSnapshot m;
  m.cpuName = "N/A";
  const auto p = agent::buildMetricsPayload(m);
  EXPECT_TRUE(p["gpu"].is_array() && p["gpu"].empty());
  EXPECT_TRUE(p["services"].is_array() && p["services"].empty());
  EXPECT_EQ(wire::encode(p["cpu"]), R"({"name":"N/A"})");
}

TEST(MetricsPayload, NonFiniteValueFailsEncodingInsteadOfSendingNull) {
  auto m = sample();
  m.cpuTemp = std::numeric_limits<double>::quiet_NaN();
  std::string err;
  EXPECT_FALSE(wire::encodeChecked(agent::buildMetricsPayload(m), &err));
  EXPECT_EQ(err, "json: unsupported value: NaN");
}

TEST(FormatTopProcess, NilPartsAndRecord) {
  EXPECT_EQ(agent::formatTopProcess(std::nullopt), "<nil>");
  EXPECT_EQ(agent::formatTopProcess(collect::TopProc{"xmrig", 97.5, 120}), "{xmrig 97.5 120}");
  EXPECT_EQ(agent::formatTopProcess(collect::TopProc{"a b", std::nullopt, std::nullopt}),
            "{a b <nil> <nil>}");
}

}  // namespace
