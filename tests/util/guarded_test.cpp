#include "util/guarded.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/fakes.h"

using kolv::util::logEscapes;

TEST(LogEscapes, LogsWhatEscapesInTheHouseWording) {
  kolv::testing::LogCapture log;
  EXPECT_TRUE(logEscapes("quiet step", [] {}));
  EXPECT_FALSE(logEscapes("reading", [] { throw std::runtime_error("disk gone"); }));
  EXPECT_FALSE(logEscapes("tick", [] { throw 7; }));
  EXPECT_FALSE(logEscapes(
      "collection", [] { throw 7; }, "unknown fault"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"ERROR: reading: disk gone", "ERROR: tick: unknown failure",
                                      "ERROR: collection: unknown fault"}));
}
