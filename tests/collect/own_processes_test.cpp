#include "collect/own_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/proc_tree.h"

extern char** environ;

namespace kolv::collect {
namespace {

using testing::FakeProcTree;

TEST(OwnProcesses, TellsTheAgentsOwnFromEveryoneElse) {
  // The agent 100 in kolv-agent runs a terminal shell 601, which runs an editor 602; 603 was
  // double-forked by a backend command (now a child of init, still in the agent's unit). 700 is
  // a miner in a unit of its own, 701 a miner started by hand, 702 a child of that miner.
  FakeProcTree tree(100, "kolv-agent");
  tree.add(601, 100, "kolv-agent")
      .add(602, 601, "kolv-agent")
      .add(603, 1, "kolv-agent")
      .add(700, 1, "xmrig")
      .add(701, 1)
      .add(702, 701);
  const OwnProcesses own(executil::Host{nullptr, tree.root()});

  struct Case {
    const char* pid;
    bool excluded;
  };
  for (const Case& c : std::initializer_list<Case>{{"100", true},
                                                   {"601", true},
                                                   {"602", true},
                                                   {"603", true},
                                                   {"700", false},
                                                   {"701", false},
                                                   {"702", false},
                                                   {"1", false},
                                                   {"9999", true},  // ended before the read
                                                   {"", true},
                                                   {"12 34", true},
                                                   {"+700", true},
                                                   {"0", true}}) {
    EXPECT_EQ(own.excludes(c.pid), c.excluded) << c.pid;
  }
  EXPECT_TRUE(own.isOwnUnit("kolv-agent"));
  EXPECT_FALSE(own.isOwnUnit("xmrig"));
  EXPECT_FALSE(own.isOwnUnit(""));
}

TEST(OwnProcesses, OutsideAnyUnitTheFamilyTreeDecides) {
  // Started by hand: no unit, so a process that left the agent's tree is someone else's, and a
  // process whose parent ended mid-walk is looked at again from the start.
  FakeProcTree tree(100, "");
  tree.add(601, 100).add(602, 601).add(603, 1).add(604, 605);  // 605 has already ended
  const OwnProcesses own(executil::Host{nullptr, tree.root()});
  EXPECT_TRUE(own.excludes("601"));
  EXPECT_TRUE(own.excludes("602"));
  EXPECT_FALSE(own.excludes("603"));
  EXPECT_TRUE(own.excludes("604"));
  EXPECT_FALSE(own.isOwnUnit(""));

  // A loop in a broken /proc view is never taken for someone else's process.
  tree.add(801, 802).add(802, 801);
  EXPECT_TRUE(own.excludes("801"));
}

TEST(OwnProcesses, RealProcessesOfThisHost) {
  const OwnProcesses own(executil::realHost());
  EXPECT_TRUE(own.excludes(std::to_string(::getpid())));
  EXPECT_FALSE(own.excludes("1"));

  pid_t child = 0;
  char sleepPath[] = "/bin/sleep";
  char arg[] = "30";
  char* argv[] = {sleepPath, arg, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(own.excludes(std::to_string(child)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(own.excludes(std::to_string(child)));  // gone
}

TEST(OwnProcesses, ParsesStatAndCgroupTexts) {
  EXPECT_EQ(parentFromStat("4242 (a) b) S 17 4242 0"), 17);
  EXPECT_EQ(parentFromStat("4242 (bash) R 1 1 1"), 1);
  EXPECT_EQ(parentFromStat("4242 (bash) R"), std::nullopt);
  EXPECT_EQ(parentFromStat("garbage"), std::nullopt);
  EXPECT_EQ(parentFromStat(""), std::nullopt);

  EXPECT_EQ(unitFromCgroup("0::/system.slice/kolv-agent.service\n"), "kolv-agent");
  EXPECT_EQ(unitFromCgroup("12:pids:/user.slice\n1:name=systemd:/system.slice/xmrig.service\n"),
            "xmrig");
  EXPECT_EQ(unitFromCgroup("0::/system.slice/pearl.service/payload\n"), "pearl");
  EXPECT_EQ(unitFromCgroup("0::/system.slice/cron.scope\n"), "");
  EXPECT_EQ(unitFromCgroup("0::/user.slice/user-0.slice/session-1.scope\n"), "");
  EXPECT_EQ(unitFromCgroup(""), "");
}

}  // namespace
}  // namespace kolv::collect
