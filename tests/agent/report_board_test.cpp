#include "agent/report_board.h"

#include <gtest/gtest.h>

namespace kolv::agent {
namespace {

TEST(ReportBoard, KeepsReportsOnlyWhenEnabledAndCountsReconnectsAfterTheFirst) {
  ReportBoard board;
  MetricsSnapshot m;
  m.cpuName = "cpu";
  board.publish(m, std::chrono::system_clock::now(), std::chrono::seconds(1));
  EXPECT_FALSE(board.view().report) << "a rig without a listener keeps no copy";

  board.enable("rig");
  board.publish(m, std::chrono::system_clock::now(), std::chrono::seconds(1));
  ASSERT_TRUE(board.view().report);
  EXPECT_EQ(board.view().report->cpuName, "cpu");
  EXPECT_EQ(board.view().machine, "rig");

  board.connected();
  EXPECT_TRUE(board.view().connected);
  EXPECT_EQ(board.view().reconnects, 0u);
  board.disconnected();
  EXPECT_FALSE(board.view().connected);
  board.connected();
  board.disconnected();
  board.connected();
  EXPECT_EQ(board.view().reconnects, 2u);
  board.commandAnswered();
  EXPECT_EQ(board.view().commands, 1u);
}

}  // namespace
}  // namespace kolv::agent
