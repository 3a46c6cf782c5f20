#include <gtest/gtest.h>

#include "minerapi/pci_address.h"
#include "minerapi/placement.h"
#include "minerapi/rate_text.h"

using namespace kolv::minerapi;

namespace {

TEST(MinerAPIPci, FormsMinersPrint) {
  const std::vector<std::pair<const char*, std::optional<PciAddress>>> cases = {
      {"0000:01:00.0", PciAddress{0, 1, 0, 0}},
      {"00000000:0D:00.0", PciAddress{0, 0x0d, 0, 0}},
      {"01:00.0", PciAddress{-1, 1, 0, 0}},
      {"1:0.0", PciAddress{-1, 1, 0, 0}},
      {"1:0", PciAddress{-1, 1, 0, 0}},
      {"0d:00.1", PciAddress{-1, 0x0d, 0, 1}},
      {"38", PciAddress{-1, 38, -1, -1}},
      {"0a", PciAddress{-1, 10, -1, -1}},
      {" 3 ", PciAddress{-1, 3, -1, -1}},
      {"", std::nullopt},
      {"300", std::nullopt},
      {"1:0.9", std::nullopt},
      {"1:40.0", std::nullopt},
      {"x:0.0", std::nullopt},
      {"0:0:0:0.0", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsePciAddress(text), want) << text;

  const auto card = *parsePciAddress("00000000:01:00.0");
  EXPECT_TRUE(samePciDevice(*parsePciAddress("1:0.0"), card));
  EXPECT_TRUE(samePciDevice(*parsePciAddress("1"), card));
  EXPECT_TRUE(samePciDevice(*pciBusNumber(1), card));
  EXPECT_FALSE(samePciDevice(*parsePciAddress("0001:01:00.0"), card));
  EXPECT_FALSE(samePciDevice(*parsePciAddress("01:00.1"), card));
  EXPECT_FALSE(samePciDevice(*parsePciAddress("2"), card));
}

MinerReading withDevices(std::vector<std::optional<PciAddress>> buses) {
  MinerReading r;
  for (size_t i = 0; i < buses.size(); ++i) {
    DeviceFigure f;
    f.index = i;
    f.bus = buses[i];
    f.hashesPerSecond = 1;
    r.devices.push_back(f);
  }
  return r;
}

TEST(MinerAPIPlacement, ByAddressElseByNumber) {
  const std::vector<CardSlot> nvidiaThenAmd = {{parsePciAddress("0000:01:00.0"), false},
                                               {parsePciAddress("0000:02:00.0"), false},
                                               {parsePciAddress("0000:0d:00.0"), true}};
  // The miner numbers the cards its own way: the addresses put them right.
  EXPECT_EQ(placeDevices(withDevices({parsePciAddress("2:0.0"), parsePciAddress("1:0.0")}),
                         nvidiaThenAmd, false),
            (std::vector<int>{1, 0}));
  // An AMD card on a mixed rig, and a device on no card the agent knows.
  EXPECT_EQ(placeDevices(withDevices({parsePciAddress("0d:00.0"), parsePciAddress("7:0.0")}),
                         nvidiaThenAmd, false),
            (std::vector<int>{2, -1}));
  // No addresses from the miner: its device numbers, as the log path places them.
  EXPECT_EQ(placeDevices(withDevices({std::nullopt, std::nullopt}), nvidiaThenAmd, false),
            (std::vector<int>{0, 1}));
  // A miner of AMD cards alone counts among them.
  EXPECT_EQ(placeDevices(withDevices({std::nullopt, std::nullopt}), nvidiaThenAmd, true),
            (std::vector<int>{2, -1}));
  // No card address known (nvidia-smi could not tell): a guess by number could put a speed on
  // the wrong card, so none is placed.
  const std::vector<CardSlot> unknown = {{std::nullopt, false}, {std::nullopt, false}};
  EXPECT_EQ(placeDevices(withDevices({parsePciAddress("2:0.0"), parsePciAddress("1:0.0")}), unknown,
                         false),
            (std::vector<int>{-1, -1}));
  // Two devices naming one card: the first keeps it.
  EXPECT_EQ(placeDevices(withDevices({pciBusNumber(1), pciBusNumber(1)}), nvidiaThenAmd, false),
            (std::vector<int>{0, -1}));
}

TEST(MinerAPIRateText, ScaledWithTwoDecimals) {
  const std::vector<std::pair<double, const char*>> cases = {
      {0, "0.00 H/s"},           {850, "850.00 H/s"},     {1500, "1.50 kH/s"},
      {61.2e6, "61.20 MH/s"},    {999999.9, "1.00 MH/s"}, {2.4e9, "2.40 GH/s"},
      {125.4e12, "125.40 TH/s"}, {3e15, "3000.00 TH/s"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(gpuRateText(v), want) << v;
}

}  // namespace
